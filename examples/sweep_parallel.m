function sweep = sweep_parallel(workers, gridSize)
%SWEEP_PARALLEL A grid of step sizes and momenta, run on worker processes.
%   SWEEP_PARALLEL() runs Kelvane for T = 300 steps at every (eta, beta) of a
%   16-by-16 grid on the breast cancer data of the demo (lambda = 1e-3),
%   spread over nproc() worker processes by parcellfun from Octave's
%   parallel package (Debian: octave-parallel). It draws log10 of the final
%   objective gap F(w_T) - F_best as a heat map into kelvane_sweep.png beside
%   the module (headless too, as the demo), and prints the best setting of
%   the grid beside the one kelvaneStepSizes gives.
%
%   SWEEP = SWEEP_PARALLEL(WORKERS, GRIDSIZE) runs a GRIDSIZE-by-GRIDSIZE
%   grid on WORKERS processes and returns the runs, without drawing or
%   printing: a struct with the data and settings (X, y, lambda, T), the
%   grid (etas, betas) and histories, where histories{i, j} is the h of
%   Kelvane([], X, y, lambda, etas(i), betas(j), T).
%
%   Kelvane keeps no state between calls, so each call can run in any
%   process, and the results are those of the same calls made one after
%   another, bit for bit. The grid is spaced logarithmically: eta from
%   0.1/L to 100/L, beta from 0 to 1 - 10^-2.5 (dense near 1, where the
%   strongly convex optimum of beta lies).
%
%   Run from the repository with `make sweep`, or in Octave after building:
%   addpath build examples; pkg load parallel; sweep_parallel. The same grid
%   in MATLAB with parfor: see doc/examples.md.
  if nargin < 1
    workers = nproc();
  end
  if nargin < 2
    gridSize = 16;
  end
  if exist('Kelvane') ~= 3          % 3: a MEX file on the path
    addpath(fullfile(fileparts(fileparts(mfilename('fullpath'))), 'build'));
  end
  pkg load parallel

  [X, y] = breast_cancer_data();
  lambda = 1e-3;
  T = 300;
  [eta0, beta0, L] = kelvaneStepSizes(X, lambda);
  etas = logspace(-1, 2, gridSize) / L;
  betas = 1 - logspace(0, -2.5, gridSize);

  % One job per grid point; parcellfun hands them to the workers and
  % returns the histories in the order of the jobs.
  [iEta, iBeta] = ndgrid(1:gridSize, 1:gridSize);
  run = @(eta, beta) Kelvane([], X, y, lambda, eta, beta, T);
  started = tic();
  histories = parcellfun(workers, run, num2cell(etas(iEta)), num2cell(betas(iBeta)), ...
                         'UniformOutput', false, 'VerboseLevel', 0);
  seconds = toc(started);

  sweep = struct('X', X, 'y', y, 'lambda', lambda, 'T', T, 'etas', etas, ...
                 'betas', betas, 'histories', {reshape(histories, gridSize, gridSize)});
  if nargout == 0
    sweep_heat_map(sweep, eta0, beta0, L, ...
                   sprintf('%d worker processes in %.2f s', workers, seconds));
    clear sweep;
  end
end
