#!/usr/bin/env bash
# Runs bench/compare_octave.m at one BLAS thread and at all of them, each in
# its own Octave process. Usage: bench/compare_octave.sh [module_dir]
# (default build/, which must hold Kelvane.mex).
set -euo pipefail
cd "$(dirname "$0")/.."
module_dir=${1:-build}
for threads in 1 "$(nproc)"; do
  OPENBLAS_NUM_THREADS=$threads octave --no-gui --quiet --no-window-system \
    --eval "addpath('bench'); compare_octave('$module_dir')"
  echo
done
