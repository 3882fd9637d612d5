function status = slurm_sweep_share(jobFolder, runId)
%SLURM_SWEEP_SHARE One host's share of a slurm_sweep run (a task of its job array).
%   STATUS = SLURM_SWEEP_SHARE(JOBFOLDER, RUNID) runs settings
%   first(s):last(s) of JOBFOLDER/job.mat, s being SLURM_ARRAY_TASK_ID, as
%   one Kelvane sweep call, and writes share_<s>.mat: what it is (RUNID,
%   s, its settings, K, T + 1, d, the host's name), the columns of H or the
%   identifier and message of the error Kelvane raised, and a checksum of
%   all that (slurm_sweep_checksum). (share.sh, which runs it, has written
%   the host's name to share_<s>.host first.)
%
%   The run is live while JOBFOLDER/live exists; slurm_sweep removes it
%   when it gives the run up. A share checks it before it writes anything
%   and again before it publishes its result, and writes nothing once it is
%   gone. Everything it writes is its user's alone (umask 077). Returns 0
%   when the result is published or the run was given up.
  umask(077);
  status = 0;
  if ~is_live(jobFolder)
    return;
  end
  s = str2double(getenv('SLURM_ARRAY_TASK_ID'));
  host = gethostname();
  result = struct('runId', runId, 'share', s, 'first', [], 'last', [], 'K', [], ...
                  'rows', [], 'd', [], 'host', host, 'identifier', '', ...
                  'message', '', 'H', []);
  try
    job = load(fullfile(jobFolder, 'job.mat'));
    result.first = job.first(s);
    result.last = job.last(s);
    result.K = job.K;
    result.rows = double(job.T) + 1;
    result.d = rows(job.X);
    columns = job.first(s):job.last(s);
    threads = job.threads;
    if isempty(threads)
      threads = str2double(getenv('SLURM_CPUS_ON_NODE'));
    end
    result.H = Kelvane([], job.X, job.y, pick(job.lambda, columns), ...
                       pick(job.eta, columns), pick(job.beta, columns), job.T, ...
                       'Threads', threads);
  catch err
    result.H = [];
    % An error of Octave's own (a job file it cannot read, no Kelvane on
    % the path) reaches the caller as Kelvane:hostError, with its words.
    result.identifier = err.identifier;
    result.message = err.message;
    if ~strncmp(result.identifier, 'Kelvane:', 8)
      result.identifier = 'Kelvane:hostError';
      result.message = strtrim(sprintf('%s %s', err.identifier, err.message));
    end
  end
  part = fullfile(jobFolder, sprintf('share_%d.mat', s));
  if ~publish(part, result) && is_live(jobFolder)
    % Most likely a full folder: the result's room is given back, and a
    % short error result takes its place.
    result.H = [];
    result.identifier = 'Kelvane:writeFailed';
    result.message = sprintf('could not write %s (is the folder full?)', part);
    if ~publish(part, result)
      status = 1;
    end
  end
end

% Written under another name, read back (Octave's save says nothing when
% the disk fills), checked live once more, then renamed: slurm_sweep never
% reads a share half written, and none appears once the run is given up.
function ok = publish(part, result)
  ok = false;
  if ~is_live(fileparts(part))
    return;
  end
  result.checksum = slurm_sweep_checksum(result);
  temporary = [part '.part'];
  try
    save('-binary', temporary, '-struct', 'result');
    back = load(temporary, 'checksum');
    ok = strcmp(back.checksum, result.checksum);
  catch
    ok = false;
  end
  ok = ok && is_live(fileparts(part)) && rename(temporary, part) == 0;
  if ~ok && exist(temporary, 'file')
    unlink(temporary);
  end
end

function live = is_live(jobFolder)
  live = exist(fullfile(jobFolder, 'live'), 'file') == 2;
end

function values = pick(setting, columns)
  if isscalar(setting)
    values = setting;
  else
    values = setting(columns);
  end
end

