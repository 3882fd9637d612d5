function make_kelvane(outdir)
%MAKE_KELVANE Build the Kelvane module with the host's own mex command.
%   MAKE_KELVANE() builds Kelvane.<mexext> (MATLAB) or Kelvane.mex (Octave)
%   into this folder, next to the help file Kelvane.m, so that
%   addpath(<this folder>) makes Kelvane callable. MAKE_KELVANE(OUTDIR)
%   builds into OUTDIR instead and copies Kelvane.m there.
%
%   MATLAB: needs a C++17 compiler set up for mex (mex -setup C++). The
%   module is built for the separate-complex API with 64-bit sizes (-R2017b).
%   MATLAB's mex adds its own extern/version source, which defines
%   mexfilerequiredapiversion; where that file exists, Kelvane.cpp is told to
%   leave its own definition out (KELVANE_HOST_DEFINES_API_VERSION).
%   Octave: uses mkoctfile --mex.
%
%   Either way the solver is compiled without multiply-add contraction
%   (-ffp-contract=off, /fp:precise with MSVC), so results keep to the last
%   bit, and with hidden visibility, so the module exports only mexFunction
%   and mexfilerequiredapiversion.
  here = fileparts(mfilename('fullpath'));
  root = fileparts(here);
  if nargin < 1 || isempty(outdir)
    outdir = here;
  end
  if ~exist(outdir, 'dir')
    mkdir(outdir);
  end
  solver = dir(fullfile(root, 'solver', '*.cpp'));
  sources = [{fullfile(here, 'Kelvane.cpp')}, ...
             cellfun(@(name) fullfile(root, 'solver', name), {solver.name}, ...
                     'UniformOutput', false)];
  include = ['-I' root];

  if exist('OCTAVE_VERSION', 'builtin') ~= 0
    % mkoctfile takes its compiler flags from the environment.
    saved = getenv('CXXFLAGS');
    restore = onCleanup(@() setenv('CXXFLAGS', saved));
    setenv('CXXFLAGS', ['-O2 -std=c++17 -ffp-contract=off -fno-fast-math ' ...
                        '-fvisibility=hidden -fvisibility-inlines-hidden']);
    mex(include, sources{:}, '-o', fullfile(outdir, 'Kelvane.mex'));
  else
    flags = {'-R2017b', include, '-outdir', outdir, '-output', 'Kelvane'};
    if ispc
      flags{end + 1} = 'COMPFLAGS=$COMPFLAGS /std:c++17 /fp:precise';
    else
      flags{end + 1} = ['CXXFLAGS=$CXXFLAGS -std=c++17 -ffp-contract=off ' ...
                        '-fno-fast-math -fvisibility=hidden'];
    end
    if exist(fullfile(matlabroot, 'extern', 'version', 'c_mexapi_version.c'), 'file')
      flags{end + 1} = '-DKELVANE_HOST_DEFINES_API_VERSION';
    end
    mex(flags{:}, sources{:});
  end

  if ~sameFolder(outdir, here)
    copyfile(fullfile(here, 'Kelvane.m'), fullfile(outdir, 'Kelvane.m'));
  end
  fprintf('Built Kelvane in %s\n', outdir);
end

function same = sameFolder(a, b)
  infoA = what(a);
  infoB = what(b);
  same = strcmp(infoA.path, infoB.path);
end
