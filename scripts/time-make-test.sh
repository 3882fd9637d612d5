#!/usr/bin/env bash
# Times each stage of `make test`, build and suite apart, and prints a table
# with the CPUs the run may use and the machine's load before and after.
#   scripts/time-make-test.sh [JOBS=N]        e.g. taskset -c 0,1 scripts/time-make-test.sh JOBS=2
# A stage that fails is marked so (its output is in the log it names) and
# the next ones still run; the script then exits with 1.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=(build-release test-release build-sanitize test-sanitize build-tsan test-tsan
        build-win64 test-win64 build-arm64 test-arm64)
logs=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-stages.XXXXXX")

load() { cut -d' ' -f1-3 /proc/loadavg; }
since() { awk -v begin="$1" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - begin }'; }

echo "CPUs this run may use: $(nproc); load average before: $(load)"
printf '%-16s %9s  %s\n' stage seconds "load average after"
start=$(date +%s.%N)
failed=()
for stage in "${stages[@]}"; do
  begin=$(date +%s.%N)
  result=
  if ! make "$stage" "$@" >"$logs/$stage.log" 2>&1; then
    result="  FAILED: $logs/$stage.log"
    failed+=("$stage")
  fi
  printf '%-16s %9s  %s%s\n' "$stage" "$(since "$begin")" "$(load)" "$result"
done
printf '%-16s %9s\n' total "$(since "$start")"
echo "logs: $logs"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
