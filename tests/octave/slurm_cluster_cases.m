function failed = slurm_cluster_cases()
% SLURM_CLUSTER_CASES  slurm_sweep and sweep_cluster on the two-host cluster
%   that slurm_cluster_test.sh starts (the client runs on the controller's
%   host, SLURM_CONF naming the cluster). From the environment:
%   KELVANE_CLUSTER_FOLDER the shared folder, KELVANE_FULL_FOLDER a small
%   file system in it, KELVANE_SHARE_WRAPPER a stand-in for octave-cli on
%   the hosts that does a fault to the run folder first
%   (slurm_share_wrapper.sh), KELVANE_INTRUDER_CONF a slurm.conf whose
%   munged has another key, KELVANE_CONTROLLER_LOG the controller's log.
%   The test script stops the controller (SIGTERM) once share 1 of a run in
%   FOLDER/ctlkill has started, and starts it again when
%   FOLDER/restart-controller appears; it
%   takes away the host of share 2 of the run in FOLDER/lost once that share
%   has started. After each case, nothing may be left: no job in the queue,
%   no share running on a host, no run folder.
%   Prints "N passed, N failed" and returns the number failed.
  folder = getenv('KELVANE_CLUSTER_FOLDER');
  outcomes = [run_bit_cases(folder), run_error_cases(folder), ...
              refuses_before_sending(folder), refuses_full_folder(), ...
              rejects_tampered_shares(folder), keeps_run_private(folder), ...
              cancels_on_timeout(folder), late_share_writes_nothing(folder), ...
              refuses_intruder(folder), survives_lost_controller(folder), ...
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
        {"Folder", odd_folder(folder, "it's a $HOME folder")}
    "a folder named with %, \\ and %a (Slurm's patterns)", Xs, ys, 1e-3, [0.1 0.2], ...
        0.9, 20, {"Folder", odd_folder(folder, "100% \\ %a %j done")}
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
      runFolder = folder;
      if ! isempty(options) && strcmp(options{1}, "Folder")
        runFolder = options{2};
      end
      outcomes(c) = report(name, same_bits(H, serial) ...
                           && isequal(sort(hosts), unique(hosts)) ...
                           && numel(hosts) == min(K, 2) && nothing_left(runFolder), ...
                           sprintf("hosts %s", strjoin(hosts, " ")));
    catch err
      outcomes(c) = report(name, false, err.message);
    end
  end
  outcomes(end) = study_matches_serial(folder);
end

function odd = odd_folder(folder, name)
  odd = fullfile(folder, name);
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
                && numel(unique(sweep.hosts)) == 2 && nothing_left(folder), ...
                sprintf("%d differ, %d with Inf or NaN, hosts %s", differ, nonFinite, ...
                        strjoin(sweep.hosts, " ")));
  catch err
    ok = report(name, false, err.message);
  end
end

% An error of Octave's on a host (the job's file gone before the share
% reads it) comes back as Kelvane:hostError with the host's name.
function outcomes = run_error_cases(folder)
  X = randn(5, 30);
  y = sign(randn(30, 1));
  wrapper = getenv("KELVANE_SHARE_WRAPPER");
  setenv("KELVANE_SHARE_FAULT", "nojob");
  unwind_protect
    outcomes = raises("a share that cannot read its job", ...
                      @() slurm_sweep(X, y, 0.1, [0.1 0.2], 0.9, 5, "Folder", folder, ...
                                      "Octave", wrapper), ...
                      "Kelvane:hostError", "^host host[12]: .*job\\.mat", folder);
  unwind_protect_cleanup
    setenv("KELVANE_SHARE_FAULT", "");
  end_unwind_protect
end

% Bad inputs and options are refused here, before anything is sent: the
% module's own checks give the identifier and message of a local call;
% slurm_sweep's options and the partition theirs. Nothing is submitted and
% no folder is made.
function outcomes = refuses_before_sending(folder)
  X = randn(5, 30);
  y = sign(randn(30, 1));
  Xc = complex(X);
  Xc(end, end) = 1i;              % complex in its last column only
  % name, inputs (Folder added), identifier, pattern; a Kelvane input
  % error must match the local call's identifier and message too
  cases = {
    "X complex in its last column", {Xc, y, 0.1, [0.1 0.2], 0.9, 5}, "Kelvane:invalidX", ""
    "X a cell", {num2cell(X), y, 0.1, [0.1 0.2], 0.9, 5}, "Kelvane:invalidX", ""
    "X 3-D", {cat(3, X, X), y, 0.1, [0.1 0.2], 0.9, 5}, "Kelvane:invalidX", ""
    "X of class int64", {int64(X), y, 0.1, [0.1 0.2], 0.9, 5}, "Kelvane:invalidX", ""
    "y shorter than X has columns", {X, y(1:10), 0.1, [0.1 0.2 0.3], 0.9, 5}, ...
        "Kelvane:yTooShort", ""
    "settings of different lengths", {X, y, [0.1 0.2], [0.1 0.2 0.3], 0.9, 5}, ...
        "Kelvane:settingsLength", ""
    "no settings", {X, y, 0.1, [], 0.9, 5}, "Kelvane:invalidEta", ""
    "T = -1", {X, y, 0.1, [0.1 0.2], 0.9, -1}, "Kelvane:invalidIterationCount", ""
    "T not whole", {X, y, 0.1, [0.1 0.2], 0.9, 2.5}, "Kelvane:invalidIterationCount", ""
    "'Threads', 0", {X, y, 0.1, [0.1 0.2], 0.9, 5, "Threads", 0}, ...
        "Kelvane:invalidThreads", ""
    "five inputs", {X, y, 0.1, 0.1, 0.9}, "Kelvane:inputCount", "six inputs"
    "no shared folder", {X, y, 0.1, 0.1, 0.9, 5, "Folder", ""}, ...
        "Kelvane:noSharedFolder", "every host"
    "unknown option", {X, y, 0.1, 0.1, 0.9, 5, "Hosts", 2}, ...
        "Kelvane:unknownOption", "'Hosts'"
    "'Shares', 0", {X, y, 0.1, 0.1, 0.9, 5, "Shares", 0}, ...
        "Kelvane:invalidShares", "whole number"
    "'Shares', Inf", {X, y, 0.1, 0.1, 0.9, 5, "Shares", Inf}, ...
        "Kelvane:invalidShares", "whole number"
    "'Shares' beyond K", {X, y, 0.1, [0.1 0.2], 0.9, 5, "Shares", 3}, ...
        "Kelvane:invalidShares", "more than the 2 settings"
    "'Shares' beyond the hosts up", {X, y, 0.1, 0.1:0.1:0.6, 0.9, 5, "Shares", 5}, ...
        "Kelvane:invalidShares", "2 hosts up"
    "'Timeout', 'abc'", {X, y, 0.1, 0.1, 0.9, 5, "Timeout", "abc"}, ...
        "Kelvane:invalidTimeout", "positive, finite"
    "'Timeout', -1", {X, y, 0.1, 0.1, 0.9, 5, "Timeout", -1}, ...
        "Kelvane:invalidTimeout", "positive, finite"
    "'Timeout', Inf", {X, y, 0.1, 0.1, 0.9, 5, "Timeout", Inf}, ...
        "Kelvane:invalidTimeout", "positive, finite"
    "'KeepFolder', 'yes'", {X, y, 0.1, 0.1, 0.9, 5, "KeepFolder", "yes"}, ...
        "Kelvane:invalidKeepFolder", "true or false"
    "'Module' with no Kelvane", {X, y, 0.1, 0.1, 0.9, 5, "Module", folder}, ...
        "Kelvane:invalidModule", "folder of Kelvane"
    "a folder the caller cannot write", {X, y, 0.1, 0.1, 0.9, 5, "Folder", "/"}, ...
        "Kelvane:folderNotWritable", "cannot make a private folder in /"
    "a partition Slurm does not have", {X, y, 0.1, 0.1, 0.9, 5, "Partition", "nosuch"}, ...
        "Kelvane:unknownPartition", "no partition nosuch \\(it has "
    "a partition that is down", {X, y, 0.1, 0.1, 0.9, 5, "Partition", "closed"}, ...
        "Kelvane:partitionUnavailable", "partition closed is down"
    "a partition whose one host is down", {X, y, 0.1, 0.1, 0.9, 5, "Partition", "ghost"}, ...
        "Kelvane:partitionUnavailable", "no host up: host3 \\S+"
  };
  outcomes = false(1, rows(cases));
  for c = 1:rows(cases)
    [name, inputs, identifier, pattern] = cases{c, :};
    if numel(inputs) >= 6 && ! any(strcmp(inputs(7:2:end), "Folder"))
      inputs = [inputs, {"Folder", folder}];
    end
    if strncmp(identifier, "Kelvane:", 8) && isempty(pattern)
      pattern = ["^" regexptranslate("escape", local_message(inputs)) "$"];
    end
    started = tic();
    ok = raises(name, @() slurm_sweep(inputs{:}), identifier, pattern, folder);
    seconds = toc(started);
    outcomes(c) = ok && report(sprintf("  and refused in %.2f s", seconds), seconds < 5, "");
  end
end

% The message of the same call made to Kelvane here (its options but
% 'Folder').
function message = local_message(inputs)
  message = "no error";
  options = inputs(7:end);
  keep = ! strcmp(options(1:2:end), "Folder");
  options = reshape(options, 2, []);
  options = options(:, keep);
  try
    Kelvane([], inputs{1:6}, options{:});
  catch err
    message = err.message;
  end
end

% A folder that cannot hold X, or H, is refused before anything is sent.
function outcomes = refuses_full_folder()
  full = getenv("KELVANE_FULL_FOLDER");
  % name, X, T
  cases = {
    "a folder smaller than X", randn(300, 1000), 5
    "a folder smaller than H", randn(5, 30), 1e6
  };
  outcomes = false(1, rows(cases));
  for c = 1:rows(cases)
    [name, X, T] = cases{c, :};
    outcomes(c) = raises(name, @() slurm_sweep(X, sign(X(1, :))', 0.1, [0.1 0.2], 0.9, ...
                                               T, "Folder", full), ...
                         "Kelvane:folderFull", "bytes free, and the run needs about", full);
  end
end

% A result file changed after its share wrote it is refused, naming the
% share and its host; H is never returned short or with other bits.
function outcomes = rejects_tampered_shares(folder)
  X = randn(10, 100);
  y = sign(randn(100, 1));
  wrapper = getenv("KELVANE_SHARE_WRAPPER");
  % fault, pattern
  cases = {
    "swapped", "share 2 \\(settings 3 to 4, host host[12]\\): its result file says share = 1 where"
    "bits", "share 1 \\(settings 1 to 2, host host[12]\\): its checksum does not match"
    "short", "share 1 \\(settings 1 to 2, host host[12]\\): H is 201-by-1 double where"
    "truncated", "share 1 \\(settings 1 to 2, host host[12]\\): its result file cannot be read"
  };
  outcomes = false(1, rows(cases));
  for c = 1:rows(cases)
    [fault, pattern] = cases{c, :};
    setenv("KELVANE_SHARE_FAULT", fault);
    unwind_protect
      outcomes(c) = raises(sprintf("a share's result file %s", fault), ...
                           @() slurm_sweep(X, y, 0.1, [0.1 0.2 0.3 0.4], 0.9, 200, ...
                                           "Folder", folder, "Octave", wrapper), ...
                           "Kelvane:shareCorrupt", pattern, folder);
    unwind_protect_cleanup
      setenv("KELVANE_SHARE_FAULT", "");
    end_unwind_protect
  end
end

% While the job runs (noted by each share as it starts) and in the folder
% kept afterwards, the run folder is 0700 and every file in it 0600.
function ok = keeps_run_private(folder)
  name = "the run folder is 0700 and its files 0600";
  private = fullfile(folder, "modes");
  mkdir(private);
  setenv("KELVANE_SHARE_FAULT", "modes");
  detail = "";
  ok = false;
  unwind_protect
    slurm_sweep(randn(5, 30), sign(randn(30, 1)), 0.1, [0.1 0.2], 0.9, 5, ...
                "Folder", private, "Octave", getenv("KELVANE_SHARE_WRAPPER"), ...
                "KeepFolder", true);
    runs = dir(fullfile(private, "kelvane-sweep-*"));
    whileRunning = [fileread(fullfile(getenv("HOME"), "modes_1.txt")), ...
                    fileread(fullfile(getenv("HOME"), "modes_2.txt"))];
    modes = regexp(whileRunning, "(\\d+) (\\S+)", "tokens");
    modes = vertcat(modes{:});
    running = all(strcmp(modes(strcmp(modes(:, 2), "."), 1), "700")) ...
              && all(strcmp(modes(! strcmp(modes(:, 2), "."), 1), "600"));
    kept = fullfile(private, runs(1).name);
    files = dir(kept);
    files = files(! ismember({files.name}, {".", ".."}));
    after = arrayfun(@(f) bitand(stat(fullfile(kept, f.name)).mode, 511), files);
    ok = numel(runs) == 1 && running && rows(modes) >= 8 ...
         && bitand(stat(kept).mode, 511) == 448 && all(after == 384) ...
         && any(strcmp({files.name}, "share_2.mat"));
    detail = sprintf("while running: %s; kept: %s", strjoin(strcat(modes(:, 1), {' '}, modes(:, 2))', ", "), ...
                     strjoin(arrayfun(@(f, m) sprintf("%s %o", f.name, m), files, after, ...
                                      "UniformOutput", false)', ", "));
    confirm_recursive_rmdir(false);
    rmdir(kept, "s");
  unwind_protect_cleanup
    setenv("KELVANE_SHARE_FAULT", "");
  end_unwind_protect
  ok = report(name, ok && nothing_left(private), detail);
end

% A run that outlasts its timeout ends with an error, and its job leaves the
% queue rather than running on.
function ok = cancels_on_timeout(folder)
  X = randn(100, 2000);
  y = sign(randn(2000, 1));
  ok = raises("a run past its 'Timeout' is cancelled", ...
              @() slurm_sweep(X, y, 1e-3, [0.1 0.2], 0.9, 1e6, "Folder", folder, ...
                              "Timeout", 3), ...
              "Kelvane:clusterTimeout", "within 3 s; job \\d+ was cancelled", folder);
end

% A share that starts after the call gave up writes nothing: share 2 waits
% behind another job on the one host free of share 1 (which runs long) until
% the timeout; the kept folder's share.sh is then run again as Slurm would
% run a task it had saved.
function ok = late_share_writes_nothing(folder)
  name = "a share started after the call gave up writes nothing";
  late = fullfile(folder, "late");
  mkdir(late);
  blocker = hold_hosts("host2");
  kept = "";
  unwind_protect
    try
      slurm_sweep(randn(100, 2000), sign(randn(2000, 1)), 1e-3, [0.1 0.2], 0.9, 1e6, ...
                  "Folder", late, "Shares", 2, "Timeout", 6, "KeepFolder", true);
      message = "no error";
    catch err
      message = err.message;
    end
    kept = regexp(message, "the run folder is kept: (.*)$", "tokens", "once");
    ok = report("share 2 waits behind another job: Kelvane:clusterTimeout", ! isempty(kept), ...
                message);
    system(sprintf("scancel %s", blocker));
    if ok
      kept = kept{1};
      before = listing(kept);
      started = tic();
      [~, job] = system(sprintf("sbatch --parsable --array=2 --chdir=/ --output=/dev/null %s", ...
                                shell_word(fullfile(kept, "share.sh"))));
      ran = wait_until(@() queue_empty(), 30);
      after = listing(kept);
      ok = report(name, ran && isequal(before, after) && ! any(strcmp(after, "share_2.log")), ...
                  sprintf("task ended in %.1f s; files before: %s; after: %s", toc(started), ...
                          strjoin(before, " "), strjoin(after, " ")));
    end
  unwind_protect_cleanup
    system(sprintf("scancel %s 2>/dev/null", blocker));
    if ! isempty(kept) && ischar(kept) && exist(kept, "dir")
      confirm_recursive_rmdir(false);
      rmdir(kept, "s");
    end
  end_unwind_protect
  ok = ok && report("  and nothing is left", nothing_left(late), "");
end

function names = listing(folder)
  files = dir(folder);
  files = files(! ismember({files.name}, {".", ".."}));
  names = sort(arrayfun(@(f) sprintf("%s:%d", f.name, f.bytes), files, ...
                        "UniformOutput", false))';
end

% A job that holds the named hosts (comma-separated) until cancelled.
function job = hold_hosts(hosts)
  count = numel(strsplit(hosts, ","));
  [~, job] = system(sprintf(["sbatch --parsable --nodes=%d --exclusive -w %s --chdir=/ " ...
                             "--output=/dev/null --job-name=blocker --wrap 'sleep 300'"], ...
                            count, hosts));
  job = strtrim(job);
  wait_until(@() strcmp(strtrim(nth_output(2, @system, ...
                                           sprintf("squeue -h -j %s -o %%T", job))), "RUNNING"), 30);
end

function value = nth_output(n, f, varargin)
  outputs = cell(1, n);
  [outputs{:}] = f(varargin{:});
  value = outputs{n};
end

% The controller stopped while share 1 runs and share 2 waits behind another
% job: the call says so after its 'Timeout' of failed queries and claims no
% cancellation. Share 1 (which the harness holds stopped until the call
% has given up, so that it cannot end first on a fast machine) runs on to
% its end (its host still has it) and finds the run given up before it
% publishes; once the controller is back
% with its saved job, share 2 starts and finds it given up before it
% writes anything. The kept folder shows neither wrote, and no host is
% drained.
function ok = survives_lost_controller(folder)
  lost = fullfile(folder, "ctlkill");
  mkdir(lost);
  blocker = hold_hosts("host2");
  started = tic();
  kept = "";
  try
    slurm_sweep(randn(100, 2000), sign(randn(2000, 1)), 1e-3, [0.1 0.2], 0.9, 150000, ...
                "Folder", lost, "Timeout", 8, "Threads", 1, "KeepFolder", true);
    message = "no error";
    identifier = "";
  catch err
    message = err.message;
    identifier = err.identifier;
  end
  seconds = toc(started);
  kept = regexp(message, "the run folder is kept: (.*)$", "tokens", "once");
  ok = report("the controller stopped while share 1 runs and share 2 waits", ...
              strcmp(identifier, "Kelvane:controllerUnreachable") && ! isempty(kept) ...
              && ! isempty(regexp(message, ["controller has not answered for \\d+ s .* " ...
                                            "about job \\d+; .*writes nothing"], "once")), ...
              sprintf("%s: %s [%.1f s]", identifier, message, seconds));
  if ! ok
    kept = {""};
  end
  kept = kept{1};
  shareEnded = wait_until(@() isempty(share_processes()), 120);
  afterShare1 = listing(kept);
  fclose(fopen(fullfile(folder, "restart-controller"), "w"));
  back = wait_until(@() system("sinfo -h >/dev/null 2>&1") == 0, 60);
  back = back && wait_until(@() system(sprintf("scancel %s 2>/dev/null", blocker)) == 0, 30);
  emptied = back && wait_until(@() queue_empty(), 60);
  idle = emptied && wait_until(@() strcmp(strtrim(nth_output(2, @system, ...
                                      "sinfo -h -p kelvane -o %t")), "idle"), 30);
  [~, states] = system("sinfo -h -N -p kelvane -o '%N %t'");
  afterShare2 = listing(kept);
  % That share 2 did start once the controller was back: its log says so.
  job = regexp(message, "about job (\\d+)", "tokens", "once");
  controllerSaid = fileread(getenv("KELVANE_CONTROLLER_LOG"));
  share2Ran = ! isempty(job) && ! isempty(strfind(controllerSaid, ...
                                                  sprintf("Allocate JobId=%s_2(", job{1})));
  written = afterShare2(! cellfun(@isempty, regexp(afterShare2, "^share_(1\\.mat|2)", "once")));
  ok = report("  share 1 ends and share 2 starts after the call gave up; neither writes", ...
              ok && shareEnded && back && emptied && idle && share2Ran && isempty(written) ...
              && isequal(afterShare1, afterShare2), ...
              sprintf("share 1 ended %.1f s after the call; files: %s; hosts: %s", ...
                      toc(started) - seconds, strjoin(afterShare2, " "), ...
                      strjoin(strsplit(strtrim(states), "\n"), ", "))) && ok;
  if ! isempty(kept) && exist(kept, "dir")
    confirm_recursive_rmdir(false);
    rmdir(kept, "s");
  end
  ok = ok && report("  and nothing is left", nothing_left(lost), "");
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
                                      "Folder", folder, "Timeout", 60), ...
                "Kelvane:clusterRefused", "munge's key", "");
  unwind_protect_cleanup
    setenv("SLURM_CONF", cluster);
  end_unwind_protect
  ok = nothing_left(folder) && ok;
  controllerSaid = fileread(getenv("KELVANE_CONTROLLER_LOG"))(logBefore + 1:end);
  refusal = regexp(controllerSaid, "[^\n]*Munge decode failed[^\n]*", "match", "once");
  ok = report("the controller logs a bad credential", ok && ! isempty(refusal), ...
              strtrim(refusal)) && ok;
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
              "Kelvane:hostLost", "host host[12] went away while it ran settings 2 to 2", ...
              lostFolder);
  printf("  (the run ended %.1f s after it started)\n", toc(started));
end

% Runs `run`, which must raise `identifier` (a regular expression) with a
% message matching `pattern`, and leave nothing behind in `folder` (no run
% folder; and no job or share, wherever the folder is).
function ok = raises(name, run, identifier, pattern, folder)
  started = tic();
  try
    run();
    ok = report(name, false, "no error");
  catch err
    ok = report(name, ! isempty(regexp(err.identifier, ["^" identifier "$"], "once")) ...
                      && ! isempty(regexp(err.message, pattern, "once")), ...
                sprintf("%s: %s [%.1f s]", err.identifier, err.message, toc(started)));
  end
  if ! isempty(folder)
    ok = nothing_left(folder) && ok;
  end
end

% No run folder in `folder`, no job in the queue, no share on a host. A
% share that Slurm has signalled may take a moment to end once its job has
% left the queue (proctrack/linuxproc): 10 s at most.
function ok = nothing_left(folder)
  runs = dir(fullfile(folder, "kelvane-sweep-*"));
  queued = ! queue_empty();
  wait_until(@() isempty(share_processes()), 10);
  shares = share_processes();
  ok = isempty(runs) && ! queued && isempty(shares);
  if ! ok
    [~, queue] = system("squeue -h -o '%i %T %j' 2>&1");
    printf("  LEFT: %d run folders in %s, queue: %s, shares running: %s\n", numel(runs), ...
           folder, strtrim(queue), strtrim(shares));
  end
end

% The shares running in this test's folder (other clusters may run on this
% machine too): pid and folder of each.
function shares = share_processes()
  folder = getenv("KELVANE_CLUSTER_FOLDER");
  [~, pids] = system("pgrep -f '[s]hare_start[.]m'");
  shares = "";
  for pid = str2double(strsplit(strtrim(pids)))
    [status, cwd] = system(sprintf("readlink /proc/%d/cwd 2>/dev/null", pid));
    if ! isnan(pid) && status == 0 && strncmp(cwd, folder, numel(folder))
      shares = [shares sprintf("%d in %s; ", pid, strtrim(cwd))];
    end
  end
end

% The queue is empty once the job's tasks have ended (give it 10 s).
function empty = queue_empty()
  empty = false;
  for attempt = 1:100
    [status, queue] = system("squeue -h -o %i 2>&1");
    if status == 0 && isempty(strtrim(queue))
      empty = true;
      return;
    end
    pause(0.1);
  end
end

function done = wait_until(condition, seconds)
  started = tic();
  done = false;
  while toc(started) < seconds
    if condition()
      done = true;
      return;
    end
    pause(0.2);
  end
end

function quoted = shell_word(text)
  quoted = ["'" strrep(text, "'", "'\\''") "'"];
end

function ok = report(name, ok, detail)
  if ok
    printf("ok: %s (%s)\n", name, detail);
  else
    printf("FAILED: %s: %s\n", name, detail);
  end
end
