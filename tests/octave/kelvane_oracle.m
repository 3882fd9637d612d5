function [h, w] = kelvane_oracle(X, y, lambda, eta, beta, T)
% KELVANE_ORACLE  Plain-loop reference for Kelvane, written from the formulas.
%   [H, W] = KELVANE_ORACLE(X, Y, LAMBDA, ETA, BETA, T) runs the same
%   accelerated-gradient steps as Kelvane with one scalar operation at a time,
%   every sum taken sequentially in increasing index order and every product
%   grouped as the solver groups it, so that the results are equal bit for bit
%   (no vectorised sums: sum() and matrix products may reorder).
  lambda = double(lambda);
  eta = double(eta);
  beta = double(beta);
  T = double(T);
  [d, n] = size(X);
  w = zeros(d, 1);
  v = zeros(d, 1);
  wPrev = zeros(d, 1);
  h = zeros(T + 1, 1);
  for k = 0:T-1
    h(k + 1) = objective(w, X, y, n, d, lambda);
    g = dataGradient(X, v, y, n, d);
    for j = 1:d
      g(j) = lambda * v(j) + g(j);
      wPrev(j) = w(j);
      w(j) = v(j) - eta * g(j);
      v(j) = (w(j) - wPrev(j)) * beta + w(j);
    end
  end
  h(T + 1) = objective(w, X, y, n, d, lambda);
end

function F = objective(w, X, y, n, d, lambda)
  acc = 0;
  for i = 1:n
    m = margin(X, i, w, d) * y(i);
    acc = acc + log(exp(-m) + 1);
  end
  acc = acc / n;
  half = lambda * 0.5;
  for j = 1:d
    acc = acc + (half * w(j)) * w(j);
  end
  F = acc;
end

function g = dataGradient(X, v, y, n, d)
  g = zeros(d, 1);
  for i = 1:n
    m = margin(X, i, v, d) * y(i);
    sigma = 1 / (exp(-m) + 1);
    qy = (sigma - 1) * y(i);
    for j = 1:d
      g(j) = qy * X(j, i) + g(j);
    end
  end
  for j = 1:d
    g(j) = g(j) / n;
  end
end

% x_i . p, summed over j in increasing order.
function s = margin(X, i, p, d)
  s = 0;
  for j = 1:d
    s = s + X(j, i) * p(j);
  end
end
