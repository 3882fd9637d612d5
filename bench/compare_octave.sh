#!/usr/bin/env bash
# Runs bench/compare_octave.m at one BLAS thread and at all of them, each in
# its own Octave process. Usage: bench/compare_octave.sh [module_dir]
# (default build/, which must hold Kelvane.mex).
set -euo pipefail
cd "$(dirname "$0")/.."
module_dir=${1:-build}
# The sparse and class tables do not depend on the BLAS: they come with the
# first run.
for run in "1 all" "$(nproc) dense"; do
  read -r threads part <<<"$run"
  OPENBLAS_NUM_THREADS=$threads octave --no-gui --quiet --no-window-system --no-history \
    --eval "addpath('bench'); compare_octave('$module_dir', '$part')"
  echo
done
