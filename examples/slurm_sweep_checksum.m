function digest = slurm_sweep_checksum(result)
%SLURM_SWEEP_CHECKSUM The SHA-256 of what a slurm_sweep share's result file says.
%   DIGEST = SLURM_SWEEP_CHECKSUM(RESULT) covers every field a share writes
%   but the digest itself: the run, the share and its settings, the sizes,
%   the host, the error if any, and every bit of H. slurm_sweep_share
%   writes it into the file and slurm_sweep recomputes it on the way back,
%   so that a file changed after it was written is seen.
  header = sprintf('%s|%d|%d|%d|%d|%d|%d|%s|%s|%s|%s|%s', result.runId, ...
                   result.share, result.first, result.last, result.K, ...
                   result.rows, result.d, result.host, result.identifier, ...
                   result.message, class(result.H), mat2str(size(result.H)));
  bytes = typecast(double(result.H(:))', 'uint8');
  digest = hash('sha256', [header, char(bytes)]);
end
