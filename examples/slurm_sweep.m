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
%   settings are written there once, each host reads them once and writes
%   its columns of H back. Kelvane.mex and this file must be at the same
%   paths on the hosts as here (the default; see 'Module'), and the hosts
%   run Octave.
%
%   Options (name-value pairs):
%     'Folder'     the shared folder (required); each run works in a new
%                  subfolder of it, removed when the run succeeds and kept,
%                  with each share's log, when it fails
%     'Shares'     number of shares, at most one per host and at most K
%                  (default: the number of hosts in the partition, from
%                  sinfo)
%     'Partition'  Slurm partition (default: the cluster's default one)
%     'Threads'    Kelvane's 'Threads' on every host (default: the CPUs
%                  Slurm gave the task on that host)
%     'Timeout'    seconds the whole job may take, waiting in the queue
%                  included (default 3600); then it is cancelled
%     'Module'     folder of Kelvane.mex on the hosts (default: the folder
%                  of the Kelvane in use here)
%     'Octave'     the Octave program the hosts run (default 'octave-cli')
%
%   Errors reach the caller with the host's name and their identifier: a
%   Kelvane error on a host (say Kelvane:invalidIterationCount) is raised
%   here with that identifier and "host NAME: " before its message. A host
%   that goes away during its share ends the run with Kelvane:hostLost;
%   a share that never started (a task cancelled, or its host lost first)
%   with Kelvane:shareNotRun; a job that outlasts 'Timeout' is cancelled
%   and ends with Kelvane:clusterTimeout; a job Slurm refuses (for example
%   from a client whose munge key is not the cluster's) with
%   Kelvane:clusterRefused. H is returned only when every column came back.
%
%   Example (from examples/sweep_cluster.m):
%     [iEta, iBeta] = ndgrid(1:16, 1:16);
%     H = slurm_sweep(X, y, 1e-3, etas(iEta(:)), betas(iBeta(:)), 300, ...
%                     'Folder', '/shared/scratch', 'Shares', 4);
  options = parse_options(varargin);
  K = settings_count(lambda, eta, beta);
  shares = options.Shares;
  if isempty(shares)
    shares = partition_hosts(options.Partition);
  end
  shares = min(shares, K);
  [first, last] = share_bounds(K, shares);

  jobFolder = tempname(options.Folder, 'kelvane-sweep-');
  mkdir(jobFolder);
  threads = options.Threads;
  % Octave's own binary format: uncompressed (MAT v7 compresses, which for
  % a large X costs more than the run) and exact.
  save('-binary', fullfile(jobFolder, 'job.mat'), 'X', 'y', 'lambda', 'eta', 'beta', ...
       'T', 'threads', 'first', 'last');
  cancelJob = run_job(jobFolder, shares, options);
  [H, hosts] = gather(jobFolder, first, last);
  clear cancelJob;
  confirm = confirm_recursive_rmdir(false);
  rmdir(jobFolder, 's');
  confirm_recursive_rmdir(confirm);
end

function options = parse_options(pairs)
  options = struct('Folder', '', 'Shares', [], 'Partition', '', 'Threads', [], ...
                   'Timeout', 3600, 'Module', fileparts(which('Kelvane')), ...
                   'Octave', 'octave-cli');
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
  if isempty(options.Folder) || ~ischar(options.Folder) || ~isfolder(options.Folder)
    error('Kelvane:noSharedFolder', ...
          'slurm_sweep: ''Folder'' must name a folder that every host sees');
  end
  options.Folder = make_absolute_filename(options.Folder);
  shares = options.Shares;
  if ~isempty(shares) && ~(isnumeric(shares) && isscalar(shares) && isreal(shares) ...
                           && shares >= 1 && shares == fix(shares))
    error('Kelvane:invalidShares', ...
          'slurm_sweep: ''Shares'' must be a whole number from 1 up');
  end
end

function name = disp_name(value)
  if ischar(value)
    name = ['''' value ''''];
  else
    name = sprintf('of class %s', class(value));
  end
end

function K = settings_count(lambda, eta, beta)
  counts = [numel(lambda), numel(eta), numel(beta)];
  names = {'Lambda', 'Eta', 'Beta'};
  if any(counts == 0)
    name = names{find(counts == 0, 1)};
    error(['Kelvane:invalid' name], 'slurm_sweep: %s must not be empty', upper(name));
  end
  K = max(counts);
  if any(counts ~= 1 & counts ~= K)
    error('Kelvane:settingsLength', ...
          'slurm_sweep: LAMBDA, ETA and BETA vectors must have the same length');
  end
end

% The hosts of the partition (of all partitions if none is named), each
% counted once however many partitions or states list it.
function count = partition_hosts(partition)
  command = 'sinfo -h -N -o %N';
  if ~isempty(partition)
    command = sprintf('%s -p %s', command, shell_word(partition));
  end
  [status, output] = system([command ' 2>&1']);
  count = numel(unique(strsplit(strtrim(output))));
  if status ~= 0 || isempty(strtrim(output))
    error('Kelvane:clusterRefused', 'slurm_sweep: sinfo found no hosts: %s', ...
          strtrim(output));
  end
end

% Share s takes settings first(s):last(s); shares differ by one setting at most.
function [first, last] = share_bounds(K, shares)
  edges = floor((0:shares) * K / shares);
  first = edges(1:end - 1) + 1;
  last = edges(2:end);
end

% The job array, submitted without --wait (whose polls of the job are 2 s,
% then 10 s apart) and watched here: done when every share has written its
% file or the job has left the queue. Whatever way this function is left
% (an error, the timeout, Ctrl+C), the job is cancelled, so that no share
% runs on after the caller has given up on it.
function cancelJob = run_job(jobFolder, shares, options)
  job = submit(jobFolder, shares, options);
  cancelJob = onCleanup(@() system(sprintf('scancel %s >/dev/null 2>&1', job)));
  started = tic();
  interval = 0.05;
  while ~all_shares_written(jobFolder, shares)
    if ~job_in_queue(job)
      return;               % gather names what is missing
    end
    if toc(started) > options.Timeout
      error('Kelvane:clusterTimeout', ...
            'slurm_sweep: job %s did not end within %g s and was cancelled', ...
            job, options.Timeout);
    end
    pause(interval);
    interval = min(2 * interval, 1);
  end
end

% Each task runs share.sh in the job folder, which runs share_start.m
% there; the paths reach Octave as Octave strings in that file and the
% shell as quoted words, so that any folder name works.
function job = submit(jobFolder, shares, options)
  write_text(fullfile(jobFolder, 'share_start.m'), ...
             sprintf('addpath(%s, %s);\nexit(slurm_sweep_share(pwd()));\n', ...
                     octave_string(options.Module), ...
                     octave_string(fileparts(mfilename('fullpath')))));
  script = fullfile(jobFolder, 'share.sh');
  write_text(script, sprintf(['#!/bin/sh\nexec %s --no-gui --no-history --norc ' ...
                              '--quiet share_start.m\n'], shell_word(options.Octave)));
  sbatch = sprintf(['sbatch --parsable --array=1-%d --exclusive --nodes=1 ' ...
                    '--ntasks=1 --no-requeue --job-name=kelvane-sweep ' ...
                    '--chdir=%s --output=%s'], ...
                   shares, shell_word(jobFolder), ...
                   shell_word(fullfile(jobFolder, 'share_%a.log')));
  if ~isempty(options.Partition)
    sbatch = sprintf('%s --partition=%s', sbatch, shell_word(options.Partition));
  end
  [status, output] = system(sprintf('%s %s 2>&1', sbatch, shell_word(script)));
  job = regexp(output, '^(\d+)', 'tokens', 'once', 'lineanchors');
  if status ~= 0 || isempty(job)
    error('Kelvane:clusterRefused', 'slurm_sweep: Slurm did not take the job: %s', ...
          strtrim(output));
  end
  job = job{1};
end

function write_text(file, text)
  fid = fopen(file, 'w');
  fputs(fid, text);
  fclose(fid);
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

% True while any task of the job is pending, running or ending. A failed
% query counts as in the queue: the timeout bounds the wait.
function waiting = job_in_queue(job)
  [status, output] = system(sprintf('squeue -h -j %s -o %%T 2>/dev/null', job));
  waiting = status ~= 0 || ~isempty(strtrim(output));
end

% H from the shares' files, or the first share's error: a Kelvane error on
% its host, or a share whose host went away or that never ran.
function [H, hosts] = gather(jobFolder, first, last)
  columns = cell(1, numel(first));
  hosts = cell(1, numel(first));
  for s = 1:numel(first)
    part = fullfile(jobFolder, sprintf('share_%d.mat', s));
    if ~exist(part, 'file')
      share_missing(jobFolder, s, first(s), last(s));
    end
    result = load(part);
    if ~isempty(result.identifier)
      error(result.identifier, 'host %s: %s', result.host, result.message);
    end
    columns{s} = result.H;
    hosts{s} = result.host;
  end
  H = [columns{:}];
end

function share_missing(jobFolder, s, first, last)
  started = fullfile(jobFolder, sprintf('share_%d.host', s));
  if exist(started, 'file')
    host = strtrim(fileread(started));
    error('Kelvane:hostLost', ...
          'slurm_sweep: host %s went away while it ran settings %d to %d; H is incomplete', ...
          host, first, last);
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
