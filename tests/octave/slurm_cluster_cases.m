function failed = slurm_cluster_cases()
% SLURM_CLUSTER_CASES  slurm_sweep and sweep_cluster on the two-host cluster
%   that slurm_cluster_test.sh starts (the client runs on the controller's
%   host, SLURM_CONF naming the cluster). From the environment:
%   KELVANE_CLUSTER_FOLDER the shared folder, KELVANE_INTRUDER_CONF a
%   slurm.conf whose munged has another key, KELVANE_CONTROLLER_LOG the
%   controller's log. The test script takes away the host of share 2 of the
%   run in KELVANE_CLUSTER_FOLDER/lost once that share has started.
%   Prints "N passed, N failed" and returns the number failed.
  folder = getenv('KELVANE_CLUSTER_FOLDER');
  outcomes = [run_bit_cases(folder), run_error_cases(folder), ...
              cancels_on_timeout(folder), refuses_intruder(folder), ...
              reports_lost_host(folder)];
  failed = sum(! outcomes);
  printf("%d passed, %d failed\n", sum(outcomes), failed);
end

% Every column from the cluster against the call with its scalar setting,
% made here: the same bits, and both hosts used wherever there are two
% shares.
function outcomes = run_bit_cases(folder)
  randn("seed", 7); rand("seed", 7);
  Xs = sprandn(40, 300, 0.1);
  ys = 2 * (randn(300, 1) > 0) - 1;
  X8 = uint8(255 * rand(20, 200));
  y8 = int8(2 * (rand(200, 1) > 0.5) - 1);
  % name, X, y, lambda, eta, beta, T, options
  cases = {
    "sparse X, 5 settings in 3 + 2", Xs, ys, [1e-3 1e-2 0.1 1 10], 0.5, 0.9, 60, {}
    "uint8 X, int8 y, eta and beta vectors", X8, y8, 1e-2, ...
        [1e-6 3e-6 1e-5 3e-5], [0 0.5 0.9 0.99], 40, {}
    "one setting: one share on one host", Xs, ys, 0.01, 0.5, 0.9, 30, {}
    "'Threads', 1 on each host", Xs, ys, 1e-3, [0.1 0.2 0.4], 0.9, 50, {"Threads", 1}
    "diverging settings: Inf and NaN columns", Xs, ys, 0, [1 1e3 1e6], 0.999, 80, {}
    "a folder named with a quote, a space and a $", Xs, ys, 1e-3, [0.1 0.2], 0.9, 20, ...
        {"Folder", odd_folder(folder)}
  };
  outcomes = false(1, rows(cases) + 1);
  for c = 1:rows(cases)
    [name, X, y, lambda, eta, beta, T, options] = cases{c, :};
    try
      [H, hosts] = slurm_sweep(X, y, lambda, eta, beta, T, "Folder", folder, options{:});
      K = max([numel(lambda), numel(eta), numel(beta)]);
      serial = zeros(T + 1, K);
      for k = 1:K
        serial(:, k) = Kelvane([], X, y, at(lambda, k), at(eta, k), at(beta, k), T);
      end
      outcomes(c) = report(name, same_bits(H, serial) ...
                           && isequal(sort(hosts), unique(hosts)) ...
                           && numel(hosts) == min(K, 2), ...
                           sprintf("hosts %s", strjoin(hosts, " ")));
    catch err
      outcomes(c) = report(name, false, err.message);
    end
  end
  outcomes(end) = study_matches_serial(folder);
end

function odd = odd_folder(folder)
  odd = fullfile(folder, "it's a $HOME folder");
  mkdir(odd);
end

function value = at(setting, k)
  if isscalar(setting)
    value = setting;
  else
    value = setting(k);
  end
end

function same = same_bits(a, b)
  same = isequal(size(a), size(b)) ...
         && isequal(typecast(a(:), "uint64"), typecast(b(:), "uint64"));
end

% examples/sweep_cluster's grid (both finite and diverging runs), run one
% after another here.
function ok = study_matches_serial(folder)
  name = "sweep_cluster: 6-by-6 grid on both hosts";
  try
    sweep = sweep_cluster(folder, [], 6);
    differ = 0;
    nonFinite = 0;
    for k = 1:numel(sweep.histories)
      [i, j] = ind2sub(size(sweep.histories), k);
      serial = Kelvane([], sweep.X, sweep.y, sweep.lambda, sweep.etas(i), ...
                       sweep.betas(j), sweep.T);
      differ += ! same_bits(sweep.histories{i, j}, serial);
      nonFinite += ! all(isfinite(serial));
    end
    ok = report(name, differ == 0 && nonFinite > 0 && nonFinite < numel(sweep.histories) ...
                && numel(unique(sweep.hosts)) == 2, ...
                sprintf("%d differ, %d with Inf or NaN, hosts %s", differ, nonFinite, ...
                        strjoin(sweep.hosts, " ")));
  catch err
    ok = report(name, false, err.message);
  end
end

% A Kelvane error on a host comes back with its identifier and the host's
% name; slurm_sweep's own refusals come before anything is sent.
function outcomes = run_error_cases(folder)
  X = randn(5, 30);
  y = sign(randn(30, 1));
  % name, inputs, identifier, pattern the message must match
  cases = {
    "T not whole, on both hosts", {X, y, 0.1, [0.1 0.2], 0.9, 2.5}, ...
        "Kelvane:invalidIterationCount", "^host host[12]: "
    "X of class int64", {int64(X), y, 0.1, [0.1 0.2], 0.9, 5}, ...
        "Kelvane:invalidX", "^host host[12]: "
    "y shorter than X has columns", {X, y(1:10), 0.1, [0.1 0.2 0.3], 0.9, 5}, ...
        "Kelvane:yTooShort", "^host host[12]: "
    "settings of different lengths", {X, y, [0.1 0.2], [0.1 0.2 0.3], 0.9, 5}, ...
        "Kelvane:settingsLength", "same length"
    "no shared folder", {X, y, 0.1, 0.1, 0.9, 5, "Folder", ""}, ...
        "Kelvane:noSharedFolder", "every host"
    "unknown option", {X, y, 0.1, 0.1, 0.9, 5, "Hosts", 2}, ...
        "Kelvane:unknownOption", "'Hosts'"
    "no shares", {X, y, 0.1, 0.1, 0.9, 5, "Shares", 0}, ...
        "Kelvane:invalidShares", "whole number"
    "no settings", {X, y, 0.1, [], 0.9, 5}, "Kelvane:invalidEta", "ETA must not be empty"
  };
  outcomes = false(1, rows(cases));
  for c = 1:rows(cases)
    [name, inputs, identifier, pattern] = cases{c, :};
    if ! any(strcmp(inputs, "Folder"))
      inputs = [inputs, {"Folder", folder}];
    end
    outcomes(c) = raises(name, @() slurm_sweep(inputs{:}), identifier, pattern);
  end
end

function ok = raises(name, run, identifier, pattern)
  try
    run();
    ok = report(name, false, "no error");
  catch err
    ok = report(name, strcmp(err.identifier, identifier) ...
                      && ! isempty(regexp(err.message, pattern, "once")), ...
                sprintf("%s: %s", err.identifier, err.message));
  end
end

% A run that outlasts its timeout ends with an error, and its job leaves the
% queue rather than running on.
function ok = cancels_on_timeout(folder)
  X = randn(100, 2000);
  y = sign(randn(2000, 1));
  ok = raises("a run past its 'Timeout'", ...
              @() slurm_sweep(X, y, 1e-3, [0.1 0.2], 0.9, 1e6, "Folder", folder, ...
                              "Timeout", 3), ...
              "Kelvane:clusterTimeout", "was cancelled");
  queue = "";
  for attempt = 1:100                  % at most 10 s
    [~, queue] = system("squeue -h -o %i 2>&1");
    if isempty(strtrim(queue))
      break;
    end
    pause(0.1);
  end
  ok = report("and its job is cancelled", ok && isempty(strtrim(queue)), strtrim(queue)) && ok;
end

% A client whose munged has another key: the controller refuses its job,
% says so in its log, and runs nothing.
function ok = refuses_intruder(folder)
  name = "client without the cluster's munge key is refused";
  cluster = getenv("SLURM_CONF");
  logBefore = numel(fileread(getenv("KELVANE_CONTROLLER_LOG")));
  setenv("SLURM_CONF", getenv("KELVANE_INTRUDER_CONF"));
  unwind_protect
    ok = raises(name, @() slurm_sweep(randn(3, 10), ones(10, 1), 0.1, [0.1 0.2], 0.5, 5, ...
                                      "Folder", folder, "Shares", 2, "Timeout", 60), ...
                "Kelvane:clusterRefused", "did not take the job");
  unwind_protect_cleanup
    setenv("SLURM_CONF", cluster);
  end_unwind_protect
  controllerSaid = fileread(getenv("KELVANE_CONTROLLER_LOG"))(logBefore + 1:end);
  refusal = regexp(controllerSaid, "[^\n]*Munge decode failed[^\n]*", "match", "once");
  ok = report("the controller logs a bad credential", ok && ! isempty(refusal), ...
              strtrim(refusal)) && ok;
  [~, queue] = system("squeue -h -o %i 2>&1");
  ok = report("and runs nothing of it", ok && isempty(strtrim(queue)), strtrim(queue)) && ok;
end

% The last case: the test script takes share 2's host away (every process
% in its namespace killed) once that share of a run in folder/lost has
% started. The run must end with an error that names the host, not with a
% hole in H.
function ok = reports_lost_host(folder)
  name = "a host that goes away ends the run";
  lostFolder = fullfile(folder, "lost");
  mkdir(lostFolder);
  randn("seed", 3);
  X = randn(100, 2000);
  y = sign(randn(2000, 1));
  started = tic();
  ok = raises(name, @() slurm_sweep(X, y, 1e-3, [0.1 0.2], 0.9, 8000, ...
                                    "Folder", lostFolder, "Timeout", 120), ...
              "Kelvane:hostLost", "host host[12] went away while it ran settings 2 to 2");
  printf("  (the run ended %.1f s after it started)\n", toc(started));
end

function ok = report(name, ok, detail)
  if ok
    printf("ok: %s (%s)\n", name, detail);
  else
    printf("FAILED: %s: %s\n", name, detail);
  end
end
