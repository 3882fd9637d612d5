function failed = run_kelvane_tests(group)
% RUN_KELVANE_TESTS  Tests of the Kelvane module from inside Octave.
%   FAILED = RUN_KELVANE_TESTS() runs the module's tests against the Kelvane
%   found on the path; RUN_KELVANE_TESTS("outOfMemory") runs the
%   allocation-failure check, which needs a small address-space limit set
%   before Octave starts (ulimit -v); RUN_KELVANE_TESTS("memory") the peak
%   memory check of a call on a large uint8 X, best in a fresh process.
%   Prints one line per failure, then "N passed, N failed" alone on the last
%   line, and returns N failed.
%
%   Results are compared bit for bit (the doubles' bit patterns, so -0 and
%   +0 differ; NaN matches NaN) with kelvane_oracle, a plain-loop Octave version of
%   the same arithmetic.
  if nargin < 1
    group = "module";
  end
  switch group
    case "module"
      checks = [oracleChecks(); outputChecks(); acceptedFormChecks(); ...
                sparseChecks(); threadChecks(); classChecks(); sweepChecks(); ...
                watchChecks(); badInputChecks(); callerArrayChecks()];
    case "outOfMemory"
      checks = outOfMemoryChecks();
    case "memory"
      checks = memoryChecks();
    otherwise
      error("run_kelvane_tests: unknown group '%s'", group);
  end

  passed = 0;
  failed = 0;
  for c = 1:rows(checks)
    [name, check] = checks{c, :};
    try
      problem = check();
    catch err
      problem = sprintf("unexpected error %s: %s", err.identifier, err.message);
    end
    if isempty(problem)
      passed += 1;
    else
      failed += 1;
      printf("FAILED %s: %s\n", name, problem);
    end
  end
  printf("%d passed, %d failed\n", passed, failed);
end

% ---------------------------------------------------------------------------
% Helpers

% Equal bit patterns, except that any NaN matches any NaN in the same place:
% the sign and payload of a NaN are not meaningful, and Octave's own
% arithmetic does not keep them as the C++ code does (its unary minus leaves
% a NaN's sign alone).
function same = sameBits(a, b)
  same = isequal(size(a), size(b)) && isa(a, "double") && isa(b, "double");
  if same
    a = full(a(:));
    b = full(b(:));
    nans = isnan(a);
    same = isequal(nans, isnan(b)) ...
           && isequal(typecast(a(! nans), "uint64"), typecast(b(! nans), "uint64"));
  end
end

function problem = expectSameBits(got, want, what)
  problem = "";
  if ! sameBits(got, want)
    problem = sprintf("%s differs: got size %s, want size %s; first values %s vs %s", ...
                      what, mat2str(size(got)), mat2str(size(want)), ...
                      mat2str(got(1:min(3, end))', 17), ...
                      mat2str(want(1:min(3, end))', 17));
  end
end

% A copy with its own storage: Octave shares an array's data between copies
% until one is written, so a plain assignment would change along with the
% original if the module wrote into its input.
function b = deepCopy(a)
  b = a;
  if ! isempty(b)
    b(1) = a(1);
  end
end

function X = sampleData(d, n, seed)
  rand("state", seed);
  X = 4 * rand(d, n) - 2;
end

% ---------------------------------------------------------------------------
% The history and the final iterate equal the plain-loop oracle bit for bit.

function checks = oracleChecks()
  X23 = sampleData(2, 3, 1);
  X540 = sampleData(5, 40, 2);
  y40 = 2 * (rand(1, 40) > 0.5) - 1;
  X47 = sampleData(4, 7, 3);
  cases = {
  % name                         X               y                           lambda  eta   beta  T   expect
    "2x3 with momentum",          X23,            [1 -1 1],                   0.1,    0.5,  0.3,  5,  "finite"
    "5x40 plain gradient descent",X540,           y40,                        0.01,   1.0,  0,    20, "finite"
    "5x40 strong momentum",       X540,           y40',                       0.01,   1.0,  0.9,  60, "finite"
    "lambda 0",                   X47,            [1 1 -1 -1 1 -1 1],         0,      0.7,  0.5,  10, "finite"
    "labels beyond +-1, extra y", X47,            [0 2.5 -3 1 -1 0.5 1 9 9],  0.2,    0.3,  0.2,  8,  "finite"
    "y as a matrix",              X47,            [1 -1 1 -1; 1 -1 1 -1],     0.2,    0.3,  0.2,  4,  "finite"
    "X with zero rows",           zeros(0, 4),    [1 -1 1 1],                 0.1,    0.5,  0.3,  3,  "meanLog2"
    "X with no columns",          zeros(3, 0),    [],                         0.1,    0.5,  0.3,  2,  "allNaN"
    "overshoot to Inf",           [1 2],          [1 -1],                     0,      1e4,  0.5,  4,  "hasInf"
    "NaN lambda flows through",   X23,            [1 -1 1],                   NaN,    0.5,  0.3,  3,  "allNaN"
    "Inf in X flows through",     [X23, [Inf; 1]],[1 -1 1 1],                 0.1,    0.5,  0.3,  3,  "hasNonFinite"
  };
  checks = cell(rows(cases), 2);
  for c = 1:rows(cases)
    checks(c, :) = {["oracle: " cases{c, 1}], @() oracleCase(cases(c, 2:end))};
  end
end

function problem = oracleCase(args)
  [X, y, lambda, eta, beta, T, expect] = args{:};
  [wantH, wantW] = kelvane_oracle(X, y, lambda, eta, beta, T);
  switch expect
    case "finite"
      shows = all(isfinite(wantH)) && wantH(end) < wantH(1);
    case "meanLog2"
      shows = all(wantH == wantH(1)) && abs(wantH(1) - log(2)) < 1e-15;
    case "allNaN"
      shows = all(isnan(wantH));
    case "hasInf"
      shows = any(wantH == Inf);
    case "hasNonFinite"
      shows = any(! isfinite(wantH));
  end
  if ! shows
    problem = sprintf("the case does not show '%s': oracle history %s", ...
                      expect, mat2str(wantH', 5));
    return;
  end
  h = Kelvane([], X, y, lambda, eta, beta, T);
  problem = expectSameBits(h, wantH, "history");
  if isempty(problem)
    [h2, w] = Kelvane([], X, y, lambda, eta, beta, T);
    problem = [expectSameBits(h2, wantH, "two-output history"), ...
               expectSameBits(w, wantW, "final weights")];
  end
end

% ---------------------------------------------------------------------------
% Output counts and shapes.

function checks = outputChecks()
  checks = {
    "T = 0 gives the 1-by-1 objective at zero", @tZero
    "T = 3 gives a 4-by-1 history",             @tThree
    "bare call runs and returns nothing",       @bareCall
    "two outputs give h and the d-by-1 w",      @twoOutputs
    "zero rows give a 0-by-1 w",                @twoOutputsNoFeatures
    "the first input has no effect",            @firstInputIgnored
  };
end

function problem = tZero()
  X = sampleData(3, 5, 4);
  h = Kelvane([], X, [1 -1 1 -1 1], 0.1, 0.5, 0.5, 0);
  problem = expectSameBits(h, kelvane_oracle(X, [1 -1 1 -1 1], 0.1, 0.5, 0.5, 0), "h");
end

function problem = tThree()
  X = sampleData(3, 5, 5);
  y = [1 -1 1 -1 1];
  h = Kelvane([], X, y, 0.1, 0.5, 0.5, 3);
  problem = expectSameBits(h, kelvane_oracle(X, y, 0.1, 0.5, 0.5, 3), "h");
end

function problem = bareCall()
  problem = "";
  Kelvane([], sampleData(3, 5, 6), [1 -1 1 -1 1], 0.1, 0.5, 0.5, 4);
  if exist("ans", "var")
    problem = "a call without outputs set ans";
  end
end

function problem = twoOutputs()
  X = sampleData(4, 6, 7);
  y = [1 -1 1 -1 1 1];
  [wantH, wantW] = kelvane_oracle(X, y, 0.05, 0.8, 0.4, 7);
  [h, w] = Kelvane([], X, y, 0.05, 0.8, 0.4, 7);
  problem = [expectSameBits(h, wantH, "h"), expectSameBits(w, wantW, "w")];
  if isempty(problem) && ! any(w)
    problem = "w is all zeros: the weights were not written";
  end
end

function problem = twoOutputsNoFeatures()
  [h, w] = Kelvane([], zeros(0, 3), [1 1 -1], 0.1, 0.5, 0.5, 2);
  problem = [expectSameBits(h, kelvane_oracle(zeros(0, 3), [1 1 -1], 0.1, 0.5, 0.5, 2), "h"), ...
             expectSameBits(w, zeros(0, 1), "w")];
end

function problem = firstInputIgnored()
  X = sampleData(3, 5, 8);
  y = [1 -1 1 -1 1];
  want = Kelvane([], X, y, 0.1, 0.5, 0.5, 6);
  unusedValues = {42, "text", {1, 2}, struct("a", 1), @sin, NaN, ...
                  sparse(1), single(1), true, 1i, zeros(3, 0, 2), X};
  problem = "";
  for u = 1:numel(unusedValues)
    got = Kelvane(unusedValues{u}, X, y, 0.1, 0.5, 0.5, 6);
    if ! sameBits(got, want)
      problem = sprintf("first input of class %s changed the result", ...
                        class(unusedValues{u}));
      return;
    end
  end
end

% ---------------------------------------------------------------------------
% Scalars of any numeric class are taken as their double value.

function checks = acceptedFormChecks()
  X = sampleData(3, 6, 9);
  y = [1 -1 1 -1 1 -1];
  cases = {
  % name                lambda        eta          beta         T           as doubles
    "single lambda",    single(0.1),  0.5,         0.5,         5,          {double(single(0.1)), 0.5, 0.5, 5}
    "integer eta",      0.1,          int8(1),     0.5,         5,          {0.1, 1, 0.5, 5}
    "uint8 beta",       0.1,          0.5,         uint8(0),    5,          {0.1, 0.5, 0, 5}
    "int32 T",          0.1,          0.5,         0.5,         int32(5),   {0.1, 0.5, 0.5, 5}
    "single T",         0.1,          0.5,         0.5,         single(5),  {0.1, 0.5, 0.5, 5}
    "uint64 T",         0.1,          0.5,         0.5,         uint64(5),  {0.1, 0.5, 0.5, 5}
    "negative zero T",  0.1,          0.5,         0.5,         -0,         {0.1, 0.5, 0.5, 0}
  };
  checks = cell(rows(cases), 2);
  for c = 1:rows(cases)
    checks(c, :) = {["accepted: " cases{c, 1}], ...
                    @() acceptedForm(X, y, cases(c, 2:5), cases{c, 6})};
  end
end

function problem = acceptedForm(X, y, given, asDoubles)
  h = Kelvane([], X, y, given{:});
  problem = expectSameBits(h, kelvane_oracle(X, y, asDoubles{:}), "h");
end

% ---------------------------------------------------------------------------
% A sparse X gives the same history and weights as full(X), bit for bit.

function checks = sparseChecks()
  cases = {
  % name                      d    n    density
    "no stored entries",      5,   8,   0
    "one entry",              6,   9,   -1
    "1 % dense",              80,  120, 0.01
    "30 % dense",             20,  40,  0.3
    "100 % dense",            7,   11,  1
    "zero rows",              0,   5,   1
    "no columns",             4,   0,   1
  };
  checks = cell(rows(cases), 2);
  for c = 1:rows(cases)
    checks(c, :) = {["sparse: " cases{c, 1}], @() sparseMatchesFull(cases{c, 2:end})};
  end
end

% Feature 1 and every fifth sample are left empty, so the matrix has empty
% rows and empty columns; density -1 stores exactly one entry.
function X = sparseData(d, n, density)
  X = sampleData(d, n, d + n);
  if density < 0
    keep = false(d, n);
    keep(end, end) = true;
  else
    keep = rand(d, n) < density;
    keep(1, :) = false;
    keep(:, 5:5:end) = false;
  end
  X = sparse(X .* keep);
end

function problem = sparseMatchesFull(d, n, density)
  X = sparseData(d, n, density);
  y = 2 * (rand(1, n) > 0.5) - 1;
  [wantH, wantW] = Kelvane([], full(X), y, 0.05, 0.9, 0.8, 30);
  [h, w] = Kelvane([], X, y, 0.05, 0.9, 0.8, 30);
  problem = [expectSameBits(h, wantH, "history"), expectSameBits(w, wantW, "weights")];
  if isempty(problem)
    problem = expectSameBits(Kelvane([], X, y, 0.05, 0.9, 0.8, 30), wantH, "one-output history");
  end
end

% ---------------------------------------------------------------------------
% X and y of other classes give the bits of the call on double(X) and
% double(y), with and without threads: the values span each class (its
% intmin and intmax; for single, subnormal, tiny and huge magnitudes), and
% lambda and eta are scaled to the class's range so that the history stays
% finite and falls, showing every value. (The 100 x 3000 shape is large
% enough for the threads asked for to be used.)

function checks = classChecks()
  classes = {"single", "int8", "uint8", "int16", "uint16", "int32", "uint32", "logical"};
  checks = cell(0, 2);
  for c = 1:numel(classes)
    for shape = {[13 37], [65 40], [100 3000]}
      d = shape{1}(1); n = shape{1}(2);
      checks(end + 1, :) = {sprintf("class: %s X, %d x %d", classes{c}, d, n), ...
                            @() compactMatchesDouble(classValues(classes{c}, d, n))};
    end
  end
  checks(end + 1, :) = {"class: sparse logical X against sparse double", ...
                        @sparseLogicalMatchesDouble};
  for c = 1:numel(classes) - 1
    checks(end + 1, :) = {sprintf("class: %s y", classes{c}), ...
                          @() labelsMatchDouble(classes{c})};
  end
end

% A d-by-n X of the class with values across its range.
function X = classValues(name, d, n)
  rand("state", d * n);
  u = rand(d, n);
  switch name
    case "logical"
      X = u > 0.5;
      X(1:7:end) = true;
    case "single"
      % Feature by feature: normal, subnormal, smallest normal, huge.
      kind = mod((0:d-1)', 4) * ones(1, n);
      sign = 2 * (rand(d, n) > 0.5) - 1;
      X = single(randn(d, n));
      X(kind == 1) = sign(kind == 1) .* floor(u(kind == 1) * 2^23) * 2^-149;
      X(kind == 2) = sign(kind == 2) .* (1 + floor(u(kind == 2) * 2^23) / 2^23) * 2^-126;
      X(kind == 3) = sign(kind == 3) .* (2^23 + floor(u(kind == 3) * 2^23)) * 2^104;
    otherwise
      low = double(intmin(name));
      high = double(intmax(name));
      X = cast(low + floor(u * (high - low + 1)), name);
      X(1:14:end) = intmax(name);
      X(8:14:end) = intmin(name);
  end
end

function problem = compactMatchesDouble(X)
  [d, n] = size(X);
  scale = max(abs(double(X(:))));
  lambda = 0.05 * scale^2;
  eta = 1 / (d * scale^2);
  y = 2 * (rand(1, n) > 0.5) - 1;
  [wantH, wantW] = Kelvane([], double(X), y, lambda, eta, 0.9, 12);
  if ! (all(isfinite(wantH)) && wantH(end) < wantH(1))
    problem = sprintf("the case does not show its values: history %s", mat2str(wantH', 5));
    return;
  end
  [h, w] = Kelvane([], X, y, lambda, eta, 0.9, 12);
  problem = [expectSameBits(h, wantH, "history"), expectSameBits(w, wantW, "weights")];
  if isempty(problem)
    problem = expectSameBits(Kelvane([], X, y, lambda, eta, 0.9, 12), wantH, ...
                             "one-output history");
  end
  for threads = [3, nproc()]
    if isempty(problem)
      [h, w] = Kelvane([], X, y, lambda, eta, 0.9, 12, "Threads", threads);
      problem = [expectSameBits(h, wantH, sprintf("history, %d threads", threads)), ...
                 expectSameBits(w, wantW, sprintf("weights, %d threads", threads))];
    end
  end
end

function problem = sparseLogicalMatchesDouble()
  rand("state", 5);
  X = sparse(rand(200, 3000) < 0.05);
  X(:, 5:5:end) = false;   % empty columns
  y = 2 * (rand(1, 3000) > 0.5) - 1;
  args = {y, 0.05, 0.1, 0.9, 20};
  [wantH, wantW] = Kelvane([], double(X), args{:});
  [fullH, fullW] = Kelvane([], full(double(X)), args{:});
  [h, w] = Kelvane([], X, args{:});
  [threadH, threadW] = Kelvane([], X, args{:}, "Threads", nproc());
  problem = [expectSameBits(h, wantH, "history"), expectSameBits(w, wantW, "weights"), ...
             expectSameBits(h, fullH, "history against full"), ...
             expectSameBits(w, fullW, "weights against full"), ...
             expectSameBits(threadH, wantH, "history with threads"), ...
             expectSameBits(threadW, wantW, "weights with threads")];
  if isempty(problem) && ! (issparse(X) && islogical(X))
    problem = "the case is not sparse logical";
  end
end

% Labels of the class, among them its greatest and (signed) least values,
% with eta scaled so that the margins stay finite.
function problem = labelsMatchDouble(name)
  X = sampleData(4, 9, 14);
  if strcmp(name, "single")
    y = single([1 -1 0 2.5 -0.5 1 -1 realmax("single") -1e-30]);
  else
    y = cast([1 -1 0 2 -3 1 1 -1 1], name);
    y(end - 1) = intmax(name);
    y(end) = intmin(name);
  end
  eta = 0.5 / max(abs(double(y)))^2;
  [wantH, wantW] = Kelvane([], X, double(y), 0.1, eta, 0.5, 6);
  if ! all(isfinite(wantH))
    problem = sprintf("the case overflows: history %s", mat2str(wantH', 5));
    return;
  end
  [h, w] = Kelvane([], X, y, 0.1, eta, 0.5, 6);
  problem = [expectSameBits(h, wantH, "history"), expectSameBits(w, wantW, "weights")];
end

% ---------------------------------------------------------------------------
% 'Threads', N gives the bits of the seven-input call, h and w, for any N.
% The shapes are large enough that a run takes several threads (the small
% one takes one whatever N says).

function checks = threadChecks()
  cases = {
  % name                     d     n     density  threads
    "small, 16 threads",     30,   569,  1,       16
    "100 x 2000, 2",         100,  2000, 1,       2
    "100 x 2000, 3",         100,  2000, 1,       3
    "784 x 1000, all",       784,  1000, 1,       nproc()
    "3 x 40000, 7",          3,    40000, 1,      7
    "sparse 1 %, 5",         1000, 5000, 0.01,    5
    "sparse 30 %, all",      50,   4000, 0.3,     nproc()
  };
  checks = cell(rows(cases), 2);
  for c = 1:rows(cases)
    checks(c, :) = {["threads: " cases{c, 1}], @() threadsMatchOne(cases{c, 2:end})};
  end
  checks(end + 1, :) = {"threads: option name in any case", @optionNameAnyCase};
end

function problem = threadsMatchOne(d, n, density, threads)
  X = sampleData(d, n, d * n);
  if density < 1
    X = sparseData(d, n, density);
  end
  y = 2 * (rand(1, n) > 0.5) - 1;
  [wantH, wantW] = Kelvane([], X, y, 0.01, 0.5, 0.9, 20);
  [h, w] = Kelvane([], X, y, 0.01, 0.5, 0.9, 20, "Threads", threads);
  problem = [expectSameBits(h, wantH, "history"), expectSameBits(w, wantW, "weights")];
  if isempty(problem)
    wBare = Kelvane([], X, y, 0.01, 0.5, 0.9, 20, "Threads", int8(threads));
    problem = expectSameBits(wBare, wantH, "one-output history, int8 N");
  end
end

function problem = optionNameAnyCase()
  X = sampleData(100, 2000, 7);
  y = 2 * (rand(1, 2000) > 0.5) - 1;
  want = Kelvane([], X, y, 0.01, 0.5, 0.9, 5);
  problem = [expectSameBits(Kelvane([], X, y, 0.01, 0.5, 0.9, 5, "THREADS", 4), want, "THREADS"), ...
             expectSameBits(Kelvane([], X, y, 0.01, 0.5, 0.9, 5, 'tHrEaDs', 4), want, "tHrEaDs")];
end

% ---------------------------------------------------------------------------
% Sweeps: lambda, eta and beta as vectors of K settings, any orientation, a
% scalar serving every setting. h is (T+1)-by-K and w d-by-K, column k
% equal, bit for bit, to the call with the k-th settings.

function checks = sweepChecks()
  X = sampleData(6, 30, 14);
  y = 2 * (rand(1, 30) > 0.5) - 1;
  Xs = sparseData(40, 60, 0.1);
  ys = 2 * (rand(1, 60) > 0.5) - 1;
  cases = {
  % name                              X   y   lambda             eta             beta               T
    "three lambdas in a row",         X,  y,  [0.1 0.01 0],      0.5,            0.9,               12
    "three betas in a column",        X,  y,  0.01,              0.5,            [0.9; 0.5; 0],     12
    "three vectors, mixed shapes",    X,  y,  [0.1 0 0.3],       [0.5; 1; 0.2],  [0 0.9 0.7],       12
    "two vectors and a scalar",       X,  y,  0.05,              [0.5 1],        [0.8; 0],          12
    "nine settings",                  X,  y,  (0:8) / 80,        0.7,            (8:-1:0) / 9,      8
    "seventeen settings",             X,  y,  0.01,              (1:17) / 10,    0.8,               5
    "single and integer vectors",     X,  y,  single([0.1 0.2]), int8([1 2]),    uint8([0 1]),      6
    "T = 0",                          X,  y,  [0.1 0.2 0.3],     0.5,            0.9,               0
    "sparse X",                       Xs, ys, [0.1 0.01],        0.5,            [0.9 0],           10
    "no features",                    zeros(0, 4), [1 -1 1 1], [0.1 0.2], 0.5,   0.9,               3
    "no samples",                     zeros(3, 0), [],  [0.1 0.2], 0.5,          0.9,               3
  };
  % The same on all cores, and on X stored in compact classes (read in
  % their class by the sweep's kernels: the columns must still match).
  Xw = sampleData(100, 3000, 15);
  yw = 2 * (rand(1, 3000) > 0.5) - 1;
  X8 = uint8(255 * rand(30, 200));
  y8 = 2 * (rand(1, 200) > 0.5) - 1;
  more = {
    "all cores",                      Xw, yw, [0.1 0.01 0],      0.5,            [0.9 0.5 0],       6,  {"Threads", nproc()}
    "all cores, sparse X",            Xs, ys, [0.1 0.01],        0.5,            [0.9 0],           6,  {"Threads", nproc()}
    "uint8 X",                        X8, y8, [1e-3 1e-4],       1e-5,           [0.9 0],           6,  {}
    "uint8 X, all cores",             X8, y8, [1e-3 1e-4],       1e-5,           [0.9 0],           6,  {"Threads", nproc()}
    "sparse logical X",               Xs > 0, ys, [0.1 0.01],    0.5,            [0.9 0],           6,  {}
    "sparse logical X, all cores",    Xs > 0, ys, [0.1 0.01],    0.5,            [0.9 0],           6,  {"Threads", nproc()}
    "single X, nine settings",        single(Xw), yw, (0:8) / 80, 0.7,           (8:-1:0) / 9,      5,  {}
    "int16 X, all cores",             int16(1000 * Xw), yw, 1e-3, [1e-6 2e-6 5e-7], 0.9,            5,  {"Threads", nproc()}
  };
  checks = cell(rows(cases), 2);
  for c = 1:rows(cases)
    checks(c, :) = {["sweep: " cases{c, 1}], @() sweepMatchesSeparateCalls(cases{c, 2:end})};
  end
  for c = 1:rows(more)
    checks(end + 1, :) = {["sweep: " more{c, 1}], ...
                          @() sweepMatchesSeparateCalls(more{c, 2:end - 1}, more{c, end}{:})};
  end
  checks = [checks; {
    "sweep: bare call runs and returns nothing",       @sweepBareCall
    "sweep: work memory beyond the machine is refused", @sweepBeyondMemory
    "sweep: a history beyond the machine is refused",   @historyBeyondMemory
  }];
end

function problem = sweepMatchesSeparateCalls(X, y, lambda, eta, beta, T, varargin)
  K = max([numel(lambda), numel(eta), numel(beta)]);
  kth = @(setting, k) setting(min(k, numel(setting)));
  [h, w] = Kelvane([], X, y, lambda, eta, beta, T, varargin{:});
  if ! isequal(size(h), [T + 1, K]) || ! isequal(size(w), [rows(X), K])
    problem = sprintf("h is %s and w %s, want %d-by-%d and %d-by-%d", ...
                      mat2str(size(h)), mat2str(size(w)), T + 1, K, rows(X), K);
    return;
  end
  for k = 1:K
    [hk, wk] = Kelvane([], X, y, kth(lambda, k), kth(eta, k), kth(beta, k), T);
    problem = [expectSameBits(h(:, k), hk, sprintf("column %d of h", k)), ...
               expectSameBits(w(:, k), wk, sprintf("column %d of w", k))];
    if ! isempty(problem)
      return;
    end
  end
  problem = expectSameBits(Kelvane([], X, y, lambda, eta, beta, T), h, "one-output h");
end

function problem = sweepBareCall()
  problem = "";
  Kelvane([], sampleData(3, 5, 15), [1 -1 1 -1 1], [0.1 0.2], 0.5, [0.5; 0], 4);
  if exist("ans", "var")
    problem = "a sweep without outputs set ans";
  end
end

% 2147483647 features and no samples: the outputs and the three work
% tables of 64 settings would take terabytes. Refused before anything is
% made, whatever the output count.
function problem = sweepBeyondMemory()
  problem = refusedForMemory(0:2, {[], zeros(2^31 - 1, 0), [], 1:64, 0.5, 0.5, 3});
end

% T = 2^31 - 1 and one setting more than the machine's physical memory
% holds columns of 16 GiB: the history is refused before anything is made
% or run, with one output or two; with 'OutputFcn' (a history that grows)
% the same call runs.
function problem = historyBeyondMemory()
  memTotalKB = str2double(regexp(fileread("/proc/meminfo"), "MemTotal:\\s*(\\d+)", "tokens", "once"){1});
  K = floor(memTotalKB * 1024 / 2^34) + 1;
  X = sampleData(3, 5, 15);
  y = [1 -1 1 -1 1];
  lambda = 0.01 * (1:K);
  problem = refusedForMemory(1:2, {[], X, y, lambda, 0.5, 0.5, 2^31 - 1});
  if isempty(problem)
    h = Kelvane([], X, y, lambda, 0.5, 0.5, 2^31 - 1, "OutputFcn", @(info) info.step == 2);
    problem = expectSameBits(h, Kelvane([], X, y, lambda, 0.5, 0.5, 2), "h with OutputFcn");
  end
end

% Kelvane(args{:}) with each count of outputs ends in Kelvane:outOfMemory.
function problem = refusedForMemory(outputCounts, args)
  problem = "";
  for outputs = outputCounts
    outs = cell(1, outputs);
    try
      if outputs == 0
        Kelvane(args{:});
      else
        [outs{:}] = Kelvane(args{:});
      end
      problem = sprintf("no error with %d outputs", outputs);
    catch err
      if ! strcmp(err.identifier, "Kelvane:outOfMemory")
        problem = sprintf("%d outputs: identifier '%s' (%s)", outputs, err.identifier, err.message);
      end
    end
    if ! isempty(problem)
      return;
    end
  end
end

% ---------------------------------------------------------------------------
% 'OutputFcn' and 'Verbose': f sees, at steps 0, k, 2k, ... and the last,
% the row of h that the call returns and the w of a call with T = that
% step, bit for bit; when it answers true at step s, h is h(1:s+1, :) of
% the full call and w the w of the call with T = s. An error in f ends the
% call in f's own error, leaving no output and no thread behind. Verbose
% prints one line per k steps and one at the end.

function checks = watchChecks()
  X = sampleData(6, 50, 21);
  y = 2 * (rand(1, 50) > 0.5) - 1;
  Xs = sparseData(40, 300, 0.1);
  ys = 2 * (rand(1, 300) > 0.5) - 1;
  X8 = uint8(255 * rand(30, 200));
  y8 = 2 * (rand(1, 200) > 0.5) - 1;
  Xw = sampleData(100, 3000, 22);
  yw = 2 * (rand(1, 3000) > 0.5) - 1;
  all = {"Threads", nproc()};
  cases = {
  % name                               X   y   lambda        eta   beta         T   every stopAt outputs options
    "every step",                      X,  y,  0.01,         0.9,  0.5,         12, 1,    -1,    2,      {}
    "every fourth step, h only",       X,  y,  0.01,         0.9,  0.5,         12, 4,    -1,    1,      {}
    "bare call, every third step",     X,  y,  0.01,         0.9,  0.5,         12, 3,    -1,    0,      {}
    "stopped at step 0",               X,  y,  0.01,         0.9,  0.5,         12, 1,    0,     2,      {}
    "stopped at step 5",               X,  y,  0.01,         0.9,  0.5,         12, 1,    5,     2,      {}
    "stopped at the last step",        X,  y,  0.01,         0.9,  0.5,         12, 1,    12,    2,      {}
    "T = 0: one call, at step 0",      X,  y,  0.01,         0.9,  0.5,         0,  5,    -1,    2,      {}
    "T = 0, stopped at step 0",        X,  y,  [0.1 0.2],    0.9,  0.5,         0,  1,    0,     2,      {}
    "bare call stopped at step 4",     X,  y,  0.01,         0.9,  0.5,         12, 2,    4,     0,      {}
    "sparse X, stopped at step 7",     Xs, ys, 0.01,         0.5,  0.9,         12, 1,    7,     2,      {}
    "uint8 X, stopped at step 3",      X8, y8, 1e-3,         1e-5, 0.9,         8,  1,    3,     2,      {}
    "all cores, stopped at step 4",    Xw, yw, 0.01,         0.5,  0.9,         8,  2,    4,     2,      all
    "sweep, stopped at step 6",        X,  y,  [0.1 0.01 0], 0.5,  [0.9 0.5 0], 10, 3,    6,     2,      {}
    "sparse sweep, all cores",         Xs, ys, [0.1 0.01],   0.5,  [0.9 0],     8,  1,    -1,    2,      all
    "uint8 sweep, all cores, stop 2",  X8, y8, [1e-3 1e-4],  1e-5, [0.9 0],     6,  1,    2,     1,      all
  };
  checks = cell(rows(cases), 2);
  for c = 1:rows(cases)
    checks(c, :) = {["watch: " cases{c, 1}], @() outputFcnSeesTheRun(cases{c, 2:end})};
  end
  checks = [checks; {
    "watch: f's error ends the call",                   @() outputFcnErrorEndsTheCall(X, y, {})
    "watch: f's error ends the call, all cores",        @() outputFcnErrorEndsTheCall(Xw, yw, all)
    "watch: f's error ends a sparse sweep, all cores",  @() outputFcnErrorEndsTheCall(Xs, ys, [all, {"OutputEvery", 2}], [0.1 0.2])
    "watch: a bad answer from f",                       @() outputFcnBadAnswers(X, y)
    "watch: Verbose lines, every third step",           @() verboseLines(X, y, 0.01, 10, 3, 1, [0 3 6 9 10])
    "watch: Verbose lines, bare call",                  @() verboseLines(X, y, 0.01, 4, 1, 0, 0:4)
    "watch: Verbose lines, sweep",                      @() verboseLines(X, y, [0.1 0 NaN], 6, 4, 1, [0 4 6])
    "watch: Verbose 0 prints nothing",                  @() verboseLines(X, y, 0.01, 6, 0, 1, [])
    "watch: Verbose line where f stops the run",        @verboseLineWhereFStops
    "watch: T = 2^31 - 1, f stops at step 150000",      @() runUntilFStops(X, y, 0.01, 150000, 10000)
    "watch: sweep, T = 2^31 - 1, f stops at step 50000", @() runUntilFStops(X, y, [0.1 0.01 0], 50000, 5000)
  }];
end

function stop = recordStep(info, stopAt)
  global kelvaneWatchSeen
  kelvaneWatchSeen{end + 1} = info;
  stop = info.step == stopAt;
end

function problem = outputFcnSeesTheRun(X, y, lambda, eta, beta, T, every, stopAt, outputs, options)
  global kelvaneWatchSeen
  [hFull, wFull] = Kelvane([], X, y, lambda, eta, beta, T, options{:});
  kelvaneWatchSeen = {};
  watch = {"OutputFcn", @(info) recordStep(info, stopAt), "OutputEvery", every};
  outs = cell(1, outputs);
  if outputs == 0
    Kelvane([], X, y, lambda, eta, beta, T, options{:}, watch{:});
  else
    [outs{:}] = Kelvane([], X, y, lambda, eta, beta, T, options{:}, watch{:});
  end
  seen = kelvaneWatchSeen;
  last = T;
  if stopAt >= 0
    last = stopAt;
  end
  steps = cellfun(@(info) info.step, seen);
  want = unique([0:every:last, last]);
  if ! isequal(steps, want)
    problem = sprintf("f called at steps %s, want %s", mat2str(steps), mat2str(want));
    return;
  end
  elapsed = cellfun(@(info) info.elapsed, seen);
  if any(diff(elapsed) < 0) || elapsed(1) < 0
    problem = sprintf("elapsed times %s", mat2str(elapsed));
    return;
  end
  problem = "";
  for c = 1:numel(seen)
    s = steps(c);
    info = seen{c};
    if outputs == 0 && ! isempty(info.objective)
      problem = "a bare call gave f an objective";
    elseif outputs > 0
      problem = expectSameBits(info.objective, hFull(s + 1, :), sprintf("objective at step %d", s));
    end
    if isempty(problem)
      [~, ws] = Kelvane([], X, y, lambda, eta, beta, s, options{:});
      problem = expectSameBits(info.weights, ws, sprintf("weights at step %d", s));
    end
    if ! isempty(problem)
      return;
    end
  end
  if outputs >= 1
    problem = expectSameBits(outs{1}, hFull(1:last + 1, :), "h");
  end
  if isempty(problem) && outputs == 2
    [~, wLast] = Kelvane([], X, y, lambda, eta, beta, last, options{:});
    problem = expectSameBits(outs{2}, wLast, "w");
  end
end

% Run until f stops, with T = 2^31 - 1: h, grown as the run goes, holds
% the bits of the call with T = stopAt, and so do the rows f saw; w is that
% call's w.
function problem = runUntilFStops(X, y, lambda, stopAt, every)
  global kelvaneWatchSeen
  kelvaneWatchSeen = {};
  [h, w] = Kelvane([], X, y, lambda, 0.5, 0.9, 2^31 - 1, ...
                   "OutputFcn", @(info) recordStep(info, stopAt), "OutputEvery", every);
  [hs, ws] = Kelvane([], X, y, lambda, 0.5, 0.9, stopAt);
  problem = [expectSameBits(h, hs, "h"), expectSameBits(w, ws, "w")];
  for c = 1:numel(kelvaneWatchSeen)
    info = kelvaneWatchSeen{c};
    if isempty(problem)
      problem = expectSameBits(info.objective, hs(info.step + 1, :), sprintf("objective at step %d", info.step));
    end
  end
end

function stop = failAtStep(info, step)
  if info.step == step
    error("Test:outputFcn", "f failed at step %d", info.step);
  end
  stop = false;
end

function problem = outputFcnErrorEndsTheCall(X, y, options, lambda)
  if nargin < 4
    lambda = 0.01;
  end
  problem = "";
  for outputs = 0:2
    clear h w;
    try
      f = @(info) failAtStep(info, 4);
      if outputs == 0
        Kelvane([], X, y, lambda, 0.5, 0.9, 20, options{:}, "OutputFcn", f);
      elseif outputs == 1
        h = Kelvane([], X, y, lambda, 0.5, 0.9, 20, options{:}, "OutputFcn", f);
      else
        [h, w] = Kelvane([], X, y, lambda, 0.5, 0.9, 20, options{:}, "OutputFcn", f);
      end
      problem = "no error";
    catch err
      if ! strcmp(err.identifier, "Test:outputFcn") || isempty(strfind(err.message, "f failed at step 4"))
        problem = sprintf("error %s: %s", err.identifier, err.message);
      end
    end
    if isempty(problem) && (exist("h", "var") || exist("w", "var"))
      problem = "an output was assigned";
    end
    if isempty(problem) && teamThreads() != 0
      problem = sprintf("%d of the team's threads outlived the call", teamThreads());
    end
    if ! isempty(problem)
      problem = sprintf("%d outputs: %s", outputs, problem);
      return;
    end
  end
  problem = expectSameBits(Kelvane([], X, y, lambda, 0.5, 0.9, 3, options{:}), ...
                           Kelvane([], X, y, lambda, 0.5, 0.9, 3), "the next call's h");
end

function watchWithoutResult(info)
  global kelvaneWatchSeen
  kelvaneWatchSeen{end + 1} = info;
end

% The team's threads alive now, named "kelvane" and a member's number; the
% host's own threads, which Octave starts and ends at any time, are not
% counted. A thread that ends between the listing and the read is skipped.
function count = teamThreads()
  count = 0;
  [tasks, err] = readdir("/proc/self/task");
  if err != 0
    return;
  end
  for t = 1:numel(tasks)
    file = fopen(["/proc/self/task/" tasks{t} "/comm"], "r");
    if file < 0
      continue;
    end
    name = fgetl(file);
    fclose(file);
    count += ischar(name) && ! isempty(regexp(name, '^kelvane\d+$', "once"));
  end
end

function problem = outputFcnBadAnswers(X, y)
  answers = {"text", @(info) "yes"; "vector", @(info) [true true]; "NaN", @(info) NaN; ...
             "empty", @(info) []; "cell", @(info) {true}; "complex", @(info) 1i};
  problem = "";
  for a = 1:rows(answers)
    try
      h = Kelvane([], X, y, 0.01, 0.5, 0.9, 5, "OutputFcn", answers{a, 2});
      problem = sprintf("%s answer: no error", answers{a, 1});
    catch err
      if ! strcmp(err.identifier, "Kelvane:invalidOutputFcnResult")
        problem = sprintf("%s answer: %s (%s)", answers{a, 1}, err.identifier, err.message);
      end
    end
    if ! isempty(problem)
      return;
    end
  end
  % f declared with no output is refused before the run, and not called.
  global kelvaneWatchSeen
  kelvaneWatchSeen = {};
  try
    h = Kelvane([], X, y, 0.01, 0.5, 0.9, 5, "OutputFcn", @watchWithoutResult);
    problem = "f with no output: no error";
  catch err
    if ! strcmp(err.identifier, "Kelvane:invalidOutputFcnResult") || ...
       isempty(strfind(err.message, "logical or numeric scalar")) || ! isempty(kelvaneWatchSeen)
      problem = sprintf("f with no output: %s (%s), called %d times", err.identifier, ...
                        err.message, numel(kelvaneWatchSeen));
    end
  end
  if ! isempty(problem)
    return;
  end
  % Numbers are answers too: nonzero stops.
  h = Kelvane([], X, y, 0.01, 0.5, 0.9, 5, "OutputFcn", @(info) int8(info.step == 2));
  if rows(h) != 3
    problem = sprintf("an int8 1 at step 2 left %d rows", rows(h));
  end
end

% Verbose k: lines at steps 0, k, 2k, ... and T, each "Kelvane step s of T",
% then F(w_s) as %.10g of h (for a sweep the best and the worst column,
% NaN the worst), the time so far and, within the run, the time left.
function problem = verboseLines(X, y, lambda, T, every, outputs, steps)
  h = Kelvane([], X, y, lambda, 0.9, 0.5, T);
  if outputs == 0
    printed = evalc("Kelvane([], X, y, lambda, 0.9, 0.5, T, 'Verbose', every);");
  else
    printed = evalc("hv = Kelvane([], X, y, lambda, 0.9, 0.5, T, 'Verbose', every);");
    if ! sameBits(hv, h)
      problem = "Verbose changed h";
      return;
    end
  end
  lines = strsplit(printed, "\n");
  lines = lines(! cellfun(@isempty, lines));
  if numel(lines) != numel(steps)
    problem = sprintf("%d lines, want %d: %s", numel(lines), numel(steps), printed);
    return;
  end
  duration = "[0-9]+\\.[0-9] (s|min|h)";
  problem = "";
  for l = 1:numel(lines)
    s = steps(l);
    objective = "";
    if outputs > 0 && columns(h) == 1
      objective = [", F = " regexptranslate("escape", sprintf("%.10g", h(s + 1)))];
    elseif outputs > 0
      row = h(s + 1, :);
      [~, best] = min(row);
      worst = find(isnan(row), 1);
      if isempty(worst)
        [~, worst] = max(row);
      end
      objective = regexptranslate("escape", sprintf(", best F = %.10g (setting %d), worst F = %.10g (setting %d)", ...
                                                    row(best), best, row(worst), worst));
    end
    left = "";
    if s > 0 && s < T
      left = [", about " duration " left"];
    end
    form = sprintf("^Kelvane step %d of %d%s, %s elapsed%s$", s, T, objective, duration, left);
    if isempty(regexp(lines{l}, form, "once"))
      problem = sprintf("line %d '%s' is not of the form '%s'", l, lines{l}, form);
      return;
    end
  end
end

function problem = verboseLineWhereFStops()
  X = sampleData(5, 30, 23);
  y = 2 * (rand(1, 30) > 0.5) - 1;
  printed = evalc("h = Kelvane([], X, y, 0.01, 0.9, 0.5, 20, 'Verbose', 5, 'OutputFcn', @(info) info.step == 7);");
  lines = strsplit(strtrim(printed), "\n");
  problem = "";
  if numel(lines) != 3 || isempty(regexp(lines{end}, "^Kelvane step 7 of 20, F = .*, stopped by OutputFcn$", "once"))
    problem = sprintf("lines: %s", printed);
  elseif rows(h) != 8
    problem = sprintf("h has %d rows, want 8", rows(h));
  end
end

% ---------------------------------------------------------------------------
% Malformed calls end in a Kelvane: error that names the input; the session
% goes on (the runner keeps calling the module after each of them).

function checks = badInputChecks()
  X = sampleData(3, 4, 10);
  y = [1 -1 1 -1];
  good = {[], X, y, 0.1, 0.5, 0.5, 3};
  with = @(position, value) [good(1:position-1), {value}, good(position+1:end)];

  cases = {
  % name                         inputs                         outputs  identifier                       word
    "no inputs",                 {},                            1,  "Kelvane:inputCount",             "seven"
    "six inputs",                good(1:6),                     1,  "Kelvane:inputCount",             "seven"
    "eight inputs",              [good, {1}],                   1,  "Kelvane:inputCount",             "seven"
    "three outputs",             good,                          3,  "Kelvane:outputCount",            "two"
    "char X",                    with(2, "abcd"),               1,  "Kelvane:invalidX",               "uint32"
    "int64 X",                   with(2, int64(X)),             1,  "Kelvane:invalidX",               "int64"
    "uint64 X",                  with(2, uint64(abs(X))),       1,  "Kelvane:invalidX",               "uint32"
    "complex single X",          with(2, single(X) + 1i),       1,  "Kelvane:invalidX",               "uint32"
    "3-D uint8 X",               with(2, ones(3, 4, 2, "uint8")), 1, "Kelvane:invalidX",              "X"
    "complex X",                 with(2, X + 1i),               1,  "Kelvane:invalidX",               "X"
    "cell X",                    with(2, {X}),                  1,  "Kelvane:invalidX",               "X"
    "struct X",                  with(2, struct("X", X)),       1,  "Kelvane:invalidX",               "X"
    "3-D X",                     with(2, ones(3, 4, 2)),        1,  "Kelvane:invalidX",               "X"
    "complex sparse X",          with(2, sparse(X + 1i)),       1,  "Kelvane:invalidX",               "X"
    "X rows above 2^31-1",       with(2, zeros(2^31, 0)),       1,  "Kelvane:xTooLarge",              "rows"
    "X columns above 2^31-1",    with(2, zeros(0, 2^31)),       1,  "Kelvane:xTooLarge",              "columns"
    "logical y",                 with(3, y > 0),                1,  "Kelvane:invalidY",               "y"
    "char y",                    with(3, "abcd"),               1,  "Kelvane:invalidY",               "uint32"
    "int64 y",                   with(3, int64(y)),             1,  "Kelvane:invalidY",               "uint32"
    "uint64 y",                  with(3, uint64(y > 0)),        1,  "Kelvane:invalidY",               "y"
    "complex single y",          with(3, single(y) + 1i),       1,  "Kelvane:invalidY",               "y"
    "complex y",                 with(3, y + 1i),               1,  "Kelvane:invalidY",               "y"
    "sparse y",                  with(3, sparse(y)),            1,  "Kelvane:invalidY",               "y"
    "cell y",                    with(3, num2cell(y)),          1,  "Kelvane:invalidY",               "y"
    "y one short",               with(3, y(1:3)),               1,  "Kelvane:yTooShort",              "y"
    "empty y",                   with(3, []),                   1,  "Kelvane:yTooShort",              "y"
    "negative T",                with(7, -1),                   1,  "Kelvane:invalidIterationCount",  "T"
    "fractional T",              with(7, 2.5),                  1,  "Kelvane:invalidIterationCount",  "T"
    "NaN T",                     with(7, NaN),                  1,  "Kelvane:invalidIterationCount",  "T"
    "Inf T",                     with(7, Inf),                  1,  "Kelvane:invalidIterationCount",  "T"
    "-Inf T",                    with(7, -Inf),                 1,  "Kelvane:invalidIterationCount",  "T"
    "T = 2^31",                  with(7, 2^31),                 1,  "Kelvane:invalidIterationCount",  "T"
    "T = 1e300",                 with(7, 1e300),                1,  "Kelvane:invalidIterationCount",  "T"
    "negative int8 T",           with(7, int8(-1)),             1,  "Kelvane:invalidIterationCount",  "T"
    "huge uint64 T",             with(7, intmax("uint64")),     1,  "Kelvane:invalidIterationCount",  "T"
    "bad T, bare call",          with(7, -1),                   0,  "Kelvane:invalidIterationCount",  "T"
    "bad T, two outputs",        with(7, 0.5),                  2,  "Kelvane:invalidIterationCount",  "T"
    "option without a value",    [good, {"Threads"}],           1,  "Kelvane:inputCount",             "seven"
    "unknown option",            [good, {"Thread", 2}],         1,  "Kelvane:unknownOption",          "Threads"
    "numeric option name",       [good, {1, 2}],                1,  "Kelvane:unknownOption",          "Threads"
    "option name as a column",   [good, {"Threads"', 2}],       1,  "Kelvane:unknownOption",          "Threads"
    "option name in a cell",     [good, {{"Threads"}, 2}],      1,  "Kelvane:unknownOption",          "Threads"
    "NUL inside an option name", [good, {["Verbose" char(0) "junk"], 1}], 1, "Kelvane:unknownOption", "Threads"
    "option given twice",        [good, {"Threads", 2, "threads", 2}], 1, "Kelvane:duplicateOption", "once"
    "bad option, bare call",     [good, {"Threads", 0}],        0,  "Kelvane:invalidThreads",         "Threads"
  };
  badThreads = {"zero", 0; "negative", -1; "fractional", 2.5; "NaN", NaN; ...
                "Inf", Inf; "above 1024", 1025; "char", "2"; "logical", true; ...
                "row", [1 2]; "empty", []; "complex", 2 + 1i; "sparse", sparse(2); ...
                "cell", {2}};
  for b = 1:rows(badThreads)
    cases(end + 1, :) = {["Threads " badThreads{b, 1}], ...
                         [good, {"Threads", badThreads{b, 2}}], 1, ...
                         "Kelvane:invalidThreads", "Threads"};
  end

  % Every settings input and T reject the same non-numeric, empty and
  % higher-dimensional forms; T takes no vector either (lambda, eta and beta
  % do: see sweepChecks).
  scalars = {4, "lambda", "Kelvane:invalidLambda", {}
             5, "eta",    "Kelvane:invalidEta",    {}
             6, "beta",   "Kelvane:invalidBeta",   {}
             7, "T",      "Kelvane:invalidT",      {"row", [1 2]; "column", [1; 2]}};
  badValues = {"logical", true; "char", "a"; "cell", {1}; ...
               "struct", struct("v", 1); "empty", []; "empty row", zeros(1, 0); ...
               "matrix", ones(2); "N-d", ones(1, 1, 2); "complex", 1 + 2i; ...
               "complex vector", [1 2i]; "function", @sin; ...
               "empty single", single([]); "sparse", sparse(1); ...
               "sparse vector", sparse([1 2])};
  for s = 1:rows(scalars)
    [position, name, id, extra] = scalars{s, :};
    bad = [badValues; extra];
    for b = 1:rows(bad)
      cases(end + 1, :) = {sprintf("%s %s", bad{b, 1}, name), ...
                           with(position, bad{b, 2}), 1, id, name};
    end
  end

  % Vectors of settings of different lengths, whatever their orientation or
  % the output count, and before T is looked at.
  settings = @(lambda, eta, beta) [good(1:3), {lambda, eta, beta}, good(7)];
  id = "Kelvane:settingsLength";
  cases = [cases; {
    "lambda 2, eta 3",             settings([0.1 0.2], [0.5 0.4 0.3], 0.5),    1,  id,  "lambda"
    "eta 3, beta 2 (column)",      settings(0.1, [0.5 0.4 0.3], [0.5; 0.6]),   1,  id,  "beta"
    "all three differ",            settings(1:2, 1:3, 1:4),                    1,  id,  "eta"
    "lengths differ, bare call",   settings([0.1 0.2], [0.5 0.4 0.3], 0.5),    0,  id,  "lambda"
    "lengths differ, two outputs", settings([0.1 0.2], [0.5 0.4 0.3], 0.5),    2,  id,  "lambda"
    "lengths differ, bad T",       [settings([0.1 0.2], 1:3, 0.5)(1:6), {-1}], 1,  id,  "lambda"
  }];

  % The watching options, each refused before any work (the OutputFcn
  % given with a bad Verbose is never called).
  never = @(info) error("Test:called", "the OutputFcn was called");
  cases = [cases; {
    "Verbose -1",                  [good, {"Verbose", -1}],           1,  "Kelvane:invalidVerbose",      "Verbose"
    "Verbose 1.5, bare call",      [good, {"Verbose", 1.5}],          0,  "Kelvane:invalidVerbose",      "Verbose"
    "Verbose true",                [good, {"Verbose", true}],         1,  "Kelvane:invalidVerbose",      "Verbose"
    "Verbose [1 2]",               [good, {"Verbose", [1 2]}],        1,  "Kelvane:invalidVerbose",      "Verbose"
    "Verbose as text",             [good, {"Verbose", "on"}],         1,  "Kelvane:invalidVerbose",      "Verbose"
    "bad Verbose with OutputFcn",  [good, {"OutputFcn", never, "Verbose", -1}], 2, "Kelvane:invalidVerbose", "Verbose"
    "OutputFcn 3",                 [good, {"OutputFcn", 3}],          1,  "Kelvane:invalidOutputFcn",    "OutputFcn"
    "OutputFcn a function name",   [good, {"OutputFcn", "disp"}],     1,  "Kelvane:invalidOutputFcn",    "OutputFcn"
    "OutputFcn empty",             [good, {"OutputFcn", []}],         1,  "Kelvane:invalidOutputFcn",    "OutputFcn"
    "OutputFcn in a cell",         [good, {"OutputFcn", {never}}],    1,  "Kelvane:invalidOutputFcn",    "OutputFcn"
    "OutputEvery 0",               [good, {"OutputEvery", 0}],        1,  "Kelvane:invalidOutputEvery",  "OutputEvery"
    "OutputEvery -2",              [good, {"OutputEvery", -2}],       0,  "Kelvane:invalidOutputEvery",  "OutputEvery"
    "OutputEvery NaN",             [good, {"OutputEvery", NaN}],      1,  "Kelvane:invalidOutputEvery",  "OutputEvery"
    "OutputEvery 2.5",             [good, {"OutputFcn", never, "OutputEvery", 2.5}], 1, "Kelvane:invalidOutputEvery", "OutputEvery"
    "OutputFcn given twice",       [good, {"OutputFcn", never, "outputfcn", never}], 1, "Kelvane:duplicateOption", "once"
  }];

  checks = cell(rows(cases), 2);
  for c = 1:rows(cases)
    checks(c, :) = {["rejects: " cases{c, 1}], @() rejects(cases(c, 2:end))};
  end
  checks(end + 1, :) = {"a good call still works after the errors", ...
                        @() expectSameBits(Kelvane(good{:}), ...
                                           kelvane_oracle(X, y, 0.1, 0.5, 0.5, 3), "h")};
end

function problem = rejects(args)
  [inputs, outputs, id, word] = args{:};
  outs = cell(1, outputs);
  try
    if outputs == 0
      Kelvane(inputs{:});
    else
      [outs{:}] = Kelvane(inputs{:});
    end
    problem = "no error";
    return;
  catch err
  end
  if ! strcmp(err.identifier, id)
    problem = sprintf("identifier %s (%s), want %s", err.identifier, err.message, id);
  elseif isempty(regexp(err.message, ["\\<" regexptranslate("escape", word)], "once"))
    problem = sprintf("message '%s' does not name '%s'", err.message, word);
  elseif any(err.message == "\n")
    problem = sprintf("message '%s' is more than one line", err.message);
  else
    problem = "";
  end
end

% ---------------------------------------------------------------------------
% The caller's arrays are never written, whatever the call ends in.

function checks = callerArrayChecks()
  checks = {"inputs unchanged after good and failing calls", @inputsUnchanged};
end

function problem = inputsUnchanged()
  X = sampleData(4, 6, 11);
  y = [1 -1 1 -1 1 -1 7];
  unused = sampleData(2, 2, 12);
  [lambda, eta, beta, T] = deal(0.1, 0.5, 0.5, 5);
  inputs = {unused, X, y, lambda, eta, beta, T};
  copies = cellfun(@deepCopy, inputs, "UniformOutput", false);

  Kelvane(inputs{:});
  h = Kelvane(inputs{:});
  [h, w] = Kelvane(inputs{:});
  settings = {[0.1 0.2], [0.5; 0.4], single([0.5 0])};
  settingCopies = cellfun(@deepCopy, settings, "UniformOutput", false);
  [h, w] = Kelvane(inputs{1:3}, settings{:}, T);
  try
    Kelvane(inputs{1:6}, -1);
  catch
  end
  try
    [a, b, c] = Kelvane(inputs{:});
  catch
  end
  names = {"unused", "X", "y", "lambda", "eta", "beta", "T"};
  problem = "";
  if ! isequal(settings, settingCopies)
    problem = "a vector of settings was changed by the sweep";
    return;
  end
  for i = 1:numel(inputs)
    if ! sameBits(inputs{i}, copies{i})
      problem = sprintf("%s was changed by the calls", names{i});
      return;
    end
  end
end

% ---------------------------------------------------------------------------
% X is read as it is stored: a call on a 47 MB uint8 X (the shape of a
% 60000-image set of 28 x 28 pixels) must not raise the process's peak memory
% by anything near the 376 MB of double(X). X is built in slices, so that
% building it leaves the peak close to what the process holds; a control
% (double(X) itself) shows that the peak does see such a copy.

function checks = memoryChecks()
  checks = {
    "a sweep on a uint8 X takes its tables and a few blocks", @uint8SweepNotCopied
    "kelvaneStepSizes on a uint8 X takes a few blocks", @uint8StepSizesNotCopied
    "a uint8 X is not copied to double", @uint8NotCopied
    "run until f stops at step 5 of 2^31 - 1", @runUntilFStopsTakesItsSteps
  };
end

% The 47 MB uint8 X of 784 x 60000 pixels, built in slices.
function [X, y] = pixelData()
  d = 784; n = 60000; slice = 100;
  X = zeros(d, n, "uint8");
  rand("state", 1);
  for first = 1:slice:n
    X(:, first:first + slice - 1) = uint8(255 * rand(d, slice));
  end
  y = 2 * (rand(1, n) > 0.5) - 1;
end

% Sets the process's peak memory (VmHWM) back to what it holds now (Linux
% 4.0 and later), so that each check sees only its own peak, and returns
% it; where that is not possible and the peak stays more than blindAboveMB
% above what the process holds, the problem says the check is blind.
function [before, problem] = freshPeak(blindAboveMB)
  file = fopen("/proc/self/clear_refs", "w");
  if file >= 0
    fputs(file, "5");
    fclose(file);
  end
  before = statusField("VmHWM");
  slackMB = (before - statusField("VmRSS")) / 1024;
  problem = "";
  if slackMB > blindAboveMB
    problem = sprintf("the peak is already %.0f MB above what the process holds: the check is blind", slackMB);
  end
end

% Under AddressSanitizer freed blocks wait in its quarantine and X's
% shadow memory is touched, so there only a copy of X as double is looked
% for: the bound is a quarter of double(X), as for the call itself.
function MB = sanitizedBound(MB, d, n)
  if ! isempty(strfind(getenv("LD_PRELOAD"), "asan"))
    MB = max(MB, 8 * d * n / 2^20 / 4);
  end
end

function kB = statusField(name)
  status = fileread("/proc/self/status");
  kB = str2double(regexp(status, [name ":\\s*(\\d+)"], "tokens", "once"){1});
end

% With 'OutputFcn' the history grows with the steps run: T = 2^31 - 1 and
% f stopping at step 5 raise the peak by less than 100 MB, where a history
% of T + 1 rows would take 16 GiB (128 GiB for a sweep of 8).
function problem = runUntilFStopsTakesItsSteps()
  X = sampleData(30, 569, 23);
  y = 2 * (rand(1, 569) > 0.5) - 1;
  for K = [1 8]
    lambda = 0.01 * (1:K);
    [before, problem] = freshPeak(100);
    if ! isempty(problem)
      return;
    end
    h = Kelvane([], X, y, lambda, 0.5, 0.9, 2^31 - 1, "OutputFcn", @(info) info.step == 5);
    growthMB = (statusField("VmHWM") - before) / 1024;
    control = ones(2^25, 1);  % 256 MB, written
    controlMB = (statusField("VmHWM") - before) / 1024 - growthMB;
    clear control;
    if growthMB > 100
      problem = sprintf("%d settings: the call raised the peak by %.0f MB", K, growthMB);
    elseif controlMB < 128
      problem = sprintf("256 MB raised the peak by only %.0f MB: the check is blind", controlMB);
    else
      problem = expectSameBits(h, Kelvane([], X, y, lambda, 0.5, 0.9, 5), sprintf("h of %d settings", K));
    end
    if ! isempty(problem)
      return;
    end
  end
end

function problem = uint8NotCopied()
  [X, y] = pixelData();
  [d, n] = size(X);
  doubleMB = 8 * d * n / 2^20;
  [before, problem] = freshPeak(doubleMB / 4);
  if ! isempty(problem)
    return;
  end
  [h, w] = Kelvane([], X, y, 1e-3, 1e-5, 0.9, 2);
  growthMB = (statusField("VmHWM") - before) / 1024;
  copy = double(X);
  controlMB = (statusField("VmHWM") - before) / 1024 - growthMB;
  clear copy;
  if ! all(isfinite(h)) || numel(w) != d
    problem = "the call did not run";
  elseif growthMB > doubleMB / 4
    problem = sprintf("the call raised the peak by %.0f MB (double(X) is %.0f MB)", growthMB, doubleMB);
  elseif controlMB < doubleMB / 2
    problem = sprintf("double(X) raised the peak by only %.0f MB: the check is blind", controlMB);
  else
    problem = "";
  end
end

% A sweep of K = 8 on the same X: the peak grows by its three work tables
% of d rows of 8 doubles and its outputs (W is d-by-K), plus the blocks of
% columns it converts and its per-sample buffers, a few MB whatever n is;
% never by a copy of X (376 MB as double, 47 MB as uint8).
function problem = uint8SweepNotCopied()
  [X, y] = pixelData();
  [d, n] = size(X);
  K = 8;
  tablesMB = (3 * d * K + d * K) * 8 / 2^20;
  allowanceMB = 8;
  boundMB = sanitizedBound(tablesMB + allowanceMB, d, n);
  % The same kernels on a few samples first, so that the peak below is the
  % sweep's and not the module's code being loaded (over 100 MB of it in a
  % sanitized debug build, where a sweep's kernels are instantiated for
  % every class, width and tile).
  Kelvane([], X(:, 1:64), y(1:64), 1e-3, 1e-5 * (1:K), 0.9, 0);
  [before, problem] = freshPeak(allowanceMB);
  if ! isempty(problem)
    return;
  end
  [h, w] = Kelvane([], X, y, 1e-3, 1e-5 * (1:K), 0.9, 2);
  growthMB = (statusField("VmHWM") - before) / 1024;
  copy = X;
  copy(1) = 1 - copy(1);  % a copy of X in its own class
  controlMB = (statusField("VmHWM") - before) / 1024 - growthMB;
  clear copy;
  if ! all(isfinite(h(:))) || ! isequal(size(w), [d, K])
    problem = "the sweep did not run";
  elseif growthMB > boundMB
    problem = sprintf("the sweep raised the peak by %.1f MB (its tables and outputs are %.1f MB, uint8 X %.0f MB)", ...
                      growthMB, tablesMB, d * n / 2^20);
  elseif controlMB < d * n / 2^20 / 2
    problem = sprintf("a copy of X raised the peak by only %.0f MB: the check is blind", controlMB);
  else
    problem = "";
  end
end

% kelvaneStepSizes on the same X: products over blocks of about 2^20
% columns' elements, converted as they are used, so the peak grows by a few
% such blocks (8 MB each as doubles) and never by double(X).
function problem = uint8StepSizesNotCopied()
  [X, y] = pixelData();
  [d, n] = size(X);
  boundMB = sanitizedBound(4 * 8, d, n);
  [before, problem] = freshPeak(boundMB / 4);
  if ! isempty(problem)
    return;
  end
  [eta, beta, L] = kelvaneStepSizes(X, 1e-3);
  growthMB = (statusField("VmHWM") - before) / 1024;
  if ! (isfinite(L) && L > 1e-3 && eta == 1 / L)
    problem = "kelvaneStepSizes did not run";
  elseif growthMB > boundMB
    problem = sprintf("kelvaneStepSizes raised the peak by %.1f MB (double(X) is %.0f MB)", ...
                      growthMB, 8 * d * n / 2^20);
  else
    problem = "";
  end
end

% ---------------------------------------------------------------------------
% Allocation failure: a 2147483647-row X with no columns costs nothing to
% pass, but the solver's four work vectors of d doubles (16 GiB each) cannot
% be had under the address-space limit that the test sets.

% When the host itself cannot create an output array (w here, d doubles), the
% host raises its own error, as Octave and MATLAB do for any MEX file: the
% check is then only that the call fails with an out-of-memory message and
% the session goes on.

function checks = outOfMemoryChecks()
  checks = {
    "work vectors: bare call",          @() outOfMemory(0, "Kelvane:outOfMemory")
    "work vectors: history requested",  @() outOfMemory(1, "Kelvane:outOfMemory")
    "output w too large for the host",  @() outOfMemory(2, "")
    "a good call still works after",    @goodCallAfterOutOfMemory
  };
end

function problem = outOfMemory(outputs, id)
  [status, limit] = system("ulimit -v");
  limit = strtrim(limit);
  if status != 0 || strcmp(limit, "unlimited") || str2double(limit) > 8 * 2^20
    problem = sprintf("refusing to run without an address-space limit of at most 8 GiB (ulimit -v is %s)", limit);
    return;
  end
  X = zeros(2^31 - 1, 0);
  outs = cell(1, outputs);
  try
    if outputs == 0
      Kelvane([], X, [], 0.1, 0.5, 0.5, 3);
    else
      [outs{:}] = Kelvane([], X, [], 0.1, 0.5, 0.5, 3);
    end
    problem = "no error";
  catch err
    if isempty(id) && ! isempty(regexp(err.message, "memory", "once"))
      problem = "";
    elseif ! isempty(id) && strcmp(err.identifier, id)
      problem = "";
    else
      problem = sprintf("identifier '%s' (%s), want '%s'", ...
                        err.identifier, err.message, id);
    end
  end
end

function problem = goodCallAfterOutOfMemory()
  X = sampleData(3, 5, 13);
  y = [1 -1 1 -1 1];
  problem = expectSameBits(Kelvane([], X, y, 0.1, 0.5, 0.5, 4), ...
                           kelvane_oracle(X, y, 0.1, 0.5, 0.5, 4), "h");
end
