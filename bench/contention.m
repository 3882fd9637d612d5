% contention(module_dir, workloads, thread_counts, go_file, ready_file)
%
% Times 10-step Kelvane calls (history recorded) for each workload and
% each 'Threads' count, the median of three, and prints one line per pair:
%   RESULT <workload> <threads> <seconds> <start> <end>
% start and end are wall-clock seconds (time()) around all of this
% process's timed calls, so that bench/contention.sh can tell the span of
% several processes run at once. With go_file given, the process makes its
% data, creates ready_file, then waits for go_file to exist before it
% starts timing, so that processes started one after another run their
% calls together.
%
% workloads: a cell of 'dense' (784 x 6e4), 'sparse' (1000 x 1e5, 1 %
% stored) and 'sweep' (784 x 6e4, three penalty weights in one call).
function contention(module_dir, workloads, thread_counts, go_file, ready_file)
  addpath(module_dir);
  if nargin < 4
    go_file = '';
  end
  eta = 1.0; beta = 0.9; T = 10;
  data = struct();
  for w = 1:numel(workloads)
    [data.(workloads{w}).X, data.(workloads{w}).y, data.(workloads{w}).lambda] = ...
        makeData(workloads{w});
  end
  if ~isempty(go_file)
    fclose(fopen(ready_file, 'w'));
    while ~exist(go_file, 'file')
      pause(0.01);
    end
  end
  started = time();
  results = {};
  for w = 1:numel(workloads)
    D = data.(workloads{w});
    for t = thread_counts
      times = zeros(1, 3);
      for rep = 1:3
        tic;
        Kelvane([], D.X, D.y, D.lambda, eta, beta, T, 'Threads', t);
        times(rep) = toc;
      end
      results{end + 1} = {workloads{w}, t, median(times)};
    end
  end
  finished = time();
  for r = 1:numel(results)
    printf('RESULT %s %d %.4f %.4f %.4f\n', results{r}{1}, results{r}{2}, results{r}{3}, ...
           started, finished);
  end
end

function [X, y, lambda] = makeData(workload)
  randn('state', 1); rand('state', 1);
  switch workload
    case 'dense'
      X = randn(784, 6e4) / sqrt(784); lambda = 1e-3;
    case 'sparse'
      X = sprandn(1000, 1e5, 0.01) / sqrt(10); lambda = 1e-3;
    case 'sweep'
      X = randn(784, 6e4) / sqrt(784); lambda = [1e-3 1e-2 1e-1];
    otherwise
      error('contention:workload', 'Unknown workload %s.', workload);
  end
  y = 2 * (rand(columns(X), 1) > 0.5) - 1;
end
