#!/usr/bin/env bash
# The Octave package from a user's side. Every session is a fresh octave-cli
# with an empty HOME, no start-up files, the package lists of its own and
# nothing of this checkout on its path.
#
#   package_test.sh install TARBALL WORK CHECKOUT VERSION
#       pkg install -local TARBALL into a new temporary folder (outside the
#       checkout; WORK becomes a link to it), pkg load kelvane, and check
#       that Kelvane and the helpers come from there. WORK/Kelvane.mex then
#       links to the installed module.
#   package_test.sh selftest WORK
#       pkg test kelvane; fails unless every self-test passes.
#   package_test.sh bits WORK CMAKE_MODULE_DIR CASES
#       runs CASES (a function file returning a cell of results) with the
#       installed module and with the CMake-built one, and compares the
#       results bit for bit.
#   package_test.sh remove WORK
#       deletes the installation.
set -euo pipefail

octave_cli=${OCTAVE_CLI:-octave-cli}

fresh_octave() {  # INSTALL CODE
  local install=$1
  rm -rf "$install/home"
  mkdir -p "$install/home" "$install/scratch"
  # pkg install runs make --jobs nproc("overridable"), which honours
  # OMP_NUM_THREADS: a few jobs, on a shared machine.
  (cd "$install/scratch" &&
   env -i PATH="$PATH" HOME="$install/home" LANG=C.UTF-8 OMP_NUM_THREADS=4 \
     "$octave_cli" --no-gui --no-history --norc --quiet --eval "
       pkg prefix '$install/prefix' '$install/arch';
       pkg local_list '$install/octave_packages';
       pkg global_list '$install/no_global_packages';
       $2")
}

installation() {  # WORK
  readlink -f "$1"
}

install_package() {  # TARBALL WORK CHECKOUT VERSION
  local tarball=$1 work=$2 checkout=$3 version=$4
  if [[ -L $work ]]; then rm -rf "$(installation "$work")"; fi
  rm -rf "$work"
  local install
  install=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-package.XXXXXX")
  ln -s "$install" "$work"
  fresh_octave "$install" "
    pkg install -local '$tarball';
    pkg load kelvane;
    entries = strsplit (path (), pathsep ());
    assert (! any (strncmp (entries, '$checkout', numel ('$checkout'))), ...
            'a folder of the checkout is on the path');
    for name = {'Kelvane', 'kelvaneStepSizes', 'kelvaneVersion'}
      where = which (name{1});
      assert (strncmp (where, '$install/', numel ('$install/')), ...
              '%s comes from %s, not from the package', name{1}, where);
      printf ('%s: %s\n', name{1}, where);
    endfor
    assert (exist ('Kelvane') == 3, 'Kelvane is not a MEX file');
    assert (strcmp (kelvaneVersion (), '$version'), ...
            'kelvaneVersion () is %s, want $version', kelvaneVersion ());
    symlink (which ('Kelvane'), '$install/Kelvane.mex');"
}

run_selftests() {  # WORK
  local install
  install=$(installation "$1")
  fresh_octave "$install" "
    pkg load kelvane;
    report = evalc ('pkg test kelvane');
    disp (report);
    passed = str2double (regexp (report, 'PASS +(\d+)', 'tokens', 'once'));
    failed = str2double (regexp (report, 'FAIL +(\d+)', 'tokens', 'once'));
    exit (! (passed > 0 && failed == 0));"
}

same_bits() {  # WORK CMAKE_MODULE_DIR CASES
  local install cases_dir cases_name
  install=$(installation "$1")
  cases_dir="$install/cases"
  cases_name=$(basename "$3" .m)
  mkdir -p "$cases_dir"
  cp "$3" "$cases_dir/"
  fresh_octave "$install" "
    pkg load kelvane;
    addpath ('$cases_dir');
    results = $cases_name ();
    save ('-binary', '$install/package_results.mat', 'results');"
  (cd "$install/scratch" &&
   "$octave_cli" --no-gui --no-history --norc --quiet --eval "
     addpath ('$2', '$cases_dir');
     assert (strncmp (which ('Kelvane'), '$2', numel ('$2')));
     fromPackage = load ('$install/package_results.mat').results;
     fromCMake = $cases_name ();
     bits = @(c) typecast (cell2mat (cellfun (@(a) full (a(:)), c(:), 'UniformOutput', false)), 'uint64');
     differ = 0;
     for k = 1:rows (fromCMake)
       if ! isequal (bits (fromPackage(k, 2:end)), bits (fromCMake(k, 2:end)))
         printf ('differs: %s\n', fromCMake{k, 1});
         differ += 1;
       endif
     endfor
     printf ('%d cases, %d differ\n', rows (fromCMake), differ);
     exit (differ > 0 || rows (fromCMake) == 0);")
}

case $1 in
  install) install_package "$2" "$3" "$4" "$5" ;;
  selftest) run_selftests "$2" ;;
  bits) same_bits "$2" "$3" "$4" ;;
  remove) if [[ -L $2 ]]; then rm -rf "$(installation "$2")"; fi; rm -f "$2" ;;
  *) echo "usage: $0 install|selftest|bits|remove ..." >&2; exit 2 ;;
esac
