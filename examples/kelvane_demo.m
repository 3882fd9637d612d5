% KELVANE_DEMO  Kelvane on real data: the Wisconsin breast cancer set.
%   Trains L2-regularised logistic regression on 569 samples of 30
%   standardised features, with Nesterov momentum and with beta = 0 (plain
%   gradient descent) at the same step eta = 1/L, both in one call (a sweep
%   over beta = [beta_opt, 0]), prints the objective along both runs and the
%   training accuracy of the returned weights, checks that the sweep's
%   columns equal two separate calls bit for bit, and writes a PNG of
%   F(w_k) - F_best on a log scale.
%
%   Run from the repository with `make demo`, or in Octave or MATLAB after
%   building: run('examples/kelvane_demo.m'), which finds the module on the path or
%   else in build/. The PNG goes beside the module (build/kelvane_demo.png
%   for `make demo`). Works headless (octave-cli, no display): Octave then
%   draws through gnuplot.

here = fileparts(mfilename('fullpath'));
root = fileparts(here);
if exist('Kelvane') ~= 3          % 3: a MEX file on the path
  addpath(fullfile(root, 'build'));
end

[X, y] = breast_cancer_data();    % 30 standardised features by 569 samples
[d, n] = size(X);

% Step and momentum from the smoothness constant L = lambda + ||X||_2^2/(4n)
% and the strong convexity lambda of F (see help kelvaneStepSizes).
lambda = 1e-3;
[eta, beta, L] = kelvaneStepSizes(X, lambda);
T = 300;

% Both settings in one sweep: column 1 with momentum, column 2 without.
[h, w] = Kelvane([], X, y, lambda, eta, [beta, 0], T);
hMomentum = h(:, 1);  wMomentum = w(:, 1);
hPlain = h(:, 2);     wPlain = w(:, 2);
[hAlone, wAlone] = Kelvane([], X, y, lambda, eta, beta, T);
[hAlone(:, 2), wAlone(:, 2)] = Kelvane([], X, y, lambda, eta, 0, T);
sameAsSeparateCalls = isequal(h, hAlone) && isequal(w, wAlone);
% The optimum's value, from a run ten times as long.
hLong = Kelvane([], X, y, lambda, eta, beta, 10 * T);
Fbest = min(hLong);

fprintf('Wisconsin breast cancer: n = %d samples, d = %d features\n', n, d);
fprintf('lambda = %g, L = %.4f, eta = 1/L = %.4f, beta = %.4f, T = %d\n\n', ...
        lambda, L, eta, beta, T);
fprintf('%6s  %22s  %22s\n', 'k', 'F(w_k), momentum', 'F(w_k), beta = 0');
for k = [0 10 25 50 100 150 200 250 300]
  fprintf('%6d  %22.15f  %22.15f\n', k, hMomentum(k + 1), hPlain(k + 1));
end
fprintf('%6s  %22.15f\n\n', 'F_best', Fbest);
accuracy = @(w) 100 * mean(sign(w' * X) == y);
fprintf('training accuracy: %.2f%% with momentum, %.2f%% with beta = 0\n', ...
        accuracy(wMomentum), accuracy(wPlain));
yesNo = {'no', 'yes'};
fprintf('both runs as one sweep, the same bits as two separate calls: %s\n', ...
        yesNo{1 + sameAsSeparateCalls});

% The plot. The gap is floored at eps * F_best, where double precision
% cannot tell F(w_k) from F_best any more.
floorGap = eps * Fbest;
gapMomentum = max(hMomentum - Fbest, floorGap);
gapPlain = max(hPlain - Fbest, floorGap);

printDevice = headless_png_device();
figureHandle = figure('Visible', 'off', 'PaperUnits', 'inches', ...
                      'PaperPosition', [0 0 8 5]);   % 800 x 500 at -r100
semilogy(0:T, gapMomentum, '-', 0:T, gapPlain, '--', 'LineWidth', 1.5);
grid on;
xlabel('iteration k');
ylabel('F(w_k) - F_{best}');
title(sprintf('Breast cancer data (n = %d, d = %d), lambda = %g', n, d, lambda));
legend(sprintf('Nesterov momentum, beta = %.3f', beta), 'gradient descent, beta = 0');
outDir = fileparts(which('Kelvane'));   % beside the module in use
plotFile = fullfile(outDir, 'kelvane_demo.png');
print(figureHandle, plotFile, printDevice, '-r100');
close(figureHandle);
fprintf('plot of F(w_k) - F_best written to %s\n', plotFile);
