function sweep_heat_map(sweep, eta0, beta0, L, how)
%SWEEP_HEAT_MAP The heat map and summary of a grid of step sizes and momenta.
%   SWEEP_HEAT_MAP(SWEEP, ETA0, BETA0, L, HOW) takes a sweep as
%   sweep_parallel and sweep_cluster return it, the setting of
%   kelvaneStepSizes (ETA0, BETA0) and the Lipschitz constant L, and prints
%   the best setting of the grid beside the helper's, HOW saying where and
%   in how long the runs went (e.g. '16 worker processes in 2.10 s'). It
%   draws log10 of the final objective gap F(w_T) - F_best as a heat map
%   into kelvane_sweep.png beside the module (headless too).
  [X, y, lambda, T] = deal(sweep.X, sweep.y, sweep.lambda, sweep.T);
  % F_best: the lowest value any run reached, or a run of the helper's
  % setting ten times as long.
  hLong = Kelvane([], X, y, lambda, eta0, beta0, 10 * T);
  everything = cell2mat(sweep.histories(:));
  Fbest = min([hLong; everything(isfinite(everything))]);
  hHelper = Kelvane([], X, y, lambda, eta0, beta0, T);

  % Final gaps, floored where double precision cannot tell F from F_best,
  % and capped at the gap at w = 0 for runs that diverged or went up.
  worst = log(2) - Fbest;
  gap = cellfun(@(h) h(end), sweep.histories) - Fbest;
  gap(~isfinite(gap) | gap > worst) = worst;
  gap = max(gap, eps * Fbest);
  [bestGap, best] = min(gap(:));
  [iBest, jBest] = ind2sub(size(gap), best);

  fprintf('%d runs of T = %d steps on %s\n', numel(gap), T, how);
  fprintf('best of the grid:  eta = %.4f (%.3f/L), beta = %.4f: F(w_T) - F_best = %.3g\n', ...
          sweep.etas(iBest), sweep.etas(iBest) * L, sweep.betas(jBest), bestGap);
  fprintf('kelvaneStepSizes:  eta = %.4f (1/L),    beta = %.4f: F(w_T) - F_best = %.3g\n', ...
          eta0, beta0, max(hHelper(end) - Fbest, eps * Fbest));

  printDevice = headless_png_device();
  figureHandle = figure('Visible', 'off', 'PaperUnits', 'inches', ...
                        'PaperPosition', [0 0 8 6]);   % 800 x 600 at -r100
  etaAxis = log10(sweep.etas * L);
  betaAxis = log10(1 - sweep.betas);
  imagesc(betaAxis, etaAxis, log10(gap));
  set(gca(), 'YDir', 'normal');
  colorbar();
  hold on;
  plot(betaAxis(jBest), etaAxis(iBest), 'wo', 'MarkerSize', 12, 'LineWidth', 2);
  plot(log10(1 - beta0), log10(eta0 * L), 'w+', 'MarkerSize', 12, 'LineWidth', 2);
  hold off;
  xlabel('log_{10}(1 - beta)');
  ylabel('log_{10}(eta L)');
  title(sprintf('log_{10}(F(w_{%d}) - F_{best}); o best of the grid, + kelvaneStepSizes', T));
  outDir = fileparts(which('Kelvane'));   % beside the module in use
  plotFile = fullfile(outDir, 'kelvane_sweep.png');
  print(figureHandle, plotFile, printDevice, '-r100');
  close(figureHandle);
  fprintf('heat map written to %s\n', plotFile);
end
