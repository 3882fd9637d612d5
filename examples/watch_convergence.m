function [h, w, Fstar] = watch_convergence(tolerance, every)
%WATCH_CONVERGENCE Plot F(w_k) - F* while Kelvane runs, and stop at a tolerance.
%   [H, W, FSTAR] = WATCH_CONVERGENCE(TOL, EVERY) trains on the breast cancer
%   data (examples/breast_cancer_data.m) with eta = 1/L and Nesterov's
%   momentum for at most 3000 steps. An 'OutputFcn' called every EVERY steps
%   (default 10) draws F(w_k) - F* on a log scale as the run goes and ends
%   the run at the first of those steps where the gap is below TOL (default
%   1e-10). F* = FSTAR comes from a first, silent run of all 3000 steps; the
%   watched run is the same run, bit for bit, up to where it stops, so its
%   gap is never negative. H's length says where it stopped: H(end) is
%   F(W), W the iterate at that step. 'Verbose' prints a line every 100
%   steps. The plot goes beside the module (kelvane_watch.png).
%
%   Works in MATLAB and Octave, with a display or headless (octave-cli, where
%   Octave draws through gnuplot).
  if nargin < 1
    tolerance = 1e-10;
  end
  if nargin < 2
    every = 10;
  end
  here = fileparts(mfilename('fullpath'));
  if exist('Kelvane') ~= 3          % 3: a MEX file on the path
    addpath(fullfile(fileparts(here), 'build'));
  end
  [X, y] = breast_cancer_data();
  lambda = 1e-3;
  T = 3000;
  [eta, beta] = kelvaneStepSizes(X, lambda);
  Fstar = min(Kelvane([], X, y, lambda, eta, beta, T));

  printDevice = headless_png_device();
  figureHandle = figure('Visible', 'off', 'PaperUnits', 'inches', ...
                        'PaperPosition', [0 0 8 5]);
  gapLine = semilogy(0, 1, '-o', 'LineWidth', 1.5, 'MarkerSize', 3);
  grid on;
  xlabel('iteration k');
  ylabel('F(w_k) - F^*');
  title(sprintf('Breast cancer data, lambda = %g: stop at a gap below %g', lambda, tolerance));
  steps = [];
  gaps = [];

  [h, w] = Kelvane([], X, y, lambda, eta, beta, T, 'OutputFcn', @plotAndTest, ...
                   'OutputEvery', every, 'Verbose', 100);

  fprintf('stopped at step %d of %d: F(w) - F* = %.3g\n', numel(h) - 1, T, h(end) - Fstar);
  plotFile = fullfile(fileparts(which('Kelvane')), 'kelvane_watch.png');
  print(figureHandle, plotFile, printDevice, '-r100');
  close(figureHandle);
  fprintf('plot written to %s\n', plotFile);

  % Called by Kelvane at steps 0, every, 2 * every, ... on the calling thread.
  function stop = plotAndTest(info)
    gap = info.objective - Fstar;
    steps(end + 1) = info.step;
    gaps(end + 1) = max(gap, eps * Fstar);   % what double precision can tell apart
    set(gapLine, 'XData', steps, 'YData', gaps);
    drawnow;
    stop = gap < tolerance;
  end
end
