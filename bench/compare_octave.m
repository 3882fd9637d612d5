% compare_octave(module_dir)
% compare_octave(module_dir, 'dense')
%
% Times the Kelvane module against the same accelerated-gradient iteration
% written vectorised in Octave (matrix-vector products on the BLAS), on the
% same data in the same process, and prints the time per step of each and
% their ratio. Run it once per BLAS thread count, in separate processes,
% because OpenBLAS reads its thread count at load time:
%
%   OPENBLAS_NUM_THREADS=1       octave --no-gui --eval "addpath('bench'); compare_octave('build')"
%   OPENBLAS_NUM_THREADS=$(nproc) octave --no-gui --eval "addpath('bench'); compare_octave('build')"
%
% or bench/compare_octave.sh, which does both. module_dir holds Kelvane.mex.
% A second table times a sparse X (1 % stored) three ways, and a third the
% module on X stored in each compact class against the module on double(X);
% 'dense' leaves both out.
function compare_octave(module_dir, part)
  if nargin < 2
    part = 'all';
  end
  addpath(module_dir);
  threads = getenv('OPENBLAS_NUM_THREADS');
  if isempty(threads)
    threads = '(unset: OpenBLAS default)';
  end
  printf('BLAS: %s\n', version('-blas'));
  printf('OPENBLAS_NUM_THREADS=%s\n\n', threads);

  lambda = 1e-3; eta = 1.0; beta = 0.9;
  % d, n, steps per timed call
  shapes = [10 1e6 10; 30 569 2000; 100 1e5 20; 784 6e4 5; 1000 1e4 20];
  cores = nproc();
  printf('Kelvane on one thread and with ''Threads'', %d (all cores)\n\n', cores);
  printf('| d x n | Kelvane ms/step | Kelvane all cores | Octave ms/step | Octave / Kelvane | Octave / Kelvane all cores | max rel. diff |\n');
  printf('|---|---|---|---|---|---|---|\n');
  for s = 1:rows(shapes)
    d = shapes(s, 1); n = shapes(s, 2); T = shapes(s, 3);
    randn('state', d); rand('state', d);
    X = randn(d, n) / sqrt(d);
    y = 2 * (rand(n, 1) > 0.5) - 1;
    tModule = bestTime(@() Kelvane([], X, y, lambda, eta, beta, T));
    tThreads = bestTime(@() Kelvane([], X, y, lambda, eta, beta, T, 'Threads', cores));
    tOctave = bestTime(@() agdOctave(X, y, lambda, eta, beta, T));
    hModule = Kelvane([], X, y, lambda, eta, beta, T);
    hOctave = agdOctave(X, y, lambda, eta, beta, T);
    diff = max(abs(hModule - hOctave) ./ max(abs(hOctave), realmin));
    printf('| %d x %d | %.3f | %.3f | %.3f | %.2f | %.2f | %.1e |\n', d, n, ...
           1e3 * tModule / T, 1e3 * tThreads / T, 1e3 * tOctave / T, ...
           tOctave / tModule, tOctave / tThreads, diff);
  end

  if strcmp(part, 'all')
    sparseComparison(lambda, eta, beta);
    classComparison(shapes, lambda, eta, beta);
  end
end

% The module on X of each compact class against the module on double(X),
% the same values: ms per step, history recorded. The settings are scaled to
% the class's range (lambda times, eta divided by, a sample's mean squared
% norm), so the iterates are those of the unit-norm problem.
function classComparison(shapes, lambda, eta, beta)
  printf('\nX in a compact class against double(X), ms per step:\n\n');
  printf('| d x n | class | double(X) | X | double / X |\n');
  printf('|---|---|---|---|---|\n');
  classes = {'single', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'logical'};
  for s = 1:rows(shapes)
    d = shapes(s, 1); n = shapes(s, 2); T = shapes(s, 3);
    rand('state', d); randn('state', d);
    y = 2 * (rand(n, 1) > 0.5) - 1;
    for c = 1:numel(classes)
      X = classData(classes{c}, d, n);
      Xdouble = double(X);
      scale = sum(Xdouble(:) .^ 2) / n;
      args = {y, lambda * scale, eta / scale, beta, T};
      tCompact = bestTime(@() Kelvane([], X, args{:}));
      tDouble = bestTime(@() Kelvane([], Xdouble, args{:}));
      clear Xdouble;
      printf('| %d x %d | %s | %.3f | %.3f | %.2f |\n', d, n, classes{c}, ...
             1e3 * tDouble / T, 1e3 * tCompact / T, tDouble / tCompact);
    end
  end
end

% Values each class holds in practice: single N(0, 1/d) features, integers
% uniform over their range (uint8 as image pixels), logical presence at one
% half.
function X = classData(name, d, n)
  switch name
    case 'single'
      X = single(randn(d, n) / sqrt(d));
    case 'logical'
      X = rand(d, n) > 0.5;
    otherwise
      X = cast(randi(double([intmin(name), intmax(name)]), d, n), name);
  end
end

% A sparse X at 1 % density: the module on it as stored, the module on
% full(X), and the vectorised Octave iteration on the sparse matrix (Octave's
% sparse products do not use the BLAS, so the thread count does not matter).
function sparseComparison(lambda, eta, beta)
  printf('\nSparse X, 1 %% of entries stored, ms per step:\n\n');
  cores = nproc();
  printf('| d x n | stored entries | Kelvane sparse | sparse, all cores | Kelvane full(X) | Octave sparse | full / sparse | Octave / sparse | sparse 1 thread / all cores |\n');
  printf('|---|---|---|---|---|---|---|---|---|\n');
  % d, n, steps per timed call
  shapes = [1000 1e5 5; 100 1e6 5; 20000 1e4 5];
  for s = 1:rows(shapes)
    d = shapes(s, 1); n = shapes(s, 2); T = shapes(s, 3);
    rand('state', d); randn('state', d);
    X = sprandn(d, n, 0.01);
    y = 2 * (rand(n, 1) > 0.5) - 1;
    Xfull = full(X);
    tSparse = bestTime(@() Kelvane([], X, y, lambda, eta, beta, T));
    tThreads = bestTime(@() Kelvane([], X, y, lambda, eta, beta, T, 'Threads', cores));
    tFull = bestTime(@() Kelvane([], Xfull, y, lambda, eta, beta, T));
    clear Xfull;
    tOctave = bestTime(@() agdOctave(X, y, lambda, eta, beta, T));
    printf('| %d x %d | %d | %.3f | %.3f | %.3f | %.3f | %.1f | %.1f | %.1f |\n', d, n, nnz(X), ...
           1e3 * tSparse / T, 1e3 * tThreads / T, 1e3 * tFull / T, 1e3 * tOctave / T, ...
           tFull / tSparse, tOctave / tSparse, tSparse / tThreads);
  end
end

% Best of three wall-clock timings of f().
function t = bestTime(f)
  t = Inf;
  for rep = 1:3
    start = tic;
    f();
    t = min(t, toc(start));
  end
end

% The iteration vectorised: margins and gradient as BLAS matrix-vector
% products; the same objective and update as the module (its sums are
% ordered by the BLAS, so the history agrees to rounding, not bit for bit).
function h = agdOctave(X, y, lambda, eta, beta, T)
  [d, n] = size(X);
  w = zeros(d, 1); v = w;
  h = zeros(T + 1, 1);
  for k = 1:T
    h(k) = objective(X, y, w, lambda, n);
    m = (X' * v) .* y;
    q = (1 ./ (exp(-m) + 1) - 1) .* y;
    g = (X * q) / n + lambda * v;
    wPrev = w;
    w = v - eta * g;
    v = (w - wPrev) * beta + w;
  end
  h(T + 1) = objective(X, y, w, lambda, n);
end

function f = objective(X, y, w, lambda, n)
  m = (X' * w) .* y;
  f = sum(log(exp(-m) + 1)) / n + sum((lambda * 0.5 * w) .* w);
end
