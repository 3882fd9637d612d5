function sweep = sweep_cluster(folder, shares, gridSize, varargin)
%SWEEP_CLUSTER The grid of sweep_parallel, run on the hosts of a Slurm cluster.
%   SWEEP_CLUSTER(FOLDER) runs Kelvane for T = 300 steps at every (eta,
%   beta) of the 16-by-16 grid of sweep_parallel on the breast cancer data
%   of the demo (lambda = 1e-3), spread by slurm_sweep over every host up
%   in the cluster's default partition, one share of the grid per host, each
%   host running its share as one sweep call on all its CPUs. FOLDER is a
%   folder that every host sees at the same path. It prints the best
%   setting of the grid beside the one kelvaneStepSizes gives and draws the
%   heat map into kelvane_sweep.png beside the module, as sweep_parallel
%   does.
%
%   SWEEP = SWEEP_CLUSTER(FOLDER, SHARES, GRIDSIZE, OPTION, VALUE, ...)
%   runs a GRIDSIZE-by-GRIDSIZE grid in SHARES shares (SHARES empty: one per
%   host) with slurm_sweep's other options, and returns the runs without
%   drawing or printing: the struct of sweep_parallel (X, y, lambda, T,
%   etas, betas, histories{i, j} the h of Kelvane([], X, y, lambda,
%   etas(i), betas(j), T)), and hosts, the host of each share.
%
%   The histories are those of the same calls made one after another here,
%   bit for bit: each column of a sweep call has the bits of the call with
%   its scalar setting, whichever host and thread count ran it.
%
%   Run in Octave on a machine that can submit jobs (sbatch), after
%   building: addpath build examples; sweep_cluster('/shared/scratch').
%   Setting up the hosts, and the same study with MATLAB's parfor on a
%   cluster profile: doc/cluster.md.
  if nargin < 2
    shares = [];
  end
  if nargin < 3
    gridSize = 16;
  end
  if exist('Kelvane') ~= 3          % 3: a MEX file on the path
    addpath(fullfile(fileparts(fileparts(mfilename('fullpath'))), 'build'));
  end

  [X, y] = breast_cancer_data();
  lambda = 1e-3;
  T = 300;
  [eta0, beta0, L] = kelvaneStepSizes(X, lambda);
  etas = logspace(-1, 2, gridSize) / L;
  betas = 1 - logspace(0, -2.5, gridSize);

  % One sweep over the whole grid; column k of H is grid point k in the
  % order of ndgrid (eta varying fastest).
  [iEta, iBeta] = ndgrid(1:gridSize, 1:gridSize);
  started = tic();
  [H, hosts] = slurm_sweep(X, y, lambda, etas(iEta(:)), betas(iBeta(:)), T, ...
                           'Folder', folder, 'Shares', shares, varargin{:});
  seconds = toc(started);

  histories = reshape(num2cell(H, 1), gridSize, gridSize);
  sweep = struct('X', X, 'y', y, 'lambda', lambda, 'T', T, 'etas', etas, ...
                 'betas', betas, 'histories', {histories}, 'hosts', {hosts});
  if nargout == 0
    sweep_heat_map(sweep, eta0, beta0, L, ...
                   sprintf('%d hosts (%s) in %.2f s', numel(hosts), ...
                           strjoin(hosts, ', '), seconds));
    clear sweep;
  end
end
