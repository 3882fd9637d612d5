function failed = cluster_overhead()
% CLUSTER_OVERHEAD  What a run of slurm_sweep costs beyond its steps, on the
%   two-host cluster of tests/octave/slurm_cluster_test.sh (make
%   bench-cluster runs it there, as the test's client). For each case it
%   times slurm_sweep over both hosts against the same sweep as one call in
%   the client (on as many threads as one host has) and as K scalar calls,
%   each the best of three runs, and prints a table. The hosts share this
%   machine with the client, so the cluster column shows the cost of
%   sending, scheduling and gathering, not a speed-up. Returns 0, or 1 if a
%   run's H differs from the client's.
  folder = getenv("KELVANE_CLUSTER_FOLDER");
  [Xb, yb] = breast_cancer_data();
  [~, ~, L] = kelvaneStepSizes(Xb, 1e-3);
  G = 16;
  [iEta, iBeta] = ndgrid(1:G, 1:G);
  etas = logspace(-1, 2, G) / L;
  betas = 1 - logspace(0, -2.5, G);
  randn("seed", 1);
  Xr = randn(1000, 20000);
  yr = sign(randn(20000, 1));
  % name, X, y, lambda, eta, beta, T
  cases = {
    "30 x 569, 16 x 16 grid, T = 300", Xb, yb, 1e-3, etas(iEta(:)), betas(iBeta(:)), 300
    "1000 x 20000, K = 16, T = 100", Xr, yr, 1e-3, linspace(0.1, 1, 16), 0.9, 100
  };
  threads = 2;                        % the CPUs of one host of the test's cluster
  [~, load] = system("cut -d ' ' -f 1 /proc/loadavg");
  printf("load average %s at the start; seconds, best of 3\n\n", strtrim(load));
  printf("| run | slurm_sweep, 2 hosts | one sweep call here, %d threads | K calls here, %d threads |\n", ...
         threads, threads);
  printf("|---|---|---|---|\n");
  failed = 0;
  for c = 1:rows(cases)
    [name, X, y, lambda, eta, beta, T] = cases{c, :};
    K = max([numel(lambda), numel(eta), numel(beta)]);
    cluster = best_of(3, @() slurm_sweep(X, y, lambda, eta, beta, T, "Folder", folder));
    here = best_of(3, @() Kelvane([], X, y, lambda, eta, beta, T, "Threads", threads));
    separate = best_of(3, @() scalar_calls(X, y, lambda, eta, beta, T, K, threads));
    failed = failed || ! isequal(slurm_sweep(X, y, lambda, eta, beta, T, "Folder", folder), ...
                                 Kelvane([], X, y, lambda, eta, beta, T));
    printf("| %s | %.2f | %.2f | %.2f |\n", name, cluster, here, separate);
  end
  [~, load] = system("cut -d ' ' -f 1 /proc/loadavg");
  printf("\nload average %s at the end\n", strtrim(load));
end

function seconds = best_of(runs, run)
  seconds = Inf;
  for r = 1:runs
    started = tic();
    run();
    seconds = min(seconds, toc(started));
  end
end

function scalar_calls(X, y, lambda, eta, beta, T, K, threads)
  pick = @(v, k) v(min(k, numel(v)));
  for k = 1:K
    Kelvane([], X, y, pick(lambda, k), pick(eta, k), pick(beta, k), T, "Threads", threads);
  end
end
