function [eta, beta, L] = kelvaneStepSizes(X, lambda)
%KELVANESTEPSIZES Step size and momentum for Kelvane, from the data.
%   [ETA, BETA, L] = KELVANESTEPSIZES(X, LAMBDA) returns the step size ETA
%   and the momentum factor BETA for Kelvane(UNUSED, X, Y, LAMBDA, ETA,
%   BETA, T), and L, the smoothness constant of the objective it minimises,
%
%       F(w) = (1/n) * sum_i log(1 + exp(-(x_i' * w) * y_i)) + (LAMBDA/2) * ||w||^2.
%
%   The logistic term's Hessian is at most X*X'/(4n) for labels -1 and +1,
%   and the penalty makes F LAMBDA-strongly convex, so
%
%       L    = LAMBDA + ||X||_2^2 / (4n)
%       ETA  = 1 / L
%       BETA = (1 - sqrt(LAMBDA/L)) / (1 + sqrt(LAMBDA/L))     (LAMBDA > 0)
%
%   the constant momentum of Nesterov's method for strongly convex F, under
%   which F(w_k) - min F shrinks by about a factor 1 - sqrt(LAMBDA/L) a step.
%   (Labels other than -1 and +1 scale sample i's curvature by y_i^2.)
%
%   LAMBDA = 0 gives BETA = 0, plain gradient descent with step 1/L. Without
%   the penalty F need not be strongly convex (on separable data it has no
%   minimiser at all); the formula's limit, BETA = 1, never damps the
%   momentum and its iterates need not settle, while gradient descent with
%   step 1/L lowers F at every step.
%
%   ||X||_2 is found by power iteration on X*X', applied as X*(X'*v): X*X'
%   is never formed and a sparse X is never made full, so each iteration
%   costs two products with X. X of a class other than double is read as
%   it is stored: the products are taken over blocks of its columns, each
%   converted to double (exactly) as it is used, so that the work memory is
%   a block of about 2^20 doubles and a few vectors, never double(X); the
%   result is that for double(X) up to the rounding of the sums, which run
%   in another order. It starts from the row sums of abs(X), each
%   weighted by its own factor (the same result on every call), approaches ||X||_2 from below, and stops
%   when an iteration changes the estimate of ||X||_2^2 by less than 1e-14
%   of itself, or after 300 iterations. The estimate never exceeds
%   ||X||_2^2, so L can come out small but never large. It is close to
%   rounding unless X's two largest singular values are close together;
%   convergence is slow then, but the estimate ends up between their
%   squares, so L is off by at most about their relative gap.
%
%   Inputs:
%     X       d-by-n real matrix with n >= 1 columns (samples), finite: the X
%             passed to Kelvane, of any class it takes (full double,
%             single, int8, uint8, int16, uint16, int32, uint32 or logical;
%             sparse double or logical).
%     LAMBDA  the penalty weight: a real, finite, non-negative scalar.
%
%   Errors:
%     Kelvane:invalidX        X not a real, finite 2-D matrix with columns, of a
%                             class that Kelvane takes (not int64 or uint64)
%     Kelvane:invalidLambda   LAMBDA not a real, finite, non-negative scalar
%     Kelvane:flatObjective   X all zeros and LAMBDA = 0: F is constant, and
%                             there is no step size to pick
%
%   Example:
%     [eta, beta] = kelvaneStepSizes(X, 1e-3);
%     h = Kelvane([], X, y, 1e-3, eta, beta, 300);
%
%   See also Kelvane.
  narginchk(2, 2);
  checkX(X);
  checkLambda(lambda);
  lambda = double(lambda);
  n = size(X, 2);
  L = lambda + squaredSpectralNorm(X) / (4 * n);
  if ~isfinite(L)
    error('Kelvane:invalidX', 'X is too large: its squared norm overflows a double.');
  end
  if L == 0
    error('Kelvane:flatObjective', ...
          ['X is all zeros and lambda is 0: the objective is constant, ' ...
           'so there is no step size to pick.']);
  end
  eta = 1 / L;
  if lambda > 0
    ratio = sqrt(lambda / L);
    beta = (1 - ratio) / (1 + ratio);
  else
    beta = 0;
  end
end

function checkX(X)
  if isa(X, 'int64') || isa(X, 'uint64')
    error('Kelvane:invalidX', ...
          ['X must not be int64 or uint64 (their values need not be exact in double): ' ...
           'use double, single, int8, uint8, int16, uint16, int32, uint32 or logical.']);
  end
  if issparse(X)
    known = isa(X, 'double') || islogical(X);
  else
    known = any(strcmp(class(X), {'double', 'single', 'int8', 'uint8', 'int16', ...
                                  'uint16', 'int32', 'uint32', 'logical'}));
  end
  if ~known || ~isreal(X) || ndims(X) ~= 2
    error('Kelvane:invalidX', ...
          ['X must be a real 2-D matrix: full double, single, int8, uint8, int16, ' ...
           'uint16, int32, uint32 or logical, or sparse double or logical.']);
  end
  if size(X, 2) == 0
    error('Kelvane:invalidX', 'X has no columns: there are no samples to fit.');
  end
  if ~isFinite(X)
    error('Kelvane:invalidX', 'X must be finite to give a step size.');
  end
end

% Integers and logicals are always finite; single X is checked a block at a
% time, so that no d-by-n array is made.
function finite = isFinite(X)
  if issparse(X)
    finite = all(isfinite(nonzeros(X)));
  elseif isa(X, 'double')
    finite = all(isfinite(X(:)));
  elseif isa(X, 'single')
    finite = true;
    for first = 1:blockColumns(X):size(X, 2)
      block = X(:, first:min(end, first + blockColumns(X) - 1));
      finite = finite && all(isfinite(block(:)));
    end
  else
    finite = true;
  end
end

% Columns per block when X is read a block at a time: about 2^20 elements.
function columns = blockColumns(X)
  columns = max(1, floor(2^20 / max(1, size(X, 1))));
end

% Whether X is used as it is (double, full or sparse) or a block at a time.
function yes = readInBlocks(X)
  yes = ~isa(X, 'double');
end

% The columns of block `first` (its first column) as doubles, exactly.
function B = doubleBlock(X, first)
  B = double(X(:, first:min(end, first + blockColumns(X) - 1)));
end

function checkLambda(lambda)
  if ~isnumeric(lambda) || ~isreal(lambda) || ~isscalar(lambda) || issparse(lambda) ...
     || ~isfinite(lambda) || lambda < 0
    error('Kelvane:invalidLambda', 'lambda must be a real, finite, non-negative scalar.');
  end
end

% The row sums of abs(X), each weighted by its own factor between 1 and 2,
% so that data symmetric under a swap of features, such as [1 -1; -1 1],
% cannot start the iteration orthogonal to its top direction.
function v = startVector(X)
  d = size(X, 1);
  weights = 1 + mod((1:d)' * 0.6180339887498949, 1);
  if readInBlocks(X)
    sums = zeros(d, 1);  % in double: integer sums would saturate in their class
    for first = 1:blockColumns(X):size(X, 2)
      sums = sums + full(sum(abs(doubleBlock(X, first)), 2));
    end
  else
    sums = full(sum(abs(X), 2));
  end
  v = sums .* weights;
end

% X * (X' * v); for X read in blocks, the sum over blocks B of B * (B' * v).
function next = gramProduct(X, v)
  if ~readInBlocks(X)
    u = full(v' * X)';            % X' * v, without transposing a sparse X
    next = full(X * u);
    return;
  end
  next = zeros(size(X, 1), 1);
  for first = 1:blockColumns(X):size(X, 2)
    B = doubleBlock(X, first);
    next = next + full(B * full(v' * B)');
  end
end

% ||X||_2^2, the largest eigenvalue of X*X', by power iteration from below:
% for a unit v, ||X*X'*v|| lies between v'*X*X'*v and that eigenvalue.
function s = squaredSpectralNorm(X)
  tolerance = 1e-14;
  maxIterations = 300;
  v = startVector(X);
  s = 0;
  if ~any(v)
    return;
  end
  v = v / norm(v);
  for k = 1:maxIterations
    next = gramProduct(X, v);
    previous = s;
    s = norm(next);
    if s == 0 || abs(s - previous) <= tolerance * s
      return;
    end
    v = next / s;
  end
end

%!shared X
%! rand ("state", 7);
%! X = 4 * rand (6, 40) - 2;

%!test # the formulas, with ||X||_2 as norm (X) gives it
%! lambda = 1e-2;
%! [eta, beta, L] = kelvaneStepSizes (X, lambda);
%! assert (L, lambda + norm (X)^2 / (4 * 40), -1e-13);
%! assert (eta, 1 / L);
%! assert (beta, (1 - sqrt (lambda / L)) / (1 + sqrt (lambda / L)));

%!test # ||X||_2 on matrices of every shape, against norm
%! rand ("state", 8);
%! shapes = {rand(1, 1), rand(1, 9), rand(9, 1), 4 * rand(30, 3) - 2, ...
%!           4 * rand(3, 30) - 2, ones(5, 8), [3 0; 0 -4], ...
%!           [1 -1; -1 1], zeros(4, 3) + [0; 2; 0; 0], magic(6), hilb(5)};
%! for k = 1:numel (shapes)
%!   A = shapes{k};
%!   [~, ~, L] = kelvaneStepSizes (A, 0);
%!   assert (L, norm (A)^2 / (4 * columns (A)), -1e-12);
%! endfor

%!test # close top singular values: slow, but between the two, from below
%! for second = [0.9, 0.99, 0.999, 0.9999]
%!   A = diag ([1, second, 0.5]);
%!   [~, ~, L] = kelvaneStepSizes (A, 0);
%!   assert (L * 12 <= 1 && L * 12 >= second^2);
%!   assert (L * 12, 1, 1e-3);
%! endfor

%!test # a sparse X is used as stored and gives the full matrix's answer
%! rand ("state", 9);
%! S = sprand (200, 300, 0.02);
%! [etaS, betaS, LS] = kelvaneStepSizes (S, 1e-3);
%! [etaF, betaF, LF] = kelvaneStepSizes (full (S), 1e-3);
%! assert (issparse (S));
%! assert ([etaS, betaS, LS], [etaF, betaF, LF], -1e-13);
%! assert (LS, 1e-3 + norm (full (S))^2 / 1200, -1e-12);

%!test # every class Kelvane takes, full and sparse: the answer for double(X)
%! rand ("state", 10);
%! A = 4 * rand (7, 50) - 2;
%! classes = {"single", "int8", "uint8", "int16", "uint16", "int32", "uint32"};
%! for k = 1:numel (classes)
%!   top = 1;
%!   if ! strcmp (classes{k}, "single")
%!     top = double (intmax (classes{k}));
%!   endif
%!   C = cast (A * top / 2, classes{k});   # the class's whole range, signs included
%!   [eta, beta, L] = kelvaneStepSizes (C, 1e-3);
%!   [etaD, betaD, LD] = kelvaneStepSizes (double (C), 1e-3);
%!   assert ([eta, beta, L], [etaD, betaD, LD], -1e-13);
%! endfor
%! B = A > 0.5;
%! [eta, beta, L] = kelvaneStepSizes (B, 0);
%! [etaD, betaD, LD] = kelvaneStepSizes (double (B), 0);
%! assert ([eta, beta, L], [etaD, betaD, LD], -1e-13);
%! [etaS, betaS, LS] = kelvaneStepSizes (sparse (B), 1e-2);
%! [etaD, betaD, LD] = kelvaneStepSizes (double (B), 1e-2);
%! assert (issparse (sparse (B)) && islogical (sparse (B)));
%! assert ([etaS, betaS, LS], [etaD, betaD, LD], -1e-13);

%!test # int8's least value counts as -128, not saturated: ||X||_2 = 128
%! C = int8 ([-128 0; 0 1]);
%! [~, ~, L] = kelvaneStepSizes (C, 0);
%! assert (L, 128^2 / 8, -1e-14);

%!test # X wider than a block: the sums over blocks of columns
%! rand ("state", 11);
%! C = uint8 (255 * rand (2000, 1200));   # blocks of 524 columns: 524, 524, 152
%! [eta, beta, L] = kelvaneStepSizes (C, 0.5);
%! [etaD, betaD, LD] = kelvaneStepSizes (double (C), 0.5);
%! assert ([eta, beta, L], [etaD, betaD, LD], -1e-13);
%! S = sprand (2000, 1200, 0.01) > 0;
%! [~, ~, LS] = kelvaneStepSizes (S, 0);
%! assert (LS, norm (full (double (S)))^2 / 4800, -1e-12);

%!test # the same bits on every call
%! [eta1, beta1, L1] = kelvaneStepSizes (X, 0.1);
%! [eta2, beta2, L2] = kelvaneStepSizes (X, 0.1);
%! assert (isequal (typecast ([eta1, beta1, L1], "uint64"), ...
%!                  typecast ([eta2, beta2, L2], "uint64")));

%!test # lambda = 0: plain gradient descent with step 1/L
%! [eta, beta, L] = kelvaneStepSizes (X, 0);
%! assert (beta, 0);
%! assert (eta, 1 / L);
%! assert (L, norm (X)^2 / 160, -1e-13);

%!test # no features, or all-zero X: only the penalty is left
%! [eta, beta, L] = kelvaneStepSizes (zeros (0, 5), 0.5);
%! assert ([eta, beta, L], [2, 0, 0.5]);
%! [eta, beta, L] = kelvaneStepSizes (sparse (3, 4), int8 (2));
%! assert ([eta, beta, L], [0.5, 0, 2]);

%!error id=Kelvane:invalidX kelvaneStepSizes (int64 (X), 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes (uint64 (X), 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes (X + 1i, 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes (single (X) + 1i, 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes (char (65 + zeros (3, 4)), 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes ({X}, 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes (zeros (3, 0, "uint8"), 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes (single ([1 NaN]), 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes (single ([1 -Inf]), 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes (ones (2, 2, 2, "uint8"), 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes (ones (2, 2, 2), 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes (zeros (3, 0), 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes ([1 NaN], 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes (sparse ([1 Inf]), 0.1)
%!error id=Kelvane:invalidX kelvaneStepSizes ([1e200 1], 0.1)
%!error id=Kelvane:invalidLambda kelvaneStepSizes (X, -1)
%!error id=Kelvane:invalidLambda kelvaneStepSizes (X, NaN)
%!error id=Kelvane:invalidLambda kelvaneStepSizes (X, Inf)
%!error id=Kelvane:invalidLambda kelvaneStepSizes (X, [1 2])
%!error id=Kelvane:invalidLambda kelvaneStepSizes (X, "a")
%!error id=Kelvane:invalidLambda kelvaneStepSizes (X, 1 + 2i)
%!error id=Kelvane:flatObjective kelvaneStepSizes (zeros (3, 4), 0)
%!error <not enough input> kelvaneStepSizes (X)
