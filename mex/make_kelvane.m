function make_kelvane(outdir)
%MAKE_KELVANE Build the Kelvane module with the host's own mex command.
%   MAKE_KELVANE() builds Kelvane.<mexext> (MATLAB) or Kelvane.mex (Octave)
%   into this folder, next to the help file Kelvane.m, so that
%   addpath(<this folder>) makes Kelvane callable. MAKE_KELVANE(OUTDIR)
%   builds into OUTDIR instead and copies Kelvane.m and the helper
%   kelvaneStepSizes.m there. Either way kelvaneVersion.m goes beside the
%   module too.
%
%   MATLAB: needs a C++17 compiler set up for mex (mex -setup C++). The
%   module is built for the separate-complex API with 64-bit sizes (-R2017b)
%   and linked with MATLAB's libut, whose utIsInterruptPending lets Ctrl+C
%   end a long run. MATLAB's mex adds its own extern/version source, which
%   defines mexfilerequiredapiversion; where that file exists, Kelvane.cpp is
%   told to leave its own definition out (KELVANE_HOST_DEFINES_API_VERSION).
%   Octave: uses mkoctfile --mex.
%
%   Either way the solver is compiled without multiply-add contraction
%   (-ffp-contract=off, /fp:precise with MSVC), so results keep to the last
%   bit, and with hidden visibility, so the module exports only mexFunction
%   and mexfilerequiredapiversion. On x86-64 with GCC or Clang the solver's
%   AVX2 and AVX-512 kernels (the sample pass and the sweep's) are compiled
%   too, each with its own flag; the module picks one at run time from what
%   the CPU offers.
  here = fileparts(mfilename('fullpath'));
  root = fileparts(here);
  if nargin < 1 || isempty(outdir)
    outdir = here;
  end
  if ~exist(outdir, 'dir')
    mkdir(outdir);
  end
  objdir = tempname();
  mkdir(objdir);
  cleanup = onCleanup(@() rmdir(objdir, 's'));

  [sources, extraFlags, defines] = sourceList(here, root);
  objects = cell(size(sources));
  for k = 1:numel(sources)
    objects{k} = compileOne(sources{k}, extraFlags{k}, [{['-I' root]}, defines], objdir);
  end
  linkModule(objects, outdir);

  if ~sameFolder(outdir, here)
    for name = {'Kelvane.m', 'kelvaneStepSizes.m'}
      copyfile(fullfile(here, name{1}), fullfile(outdir, name{1}));
    end
  end
  writeVersionFile(here, root, outdir);
  fprintf('Built Kelvane in %s\n', outdir);
end

% Every source with the instruction-set flag it needs, and the defines
% that all of them share.
function [sources, extraFlags, defines] = sourceList(here, root)
  names = {};
  for folder = {'solver', fullfile('solver', 'run'), fullfile('solver', 'loss'), ...
                fullfile('solver', 'schedule'), fullfile('solver', 'kernels')}
    found = dir(fullfile(root, folder{1}, '*.cpp'));
    names = [names, cellfun(@(name) fullfile(folder{1}, name), {found.name}, ...
                            'UniformOutput', false)];
  end
  kernels = {fullfile('solver', 'kernels', 'sample_pass_avx2.cpp'), ...
             fullfile('solver', 'kernels', 'sample_pass_avx512.cpp'), ...
             fullfile('solver', 'kernels', 'sweep_pass_avx2.cpp'), ...
             fullfile('solver', 'kernels', 'sweep_pass_avx512.cpp')};
  kernelFlags = {'-mavx2', '-mavx512f -mavx512dq', '-mavx2', '-mavx512f -mavx512dq'};
  withKernels = isX86WithGcc();
  defines = {};
  if withKernels
    defines = {'-DKELVANE_X86_KERNELS'};
  end
  sources = {fullfile(here, 'Kelvane.cpp')};
  extraFlags = {''};
  for k = 1:numel(names)
    kernel = find(strcmp(names{k}, kernels));
    if ~isempty(kernel) && ~withKernels
      continue;
    end
    sources{end + 1} = fullfile(root, names{k});
    if isempty(kernel)
      extraFlags{end + 1} = '';
    else
      extraFlags{end + 1} = kernelFlags{kernel};
    end
  end
end

% MSVC builds (MATLAB on Windows) and ARM Macs take the portable kernel only.
function yes = isX86WithGcc()
  if isOctave()
    yes = ~isempty(strfind(computer(), 'x86_64'));
  else
    yes = any(strcmp(computer('arch'), {'glnxa64', 'maci64'}));
  end
end

function object = compileOne(source, extraFlag, includeAndDefines, objdir)
  [~, name] = fileparts(source);
  if isOctave()
    % mkoctfile takes its compiler flags from the environment.
    saved = getenv('CXXFLAGS');
    restore = onCleanup(@() setenv('CXXFLAGS', saved));
    restoreExtra = withoutOpenMP();
    setenv('CXXFLAGS', ['-O2 -std=c++17 -ffp-contract=off -fno-fast-math ' ...
                        '-fvisibility=hidden -fvisibility-inlines-hidden ' extraFlag]);
    object = fullfile(objdir, [name '.o']);
    mex('-c', includeAndDefines{:}, source, '-o', object);
  else
    flags = [{'-c', '-R2017b', '-outdir', objdir}, includeAndDefines];
    if ispc
      flags{end + 1} = 'COMPFLAGS=$COMPFLAGS /std:c++17 /fp:precise';
      object = fullfile(objdir, [name '.obj']);
    else
      flags{end + 1} = ['CXXFLAGS=$CXXFLAGS -std=c++17 -ffp-contract=off ' ...
                        '-fno-fast-math -fvisibility=hidden ' extraFlag];
      object = fullfile(objdir, [name '.o']);
    end
    if exist(fullfile(matlabroot, 'extern', 'version', 'c_mexapi_version.c'), 'file')
      flags{end + 1} = '-DKELVANE_HOST_DEFINES_API_VERSION';
    end
    mex(flags{:}, source);
  end
end

function linkModule(objects, outdir)
  if isOctave()
    % Hidden visibility does not reach the standard library's template
    % instances (namespace std is declared visible); the export list does.
    here = fileparts(mfilename('fullpath'));
    flags = {};
    if isunix() && ~ismac()
      flags = {['-Wl,--version-script=' fullfile(here, 'exports.map')]};
    end
    restoreExtra = withoutOpenMP();
    mex(objects{:}, flags{:}, '-o', fullfile(outdir, 'Kelvane.mex'));
  else
    mex('-R2017b', '-outdir', outdir, '-output', 'Kelvane', objects{:}, '-lut');
  end
end

% mkoctfile adds -fopenmp to every compile and link (XTRA_CXXFLAGS); the
% module uses the standard library's threads and must not bring a second
% OpenMP runtime into a host that may have its own. Restored on cleanup.
function restore = withoutOpenMP()
  saved = getenv('XTRA_CXXFLAGS');
  flags = strtrim(strrep(mkoctfile('-p', 'XTRA_CXXFLAGS'), '-fopenmp', ''));
  setenv('XTRA_CXXFLAGS', flags);
  restore = onCleanup(@() setenv('XTRA_CXXFLAGS', saved));
end

% kelvaneVersion.m: in the source tree written from its template with the
% version that CMakeLists.txt sets (the one place it is set); in a
% package's sources, where it was written when the package was made,
% copied.
function writeVersionFile(here, root, outdir)
  target = fullfile(outdir, 'kelvaneVersion.m');
  template = fullfile(root, 'package', 'kelvaneVersion.m.in');
  if exist(template, 'file')
    text = strrep(fileread(template), '@PROJECT_VERSION@', projectVersion(root));
    file = fopen(target, 'w');
    if file < 0
      error('make_kelvane: cannot write %s', target);
    end
    fwrite(file, text);
    fclose(file);
  elseif ~sameFolder(outdir, here)
    copyfile(fullfile(here, 'kelvaneVersion.m'), target);
  end
end

function version = projectVersion(root)
  found = regexp(fileread(fullfile(root, 'CMakeLists.txt')), ...
                 'project\(Kelvane\s+VERSION\s+(\d+\.\d+\.\d+)', 'tokens', 'once');
  if isempty(found)
    error('make_kelvane: no version in %s', fullfile(root, 'CMakeLists.txt'));
  end
  version = found{1};
end

function yes = isOctave()
  yes = exist('OCTAVE_VERSION', 'builtin') ~= 0;
end

function same = sameFolder(a, b)
  infoA = what(a);
  infoB = what(b);
  same = strcmp(infoA.path, infoB.path);
end
