#!/usr/bin/env bash
# Makes sure the Debian packages that a make target needs are present:
#   scripts/ensure-deps.sh TARGET...   (build, demo, package, sweep, cluster, test, bench)
# As root it installs what is missing; as anyone else it prints the one
# command to run and fails. Each target lists only what it adds to the
# targets it builds on, so no package is listed twice.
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

# What each target builds on.
packages_for() {  # TARGET
  case $1 in
    build | demo | package) echo "${build_packages[@]}" ;;
    sweep) echo "$(packages_for build) ${sweep_packages[*]}" ;;
    cluster) echo "$(packages_for build) ${cluster_packages[*]}" ;;
    test) echo "$(packages_for sweep) ${cluster_packages[*]} ${test_packages[*]}" ;;
    bench) echo "$(packages_for build) ${bench_packages[*]}" ;;
    *)
      echo "ensure-deps.sh: unknown target '$1' (build, demo, package, sweep, cluster, test, bench)" >&2
      return 1
      ;;
  esac
}

if [[ $# -eq 0 ]]; then
  echo "usage: scripts/ensure-deps.sh TARGET... (build, demo, package, sweep, cluster, test, bench)" >&2
  exit 2
fi
packages=()
for target in "$@"; do
  list=$(packages_for "$target")
  read -r -a more <<<"$list"
  packages+=("${more[@]}")
done
# Targets given together share their common part.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing Debian packages for make $*. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing missing Debian packages for make $*: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
