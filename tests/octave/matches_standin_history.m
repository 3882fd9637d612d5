function failed = matches_standin_history(folder)
% MATCHES_STANDIN_HISTORY  The Octave module against the MATLAB branch.
%   FAILED = MATCHES_STANDIN_HISTORY(FOLDER) reads the files that
%   tests/standin/write_history wrote into FOLDER (the data, the settings and
%   what the gateway's MATLAB branch returned in the stand-in MATLAB host),
%   runs the Kelvane found on the path on the same data, and compares h and w
%   bit for bit. Prints "N passed, N failed" on the last line and returns N
%   failed.
  names = {"history_full.bin", "history_sparse.bin"};
  passed = 0;
  failed = 0;
  for k = 1:numel(names)
    problem = compareOne(fullfile(folder, names{k}));
    if isempty(problem)
      passed += 1;
    else
      failed += 1;
      printf("FAILED %s: %s\n", names{k}, problem);
    end
  end
  printf("%d passed, %d failed\n", passed, failed);
end

function problem = compareOne(path)
  [fid, msg] = fopen(path, "r", "ieee-le");
  if fid < 0
    problem = msg;
    return;
  end
  header = fread(fid, 7, "double")';
  [isSparse, d, n, lambda, eta, beta, T] = num2cell(header){:};
  X = reshape(fread(fid, d * n, "double"), d, n);
  y = fread(fid, n, "double")';
  wantH = fread(fid, T + 1, "double");
  wantW = fread(fid, d, "double");
  fclose(fid);
  if numel(wantW) != d
    problem = "the file is short";
    return;
  end
  if isSparse
    X = sparse(X);
  end
  [h, w] = Kelvane([], X, y, lambda, eta, beta, T);
  problem = "";
  if ! isequal(typecast(h, "uint64"), typecast(wantH, "uint64"))
    problem = sprintf("h differs from entry %d on", find(h != wantH, 1));
  elseif ! isequal(typecast(w, "uint64"), typecast(wantW, "uint64"))
    problem = sprintf("w differs from entry %d on", find(w != wantW, 1));
  end
end
