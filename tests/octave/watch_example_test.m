function failed = watch_example_test()
% WATCH_EXAMPLE_TEST  examples/watch_convergence, headless: the run must stop
%   at the first checked step whose gap is below the tolerance (the one
%   checked before it is not), give the h and w of a call with T = that
%   step, bit for bit, and write its plot. Prints "N passed, N failed" and
%   returns N failed.
  tolerance = 1e-9;
  every = 25;
  plotFile = fullfile(fileparts(which("Kelvane")), "kelvane_watch.png");
  if exist(plotFile, "file")
    delete(plotFile);
  end
  [h, w, Fstar] = watch_convergence(tolerance, every);
  s = numel(h) - 1;
  [X, y] = breast_cancer_data();
  [eta, beta] = kelvaneStepSizes(X, 1e-3);
  [hs, ws] = Kelvane([], X, y, 1e-3, eta, beta, s);
  checks = {
    "stopped at a checked step",             mod(s, every) == 0 && s > 0
    "stopped below the tolerance",           h(end) - Fstar < tolerance
    "not stopped earlier",                   h(end - every) - Fstar >= tolerance
    "h and w of the call with T = s",        isequal(typecast([h; w], "uint64"), typecast([hs; ws], "uint64"))
    "the plot is written",                   exist(plotFile, "file") == 2
  };
  failed = 0;
  for c = 1:rows(checks)
    if ! checks{c, 2}
      printf("FAILED %s\n", checks{c, 1});
      failed += 1;
    end
  end
  printf("%d passed, %d failed\n", rows(checks) - failed, failed);
end
