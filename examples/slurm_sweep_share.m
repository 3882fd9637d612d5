function status = slurm_sweep_share(jobFolder)
%SLURM_SWEEP_SHARE One host's share of a slurm_sweep run (a task of its job array).
%   STATUS = SLURM_SWEEP_SHARE(JOBFOLDER) runs settings first(s):last(s) of
%   JOBFOLDER/job.mat, s being SLURM_ARRAY_TASK_ID, as one Kelvane sweep
%   call, and writes share_<s>.mat: the host's name and the columns of H, or
%   the identifier and message of the error Kelvane raised. It first writes
%   the host's name to share_<s>.host, so that slurm_sweep can name the host
%   of a share that never came back. Returns 0 when the file is written.
  s = str2double(getenv('SLURM_ARRAY_TASK_ID'));
  host = gethostname();
  write_text(fullfile(jobFolder, sprintf('share_%d.host', s)), host);
  result = struct('host', host, 'H', [], 'identifier', '', 'message', '');
  try
    job = load(fullfile(jobFolder, 'job.mat'));
    columns = job.first(s):job.last(s);
    threads = job.threads;
    if isempty(threads)
      threads = str2double(getenv('SLURM_CPUS_ON_NODE'));
    end
    result.H = Kelvane([], job.X, job.y, pick(job.lambda, columns), ...
                       pick(job.eta, columns), pick(job.beta, columns), job.T, ...
                       'Threads', threads);
  catch err
    result.identifier = err.identifier;
    result.message = err.message;
    if isempty(result.identifier)
      result.identifier = 'Kelvane:hostError';
    end
  end
  % Written under another name and renamed, so that a share is never read
  % half written.
  part = fullfile(jobFolder, sprintf('share_%d.mat', s));
  save('-binary', [part '.part'], '-struct', 'result');
  status = double(rename([part '.part'], part) ~= 0);
end

function values = pick(setting, columns)
  if isscalar(setting)
    values = setting;
  else
    values = setting(columns);
  end
end

function write_text(file, text)
  fid = fopen(file, 'w');
  fprintf(fid, '%s\n', text);
  fclose(fid);
end
