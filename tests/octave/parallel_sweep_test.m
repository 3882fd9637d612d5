function failed = parallel_sweep_test()
% PARALLEL_SWEEP_TEST  examples/sweep_parallel on worker processes against
%   the same calls made here one after another: every history must have the
%   same bits. The grid reaches settings that diverge, so Inf and NaN
%   histories are compared too. Prints "N runs, N differ" and returns the
%   number that differ (or 1 if the grid shows nothing).
  sweep = sweep_parallel(3, 6);
  failed = 0;
  nonFinite = 0;
  for k = 1:numel(sweep.histories)
    [i, j] = ind2sub(size(sweep.histories), k);
    serial = Kelvane([], sweep.X, sweep.y, sweep.lambda, sweep.etas(i), ...
                     sweep.betas(j), sweep.T);
    parallel = sweep.histories{i, j};
    if ! isequal(size(parallel), size(serial)) ...
       || ! isequal(typecast(parallel, "uint64"), typecast(serial, "uint64"))
      printf("differs: eta = %g, beta = %g\n", sweep.etas(i), sweep.betas(j));
      failed += 1;
    end
    nonFinite += ! all(isfinite(serial));
  end
  printf("%d runs, %d differ, %d with Inf or NaN\n", numel(sweep.histories), ...
         failed, nonFinite);
  if nonFinite == 0 || nonFinite == numel(sweep.histories)
    printf("the grid should have both finite and diverging runs\n");
    failed = max(failed, 1);
  end
end
