function [H, hosts] = slurm_sweep(X, y, lambda, eta, beta, T, varargin)
%SLURM_SWEEP Kelvane's sweep of settings spread over the hosts of a Slurm cluster.
%   H = SLURM_SWEEP(X, Y, LAMBDA, ETA, BETA, T, 'Folder', DIR) returns
%   what Kelvane([], X, Y, LAMBDA, ETA, BETA, T) returns for a sweep of K
%   settings, the (T+1)-by-K matrix H, column k being the run with
%   (LAMBDA(k), ETA(k), BETA(k)) (a scalar serves every setting), bit for
%   bit; but the K settings are cut into one contiguous share per host, and
%   each host runs its share as one sweep call with 'Threads' set to the
%   CPUs Slurm gave it, reading X once per step for all its settings.
%   [H, HOSTS] = SLURM_SWEEP(...) also returns the host that ran each
%   share, a cell row.
%
%   The run is one Slurm job array, one task per share, each task on a host
%   of its own (--exclusive); this function waits for it, and Ctrl+C, an
%   error or the timeout cancel it. DIR must be a folder that every host
%   sees at the same path (the cluster's shared file system): X, Y and the
%   settings are written once into a new subfolder of it that only the
%   caller may enter (mode 0700), each host reads them once and writes its
%   columns of H back. Kelvane.mex and this file must be at the same paths
%   on the hosts as here (the default; see 'Module'), and the hosts run
%   Octave.
%
%   Before anything is sent, the inputs get the checks of a local Kelvane
%   call (the same identifiers: a local Kelvane call on a one-column slice
%   of X that stops before its first step), the options theirs, the
%   partition must have hosts up, and DIR room for X and H.
%
%   Options (name-value pairs):
%     'Folder'     the shared folder (required); each run works in a new
%                  subfolder of it, removed however the call ends
%     'Shares'     number of shares, a whole number from 1 to K and at most
%                  one per host up in the partition (default: the number of
%                  those hosts, from sinfo)
%     'Partition'  Slurm partition (default: the cluster's default one)
%     'Threads'    Kelvane's 'Threads' on every host (default: the CPUs
%                  Slurm gave the task on that host)
%     'Timeout'    seconds the whole job may take, waiting in the queue
%                  included (default 3600); then it is cancelled
%     'Module'     folder of Kelvane.mex on the hosts (default: the folder
%                  of the Kelvane in use here)
%     'Octave'     the Octave program the hosts run (default 'octave-cli')
%     'KeepFolder' true to keep the run's subfolder, with each share's log,
%                  however the call ends (default false); an error then
%                  gives its path
%
%   Errors reach the caller with the host's name and their identifier: a
%   Kelvane error on a host (say Kelvane:outOfMemory) is raised here with
%   that identifier and "host NAME: " before its message. A result file
%   that is not what its share wrote (changed, cut short, from another
%   share or run) is Kelvane:shareCorrupt; a host that goes away during its
%   share ends the run with Kelvane:hostLost; a share that never started
%   with Kelvane:shareNotRun; a job that outlasts 'Timeout' is cancelled
%   and ends with Kelvane:clusterTimeout; a controller that does not answer
%   for 30 s (or until 'Timeout') with Kelvane:controllerUnreachable; a job
%   Slurm refuses (for example from a client whose munge key is not the
%   cluster's) with Kelvane:clusterRefused. H is returned only when every
%   column came back and was checked. A run given up is marked so in its
%   folder before the folder goes: a share that starts or ends after that
%   writes nothing.
%
%   Example (from examples/sweep_cluster.m):
%     [iEta, iBeta] = ndgrid(1:16, 1:16);
%     H = slurm_sweep(X, y, 1e-3, etas(iEta(:)), betas(iBeta(:)), 300, ...
%                     'Folder', '/shared/scratch', 'Shares', 4);
  if nargin < 6
    error('Kelvane:inputCount', ['slurm_sweep takes six inputs, then options as ' ...
          'name-value pairs: slurm_sweep(X, y, lambda, eta, beta, T, ''Folder'', DIR)']);
  end
  options = parse_options(varargin);
  check_as_kelvane(X, y, lambda, eta, beta, T, options.Threads);
  K = max([numel(lambda), numel(eta), numel(beta)]);
  shares = choose_shares(options, K);
  [first, last] = share_bounds(K, shares);
  check_room(options.Folder, X, y, K, T);

  % Everything this call writes is its user's alone.
  oldMask = umask(077);
  restoreMask = onCleanup(@() umask(oldMask));
  run = make_run_folder(options.Folder);
  giveUp = onCleanup(@() give_up(run, options.KeepFolder));
  try
    threads = options.Threads;
    d = rows(X);
    runId = run.id;
    save_checked(fullfile(run.folder, 'job.mat'), ...
                 struct('X', X, 'y', y, 'lambda', lambda, 'eta', eta, 'beta', beta, ...
                        'T', T, 'threads', threads, 'first', first, 'last', last, ...
                        'K', K, 'runId', runId));
    write_text(fullfile(run.folder, 'live'), runId);
    [~, taskHosts] = run_job(run, shares, options);
    [H, hosts] = gather(run.folder, runId, first, last, K, T + 1, d, taskHosts);
  catch err
    note = give_up(run, options.KeepFolder);
    identifier = err.identifier;
    message = [err.message note];
    if ~strncmp(identifier, 'Kelvane:', 8)     % an error of Octave's here
      identifier = 'Kelvane:clusterError';
      message = strtrim(sprintf('slurm_sweep: %s %s', err.identifier, message));
    end
    error(struct('identifier', identifier, 'message', message, 'stack', err.stack));
  end
  give_up(run, options.KeepFolder);
end

function options = parse_options(pairs)
  options = struct('Folder', '', 'Shares', [], 'Partition', '', 'Threads', [], ...
                   'Timeout', 3600, 'Module', fileparts(which('Kelvane')), ...
                   'Octave', 'octave-cli', 'KeepFolder', false);
  if mod(numel(pairs), 2) ~= 0
    error('Kelvane:inputCount', 'slurm_sweep: options come as name-value pairs');
  end
  names = fieldnames(options);
  for k = 1:2:numel(pairs)
    match = strcmpi(names, pairs{k});
    if ~ischar(pairs{k}) || ~any(match)
      error('Kelvane:unknownOption', 'slurm_sweep: unknown option %s', ...
            disp_name(pairs{k}));
    end
    options.(names{match}) = pairs{k + 1};
  end
  if ~is_text(options.Folder) || isempty(options.Folder) || ~isfolder(options.Folder)
    error('Kelvane:noSharedFolder', ...
          'slurm_sweep: ''Folder'' must name a folder that every host sees');
  end
  options.Folder = make_absolute_filename(options.Folder);
  shares = options.Shares;
  if ~isempty(shares) && ~is_whole_from_1(shares)
    error('Kelvane:invalidShares', ...
          'slurm_sweep: ''Shares'' must be a whole number from 1 up');
  end
  timeout = options.Timeout;
  if ~(isnumeric(timeout) && isscalar(timeout) && isreal(timeout) && timeout > 0 ...
       && isfinite(timeout))
    error('Kelvane:invalidTimeout', ...
          'slurm_sweep: ''Timeout'' must be a positive, finite number of seconds');
  end
  options.Timeout = double(timeout);
  if ~is_text(options.Partition)
    error('Kelvane:invalidPartition', 'slurm_sweep: ''Partition'' must be a name');
  end
  if ~is_text(options.Module) || isempty(options.Module) ...
     || ~exist(fullfile(options.Module, ['Kelvane.' mexext()]), 'file')
    error('Kelvane:invalidModule', ...
          'slurm_sweep: ''Module'' must be the folder of Kelvane.%s', mexext());
  end
  if ~is_text(options.Octave) || isempty(options.Octave)
    error('Kelvane:invalidOctave', 'slurm_sweep: ''Octave'' must name a program');
  end
  keep = options.KeepFolder;
  if ~((islogical(keep) || isnumeric(keep)) && isscalar(keep) && (keep == 0 || keep == 1))
    error('Kelvane:invalidKeepFolder', 'slurm_sweep: ''KeepFolder'' must be true or false');
  end
  options.KeepFolder = logical(keep);
end

function yes = is_text(value)
  yes = ischar(value) && (isempty(value) || rows(value) == 1);
end

function yes = is_whole_from_1(value)
  yes = isnumeric(value) && isscalar(value) && isreal(value) && value >= 1 ...
        && isfinite(value) && value == fix(value);
end

function name = disp_name(value)
  if ischar(value)
    name = ['''' value ''''];
  else
    name = sprintf('of class %s', class(value));
  end
end

% The module's own checks, run here: first on the whole of X and y with
% nothing to compute (no output, T = 0), so that the class, complexity,
% shape and length of X and y are judged on all of them; then with the real
% settings, T and 'Threads' on the first column of X, stopped by an
% OutputFcn before its first step. The first error is the one a local call
% would raise, in the module's order of checks.
function check_as_kelvane(X, y, lambda, eta, beta, T, threads)
  Kelvane([], X, y, 0, 0, 0, 0);
  options = {'OutputFcn', @(info) true};
  if ~isempty(threads)
    options = [{'Threads', threads}, options];
  end
  n = min(columns(X), 1);
  h = Kelvane([], X(:, 1:n), y(1:n), lambda, eta, beta, T, options{:});
end

% The hosts up in the partition, checked against 'Shares' (default: one
% share on each of them).
function shares = choose_shares(options, K)
  up = hosts_up(options.Partition, min(30, options.Timeout));
  shares = options.Shares;
  if isempty(shares)
    shares = min(up, K);
  elseif shares > K
    error('Kelvane:invalidShares', ...
          'slurm_sweep: ''Shares'' is %d, more than the %d settings', shares, K);
  elseif shares > up
    error('Kelvane:invalidShares', ...
          ['slurm_sweep: ''Shares'' is %d, but the partition has %d hosts up ' ...
           '(one share per host)'], shares, up);
  end
end

% The number of hosts of the partition (the default one if none is named)
% that can take a task now, each counted once. A partition that does not
% exist, is not up, or has no host up is an error that gives the states.
function up = hosts_up(partition, patience)
  [status, output] = slurm_query('sinfo -h -N -o ''%N %t %P %a''', patience);
  if status ~= 0 && unreachable(output)
    error('Kelvane:controllerUnreachable', ...
          'slurm_sweep: sinfo could not reach the Slurm controller: %s', strtrim(output));
  elseif status ~= 0
    error('Kelvane:clusterRefused', ['slurm_sweep: the Slurm controller did not answer ' ...
          'sinfo (is munge''s key here the cluster''s?): %s'], strtrim(output));
  end
  fields = regexp(strtrim(output), '(\S+) (\S+) (\S+) (\S+)', 'tokens');
  fields = vertcat(fields{:});
  if isempty(fields)
    fields = cell(0, 4);
  end
  named = regexprep(fields(:, 3), '\*$', '');
  if isempty(partition)
    mine = ~cellfun(@isempty, regexp(fields(:, 3), '\*$', 'once'));
    if ~any(mine)
      mine = true(rows(fields), 1);
    end
    partition = strjoin(unique(named(mine))', ',');
  else
    mine = strcmp(named, partition);
    if ~any(mine)
      error('Kelvane:unknownPartition', ...
            'slurm_sweep: Slurm has no partition %s (it has %s)', partition, ...
            strjoin(unique(named)', ', '));
    end
  end
  available = unique(fields(mine, 4));
  if any(~strcmp(available, 'up'))
    error('Kelvane:partitionUnavailable', 'slurm_sweep: partition %s is %s', ...
          partition, strjoin(available', ', '));
  end
  nodes = fields(mine, 1);
  states = fields(mine, 2);
  usable = ~cellfun(@isempty, regexp(states, '^(idle|mix|mixed|alloc|allocated|comp|completing)$', 'once'));
  up = numel(unique(nodes(usable)));
  if up == 0
    said = strcat(nodes, {' '}, states);
    error('Kelvane:partitionUnavailable', ...
          'slurm_sweep: partition %s has no host up: %s', partition, ...
          strjoin(unique(said)', ', '));
  end
end

% Whether a Slurm command's words say that the controller did not answer
% (rather than refused).
function yes = unreachable(said)
  yes = ~isempty(regexpi(said, ['unable to contact|connection refused|timed out|' ...
                                'no answer within|could not establish|' ...
                                'Socket timed out'], 'once'));
end

% Share s takes settings first(s):last(s); shares differ by one setting at most.
function [first, last] = share_bounds(K, shares)
  edges = floor((0:shares) * K / shares);
  first = edges(1:end - 1) + 1;
  last = edges(2:end);
end

% A folder that cannot hold X, y and H (with room for the scripts and
% logs) is refused before anything is written.
function check_room(folder, X, y, K, T)
  [status, output] = system(sprintf('df -P -B1 %s 2>/dev/null', shell_word(folder)));
  free = str2double(regexp(output, '\n\S+\s+\d+\s+\d+\s+(\d+)', 'tokens', 'once'));
  if status ~= 0 || isempty(free) || isnan(free)
    return;                 % no df here: the writes are checked all the same
  end
  need = array_bytes(X) + array_bytes(y) + 8 * K * (double(T) + 1) + 2 ^ 18;
  if need > free
    error('Kelvane:folderFull', ...
          ['slurm_sweep: %s has %.0f bytes free, and the run needs about %.0f ' ...
           '(X, y and H); nothing was sent'], folder, free, need);
  end
end

function bytes = array_bytes(a)
  if issparse(a)
    bytes = 16 * nnz(a) + 8 * (columns(a) + 1);
  else
    info = whos('a');
    bytes = info.bytes;
  end
end

% A new folder, 0700 and its user's, named with a random id that the
% shares echo back in their results.
function run = make_run_folder(parent)
  run.id = random_id();
  run.folder = fullfile(parent, ['kelvane-sweep-' run.id(1:12)]);
  [ok, message] = mkdir(run.folder);
  [info, failed] = lstat(run.folder);
  if ~ok || failed || ~S_ISDIR(info.mode) || bitand(info.mode, 511) ~= 448 ...
     || info.uid ~= getuid()
    error('Kelvane:folderNotWritable', ...
          'slurm_sweep: cannot make a private folder in %s: %s', parent, message);
  end
end

function id = random_id()
  fid = fopen('/dev/urandom', 'r');
  bytes = [];
  if fid >= 0
    bytes = fread(fid, 16, 'uint8')';
    fclose(fid);
  end
  if numel(bytes) ~= 16
    bytes = floor(256 * rand(1, 16));
  end
  id = sprintf('%02x', bytes);
end

% Writes a struct's fields with save, then reads the last one back:
% Octave's save says nothing when the disk fills, and a cut file fails to
% load or lacks that field.
function save_checked(file, contents)
  fields = fieldnames(contents);
  try
    save('-binary', file, '-struct', 'contents');
    back = load(file, fields{end});
    ok = isequal(back.(fields{end}), contents.(fields{end}));
  catch
    ok = false;
  end
  if ~ok
    error('Kelvane:writeFailed', ...
          'slurm_sweep: could not write %s (is the folder full?); nothing was sent', file);
  end
end

function write_text(file, text)
  fid = fopen(file, 'w');
  if fid >= 0
    fputs(fid, text);
    fclose(fid);
  end
  [info, failed] = stat(file);
  if fid < 0 || failed || info.size ~= numel(text)
    error('Kelvane:writeFailed', ...
          'slurm_sweep: could not write %s (is the folder full?); nothing was sent', file);
  end
end

% The job array, submitted without --wait (whose polls of the job are 2 s,
% then 10 s apart) and watched here: done when every share has written its
% file or the job has left the queue. A controller that has not answered
% for 30 s (or until the timeout) ends the wait with its own error. Also
% returns the host Slurm gave each task, as far as it was seen.
function [job, taskHosts] = run_job(run, shares, options)
  job = submit(run, shares, options);
  taskHosts = repmat({''}, 1, shares);
  started = tic();
  failingSince = [];
  interval = 0.05;
  while ~all_shares_written(run.folder, shares)
    asked = toc(started);
    [state, said, running] = job_state(job);
    for k = 1:rows(running)
      taskHosts{str2double(running{k, 1})} = running{k, 2};
    end
    if strcmp(state, 'gone')
      return;               % gather names what is missing
    elseif strcmp(state, 'unknown')
      if isempty(failingSince)
        failingSince = asked;
      end
      if toc(started) - failingSince >= 30 || toc(started) > options.Timeout
        error('Kelvane:controllerUnreachable', ...
              ['slurm_sweep: the Slurm controller has not answered for %.0f s ' ...
               '(%s) about job %s; a share of it that starts or ends later finds ' ...
               'the run given up and writes nothing'], ...
              toc(started) - failingSince, said, job);
      end
    else
      failingSince = [];
    end
    if toc(started) > options.Timeout
      error('Kelvane:clusterTimeout', ...
            'slurm_sweep: job %s did not end within %g s', job, options.Timeout);
    end
    pause(interval);
    interval = min(2 * interval, 1);
  end
end

% Each task runs share.sh, which enters the run folder only while the run
% is live, notes its host's name there (so that a share that never came
% back is named by its host, whatever the share itself did) and runs
% share_start.m there; a share killed by Slurm leaves no workspace dump; the paths reach Octave as Octave
% strings in that file and the shell as quoted words, and never pass
% through Slurm's file name patterns (% and \ are Slurm's), so that any
% folder name works. Slurm's own output goes to /dev/null: a share writes
% its log itself, once it knows its run is live.
function job = submit(run, shares, options)
  write_text(fullfile(run.folder, 'share_start.m'), ...
             sprintf(['sigterm_dumps_octave_core(false);\nsighup_dumps_octave_core(false);\n' ...
                      'addpath(%s, %s);\nexit(slurm_sweep_share(pwd(), %s));\n'], ...
                     octave_string(options.Module), ...
                     octave_string(fileparts(mfilename('fullpath'))), ...
                     octave_string(run.id)));
  script = fullfile(run.folder, 'share.sh');
  write_text(script, sprintf(['#!/bin/sh\n' ...
                              'umask 077\n' ...
                              'cd %s 2>/dev/null && test -e live || exit 0\n' ...
                              'hostname >"share_$SLURM_ARRAY_TASK_ID.host" || exit 1\n' ...
                              'exec %s --no-gui --no-history --norc --quiet ' ...
                              'share_start.m >>"share_$SLURM_ARRAY_TASK_ID.log" 2>&1\n'], ...
                             shell_word(run.folder), shell_word(options.Octave)));
  sbatch = sprintf(['sbatch --parsable --array=1-%d --exclusive --nodes=1 ' ...
                    '--ntasks=1 --no-requeue --job-name=kelvane-sweep ' ...
                    '--chdir=/ --output=/dev/null --error=/dev/null'], shares);
  if ~isempty(options.Partition)
    sbatch = sprintf('%s --partition=%s', sbatch, shell_word(options.Partition));
  end
  [status, output] = slurm_query(sprintf('%s %s', sbatch, shell_word(script)), ...
                                 min(30, options.Timeout));
  job = regexp(output, '^(\d+)', 'tokens', 'once', 'lineanchors');
  if status ~= 0 || isempty(job)
    error('Kelvane:clusterRefused', 'slurm_sweep: Slurm did not take the job: %s', ...
          strtrim(output));
  end
  job = job{1};
  try
    write_text(fullfile(run.folder, 'job'), job);
  catch err
    slurm_query(sprintf('scancel %s', job), 5);     % give_up could not find it
    rethrow(err);
  end
end

% A Slurm command that may take at most `seconds`; its status and output.
function [status, output] = slurm_query(command, seconds)
  [status, output] = system(sprintf('timeout -k 2 %g %s 2>&1', max(seconds, 1), command));
  if status == 124 || status == 137
    output = sprintf('no answer within %g s. %s', max(seconds, 1), output);
  end
end

function quoted = octave_string(text)
  quoted = ['''' strrep(text, '''', '''''') ''''];
end

function quoted = shell_word(text)
  quoted = ['''' strrep(text, '''', '''\''''') ''''];
end

function written = all_shares_written(jobFolder, shares)
  written = true;
  for s = 1:shares
    if ~exist(fullfile(jobFolder, sprintf('share_%d.mat', s)), 'file')
      written = false;
      return;
    end
  end
end

% 'queued' while any task of the job is pending, running or ending,
% 'gone' once none is, 'unknown' when squeue could not say; and the
% running tasks with their hosts, a cell of rows {task, host}.
function [state, said, running] = job_state(job)
  [status, said] = slurm_query(sprintf('squeue -h -j %s -o ''%%K %%T %%N''', job), 10);
  said = strtrim(said);
  running = regexp(said, '^(\d+) \S+ (\S+)$', 'tokens', 'lineanchors');
  running = vertcat(running{:});
  if isempty(running)
    running = cell(0, 2);
  end
  if isempty(said) && status == 0 || ~isempty(strfind(said, 'Invalid job id'))
    state = 'gone';         % ended, or ended long ago (no record left)
  elseif status ~= 0
    state = 'unknown';
  else
    state = 'queued';
  end
end

% Ends a run however the call ends: the live marker goes first (so that no
% share starts or publishes from then on), then the job is cancelled and
% waited for (10 s at most), then the folder goes unless it is to be kept.
% Returns what the caller's message should add. Done once: the job's id
% file goes with the marker.
function note = give_up(run, keep)
  note = '';
  live = fullfile(run.folder, 'live');
  jobFile = fullfile(run.folder, 'job');
  if ~exist(run.folder, 'dir')
    return;
  end
  if exist(live, 'file')
    unlink(live);
  end
  if exist(jobFile, 'file')
    job = strtrim(fileread(jobFile));
    unlink(jobFile);
    [status, said] = slurm_query(sprintf('scancel %s', job), 5);
    gone = false;
    if status == 0
      for attempt = 1:20
        [state, said] = job_state(job);
        gone = strcmp(state, 'gone');
        if gone || strcmp(state, 'unknown')
          break;
        end
        pause(0.5);
      end
    end
    if gone
      note = sprintf('; job %s was cancelled', job);
    else
      note = sprintf('; job %s could not be cancelled (%s)', job, strtrim(said));
    end
  end
  if keep
    note = sprintf('%s; the run folder is kept: %s', note, run.folder);
    return;
  end
  remove_folder(run.folder);
end

% rmdir fails when a share is still writing into the folder: tried again
% for up to 5 s.
function remove_folder(folder)
  confirm = confirm_recursive_rmdir(false);
  restore = onCleanup(@() confirm_recursive_rmdir(confirm));
  for attempt = 1:50
    [~] = rmdir(folder, 's');
    if ~exist(folder, 'dir')
      return;
    end
    pause(0.1);
  end
  warning('Kelvane:folderLeft', 'slurm_sweep: could not remove the run folder %s', folder);
end

% H from the shares' files, each checked: it must be the result of this
% run's share s, for its settings, with every bit as its host wrote it.
% Or the first share's error: a Kelvane error on its host, or a share
% whose host went away or that never ran.
function [H, hosts] = gather(jobFolder, runId, first, last, K, T1, d, taskHosts)
  columns = cell(1, numel(first));
  hosts = cell(1, numel(first));
  for s = 1:numel(first)
    part = fullfile(jobFolder, sprintf('share_%d.mat', s));
    if ~exist(part, 'file')
      share_missing(jobFolder, s, first(s), last(s));
    end
    expected = struct('runId', runId, 'share', s, 'first', first(s), 'last', last(s), ...
                      'K', K, 'rows', T1, 'd', d);
    result = checked_result(part, expected, started_host(jobFolder, s, taskHosts{s}));
    if ~isempty(result.identifier)
      error(result.identifier, 'host %s: %s', result.host, result.message);
    end
    columns{s} = result.H;
    hosts{s} = result.host;
  end
  H = [columns{:}];
end

function result = checked_result(file, expected, host)
  where = sprintf('slurm_sweep: share %d (settings %d to %d, host %s)', ...
                  expected.share, expected.first, expected.last, host);
  try
    result = load(file);
  catch err
    corrupt('%s: its result file cannot be read (cut short?): %s', where, err.message);
  end
  fields = {'runId', 'share', 'first', 'last', 'K', 'rows', 'd', 'host', ...
            'identifier', 'message', 'H', 'checksum'};
  if ~isstruct(result) || ~all(isfield(result, fields))
    corrupt('%s: its result file lacks fields', where);
  end
  % A host's error carries no settings when it could not read the job.
  names = fieldnames(expected);
  if ~isempty(result.identifier) && ischar(result.identifier)
    names = {'runId'; 'share'};
  end
  for k = 1:numel(names)
    if ~isequal(result.(names{k}), expected.(names{k}))
      corrupt('%s: its result file says %s = %s where this run has %s', where, ...
              names{k}, disp_value(result.(names{k})), disp_value(expected.(names{k})));
    end
  end
  if ~ischar(result.host) || ~ischar(result.identifier) || ~ischar(result.message) ...
     || ~ischar(result.checksum)
    corrupt('%s: its result file has fields of the wrong class', where);
  end
  wanted = [expected.rows, expected.last - expected.first + 1];
  if isempty(result.identifier) && ~(isa(result.H, 'double') && isreal(result.H) ...
                                     && isequal(size(result.H), wanted))
    corrupt('%s: H is %s %s where its settings need %d-by-%d', where, ...
            strjoin(strsplit(num2str(size(result.H)), ' '), '-by-'), class(result.H), ...
            wanted(1), wanted(2));
  end
  if ~strcmp(result.checksum, slurm_sweep_checksum(result))
    corrupt('%s: its checksum does not match what it holds', where);
  end
end

function corrupt(varargin)
  error('Kelvane:shareCorrupt', [varargin{1} '; H is not returned'], varargin{2:end});
end

function text = disp_value(value)
  if ischar(value)
    text = ['''' value ''''];
  elseif isnumeric(value) && isscalar(value)
    text = num2str(value);
  else
    text = sprintf('a %s %s', strjoin(strsplit(num2str(size(value)), ' '), 'x'), class(value));
  end
end

% The host a share said it started on, else the one Slurm was seen to give
% it, else 'unknown'.
function host = started_host(jobFolder, s, given)
  host = 'unknown';
  if nargin > 2 && ~isempty(given)
    host = given;
  end
  started = fullfile(jobFolder, sprintf('share_%d.host', s));
  if exist(started, 'file')
    host = strtrim(fileread(started));
  end
end

function share_missing(jobFolder, s, first, last)
  started = fullfile(jobFolder, sprintf('share_%d.host', s));
  if exist(started, 'file')
    host = started_host(jobFolder, s);
    error('Kelvane:hostLost', ...
          ['slurm_sweep: host %s went away while it ran settings %d to %d (or ' ...
           'could not write its result); H is incomplete'], host, first, last);
  end
  log = fullfile(jobFolder, sprintf('share_%d.log', s));
  said = '';
  if exist(log, 'file')
    said = strtrim(fileread(log));
  end
  error('Kelvane:shareNotRun', ...
        ['slurm_sweep: settings %d to %d came back from no host (the task never ' ...
         'started, or its host went away before it did); H is incomplete. %s'], ...
        first, last, said);
end
