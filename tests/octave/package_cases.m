function results = package_cases()
% PACKAGE_CASES  Runs of the Kelvane on the path, for comparing two builds of
%   the module bit for bit: RESULTS has one row {name, h, w} per case. The
%   data are drawn from a fixed generator state, so that two sessions draw
%   the same. Shapes reach past the SIMD blocks of samples and the register
%   chunks of features; sparse and full X, T = 0, and strong momentum.
  cases = {
  % name                      d     n     density  lambda  eta   beta  T
    "small, full",            3,    7,    1,       0.1,    0.5,  0.5,  10
    "30 x 569, full",         30,   569,  1,       1e-3,   0.3,  0.9,  50
    "100 x 1000, full",       100,  1000, 1,       1e-2,   0.1,  0.8,  20
    "257 x 301, full",        257,  301,  1,       0,      0.05, 0.95, 15
    "200 x 3000, sparse",     200,  3000, 0.02,    1e-3,   1.0,  0.9,  20
    "T = 0",                  5,    40,   1,       0.1,    0.5,  0.5,  0
  };
  results = cell(rows(cases), 3);
  for c = 1:rows(cases)
    [name, d, n, density, lambda, eta, beta, T] = cases{c, :};
    rand("state", c);
    X = 4 * rand(d, n) - 2;
    if density < 1
      X = sparse(X .* (rand(d, n) < density));
    end
    y = 2 * (rand(1, n) > 0.5) - 1;
    [h, w] = Kelvane([], X, y, lambda, eta, beta, T);
    results(c, :) = {name, h, w};
  end
end
