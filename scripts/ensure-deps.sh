#!/usr/bin/env bash
# Makes sure what a make target needs is present:
#   scripts/ensure-deps.sh TARGET...   (build, demo, package, sweep, cluster, test, bench)
# On Debian and Ubuntu (dpkg-query on PATH) it checks the target's Debian
# packages: as root it installs what is missing, waiting for a package
# manager that another program holds (KELVANE_APT_WAIT seconds at most,
# 600 by default); as anyone else it prints the one command to run and
# fails. Elsewhere it checks the tools that `make build` and `make demo`
# use (a C++17 compiler, CMake, Octave with mkoctfile, and gnuplot for the
# demo's plot), goes on when they are there, and otherwise names what is
# missing with its install line for apt, dnf and Homebrew. Each target lists
# only what it adds to the targets it builds on, so no package is listed
# twice.
set -euo pipefail

# `make build`, and so `make demo` and `make package`: the module.
build_packages=(
  g++ make cmake
  # Octave's headers and mkoctfile build the module, octave-cli runs it.
  octave octave-dev
  # Octave's only plotting back end that works without a display: the
  # demo's PNG is drawn through gnuplot; Octave lays out its text with
  # FreeSans and refuses to draw axes without it.
  gnuplot-nox fonts-freefont-otf
)

# `make sweep`: parcellfun for examples/sweep_parallel.m.
sweep_packages=(octave-parallel)

# `make bench-cluster`, and make test's cluster test: a Slurm cluster with
# munge authentication on hosts made as network namespaces (ip, nsenter,
# unshare, setpriv).
cluster_packages=(slurmctld slurmd slurm-client munge iproute2 util-linux)

# `make test`, which also runs the sweep's and the cluster's tests.
test_packages=(
  libgtest-dev
  # The export and instruction checks (nm -D, objdump).
  binutils
  # The Ctrl+C test drives an interactive octave-cli in a terminal.
  tmux
  # The hosts not on this machine: 64-bit Windows through MinGW-w64 (POSIX
  # threads, for std::thread), run under wine; 64-bit ARM Linux, run under
  # qemu; GoogleTest's source, built for each of them.
  g++-mingw-w64-x86-64-posix wine64
  g++-aarch64-linux-gnu qemu-user
  googletest
)

# `make bench` and its variants.
bench_packages=(
  libbenchmark-dev
  # Octave's BLAS for the side-by-side benchmark: OpenBLAS, threaded.
  libopenblas0-pthread
)

targets_usage="build, demo, package, sweep, cluster, test, bench"

# What each target builds on.
packages_for() {  # TARGET
  case $1 in
    build | demo | package) echo "${build_packages[@]}" ;;
    sweep) echo "$(packages_for build) ${sweep_packages[*]}" ;;
    cluster) echo "$(packages_for build) ${cluster_packages[*]}" ;;
    test) echo "$(packages_for sweep) ${cluster_packages[*]} ${test_packages[*]}" ;;
    bench) echo "$(packages_for build) ${bench_packages[*]}" ;;
    *)
      echo "ensure-deps.sh: unknown target '$1' ($targets_usage)" >&2
      return 1
      ;;
  esac
}

# --- Debian and Ubuntu -------------------------------------------------------

apt_wait=${KELVANE_APT_WAIT:-600}
apt_poll=${KELVANE_APT_POLL:-5}

# apt-get ARGS..., tried again while another apt-get or dpkg holds the
# package manager's lock (another make target started at the same time, or
# an unattended upgrade), for at most $apt_wait seconds.
apt_get() {
  local waited=0 status errors
  errors=$(mktemp "${TMPDIR:-/tmp}/kelvane-apt.XXXXXX")
  for (( ; ; )); do
    status=0
    apt-get "$@" 2>"$errors" || status=$?
    if [[ $status -eq 0 ]] || ! grep -qE 'Could not get lock|Unable to acquire|Unable to lock' "$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    if (( waited >= apt_wait )); then
      cat "$errors" >&2
      rm -f "$errors"
      echo "ensure-deps.sh: the package manager was still busy after $apt_wait s (another" \
           "apt-get or dpkg holds its lock); run make again once it has finished" >&2
      return 1
    fi
    (( waited > 0 )) ||
      echo "The package manager is busy (another apt-get or dpkg); waiting for it, at most $apt_wait s" >&2
    sleep "$apt_poll"
    waited=$((waited + apt_poll))
  done
}

ensure_debian_packages() {  # TARGET...
  local missing=() package status
  for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$package")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0

  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing Debian packages for make $*. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing missing Debian packages for make $*: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
}

# --- Any other Unix ----------------------------------------------------------

missing_tools=()
apt_names=()
dnf_names=()
brew_names=()

# Notes a missing tool and the packages that give it on each system.
missing() {  # WHAT APT DNF BREW
  missing_tools+=("$1")
  apt_names+=("$2")
  dnf_names+=("$3")
  brew_names+=("$4")
}

# The compiler CMake will take (CXX, else c++), compiling a C++17 line.
has_cxx17() {
  local compiler=${CXX:-}
  if [[ -z $compiler ]]; then
    for compiler in c++ g++ clang++ ""; do
      [[ -n $compiler ]] && command -v "$compiler" >/dev/null && break
    done
  fi
  [[ -n $compiler ]] || return 1
  printf '#include <optional>\nint main() { std::optional<int> v = 0; return *v; }\n' |
    "$compiler" -std=c++17 -fsyntax-only -x c++ - >/dev/null 2>&1
}

# CMake 3.18 or later (the project's cmake_minimum_required).
has_cmake() {
  local words
  command -v cmake >/dev/null || return 1
  read -r -a words < <(cmake --version 2>/dev/null) || return 1
  [[ ${words[2]:-} =~ ^([0-9]+)\.([0-9]+) ]] || return 1
  (( BASH_REMATCH[1] > 3 || (BASH_REMATCH[1] == 3 && BASH_REMATCH[2] >= 18) ))
}

ensure_tools() {  # TARGET...
  local target plots=0 others=()
  for target in "$@"; do
    case $target in
      demo) plots=1 ;;
      build | package) ;;
      *) others+=("$target") ;;
    esac
  done
  has_cxx17 || missing "a C++17 compiler" g++ gcc-c++ llvm
  has_cmake || missing "CMake 3.18 or later" cmake cmake cmake
  command -v octave-cli >/dev/null || missing "Octave (octave-cli)" octave octave octave
  command -v mkoctfile >/dev/null || missing "mkoctfile (Octave's headers)" octave-dev octave-devel octave
  if (( plots )); then
    command -v gnuplot >/dev/null || missing "gnuplot (the demo's plot)" gnuplot-nox gnuplot gnuplot
  fi
  if [[ ${#missing_tools[@]} -gt 0 ]]; then
    local named
    named=$(printf '%s, ' "${missing_tools[@]}")
    echo "Missing for make $*: ${named%, }. Install with one of:" >&2
    echo "  apt:      sudo apt-get install -y $(unique "${apt_names[@]}")" >&2
    echo "  dnf:      sudo dnf install -y $(unique "${dnf_names[@]}")" >&2
    echo "  Homebrew: brew install $(unique "${brew_names[@]}")" >&2
    return 1
  fi
  if [[ ${#others[@]} -gt 0 ]]; then
    echo "ensure-deps.sh: no dpkg-query, so only the build's tools were checked;" \
         "make ${others[*]} needs more (doc/testing.md lists it)" >&2
  fi
}

unique() {  # WORD...: each once, in order
  printf '%s\n' "$@" | awk '!seen[$0]++' | tr '\n' ' ' | sed 's/ $//'
}

# --- Main --------------------------------------------------------------------

if [[ $# -eq 0 ]]; then
  echo "usage: scripts/ensure-deps.sh TARGET... ($targets_usage)" >&2
  exit 2
fi
packages=()
for target in "$@"; do
  list=$(packages_for "$target")
  read -r -a more <<<"$list"
  packages+=("${more[@]}")
done
# Targets given together share their common part. (No mapfile: macOS's
# bash 3.2 runs this script too.)
read -r -a packages <<<"$(unique "${packages[@]}")"

if command -v dpkg-query >/dev/null; then
  ensure_debian_packages "$@"
else
  ensure_tools "$@"
fi
