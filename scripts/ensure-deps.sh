#!/usr/bin/env bash
# Makes sure the Debian packages that the build, the tests and the demo need
# are present. As root it installs what is missing; as anyone else it prints
# the one command to run and fails.
set -euo pipefail

packages=(
  g++ make cmake pkg-config
  libgtest-dev libbenchmark-dev
  # The module: Octave's headers and mkoctfile build it, octave-cli tests it.
  octave octave-dev
  # Octave's only plotting back end that works without a display: the
  # demo's PNG is drawn through gnuplot; Octave lays out its text with
  # FreeSans and refuses to draw axes without it.
  gnuplot-nox fonts-freefont-otf
  # The export check (nm -D).
  binutils
  # The Ctrl+C test drives an interactive octave-cli in a terminal.
  tmux
  # parcellfun for examples/sweep_parallel.m and its test.
  octave-parallel
  # examples/slurm_sweep.m's test: a Slurm cluster with munge authentication
  # on hosts made as network namespaces (ip, nsenter, unshare, setpriv).
  slurmctld slurmd slurm-client munge iproute2 util-linux
  # Octave's BLAS for the side-by-side benchmark: OpenBLAS, threaded.
  libopenblas0-pthread
  # The hosts not on this machine: 64-bit Windows through MinGW-w64 (POSIX
  # threads, for std::thread), run under wine; 64-bit ARM Linux, run under
  # qemu; GoogleTest's source, built for each of them.
  g++-mingw-w64-x86-64-posix wine64
  g++-aarch64-linux-gnu qemu-user
  googletest
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing missing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
