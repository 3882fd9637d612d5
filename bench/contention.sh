#!/usr/bin/env bash
# The module's threads on a machine it does not have to itself, through
# Octave (bench/contention.m: 10-step calls, history recorded, median of 3):
#   busy      P - 1 busy-looping processes on the P CPUs: 'Threads', P
#             against 'Threads', 1 under the same load;
#   confined  the process confined to CPUs 0 and 1 (taskset, as a batch
#             scheduler's cpuset does): 'Threads', P against 'Threads', 2;
#   shared    P/4 Octave processes at once, each asking for 'Threads', P,
#             against each asking for 4: the span from the first start to
#             the last end.
# P is the machine's CPU count (nproc --all). Prints a markdown table.
# Usage: bench/contention.sh [module_dir]   (default build/, with Kelvane.mex)
set -euo pipefail
cd "$(dirname "$0")/.."
module_dir=$(cd "${1:-build}" && pwd)
P=$(nproc --all)
workloads="{'dense', 'sparse', 'sweep'}"
scratch=$(mktemp -d)
busy_pids=()
stop_busy() {
  if ((${#busy_pids[@]} > 0)); then kill "${busy_pids[@]}" 2>/dev/null || true; fi
  busy_pids=()
}
trap 'stop_busy; rm -rf "$scratch"' EXIT

octave_run() {  # EVAL-STRING (run through the caller's prefix, e.g. taskset)
  octave-cli --no-gui --no-history --norc --quiet --eval "addpath('bench'); $1"
}

# "RESULT workload threads seconds start end" lines -> the seconds of one pair.
seconds_of() {  # FILE WORKLOAD THREADS
  awk -v w="$2" -v t="$3" '$1 == "RESULT" && $2 == w && $3 == t { print $4 }' "$1"
}
# The span over several processes' result files.
span_of() {  # FILES...
  awk '$1 == "RESULT" { if (s == "" || $5 < s) s = $5; if ($6 > e) e = $6 } END { printf "%.3f", e - s }' "$@"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "Load before: $(cut -d' ' -f1-3 /proc/loadavg); P = $P CPUs"
echo

# Busy machine.
for _ in $(seq $((P - 1))); do
  bash -c 'while :; do :; done' &
  busy_pids+=($!)
done
octave_run "contention('$module_dir', $workloads, [1 $P])" >"$scratch/busy"
stop_busy

# Confined to two CPUs.
taskset -c 0,1 octave-cli --no-gui --no-history --norc --quiet \
  --eval "addpath('bench'); contention('$module_dir', $workloads, [2 $P])" >"$scratch/confined"

# P/4 processes at once, each asking for all CPUs, then each for 4.
processes=$((P / 4 > 1 ? P / 4 : 2))
for threads in "$P" 4; do
  go="$scratch/go$threads"
  pids=()
  for k in $(seq "$processes"); do
    octave_run "contention('$module_dir', {'dense'}, $threads, '$go', '$scratch/ready${threads}_$k')" \
      >"$scratch/shared${threads}_$k" &
    pids+=($!)
  done
  # Start the timed calls once every process has made its data.
  until (($(ls "$scratch" | grep -c "^ready${threads}_") == processes)); do sleep 0.05; done
  touch "$go"
  wait "${pids[@]}"
done

echo "| case | X | reference | reference s | 'Threads', $P s | ratio | target |"
echo "|---|---|---|---|---|---|---|"
for w in dense sparse sweep; do
  one=$(seconds_of "$scratch/busy" "$w" 1); all=$(seconds_of "$scratch/busy" "$w" "$P")
  echo "| busy ($((P - 1)) busy loops) | $w | 'Threads', 1 | $one | $all | $(ratio "$all" "$one") | <= 1.25 |"
done
for w in dense sparse sweep; do
  two=$(seconds_of "$scratch/confined" "$w" 2); all=$(seconds_of "$scratch/confined" "$w" "$P")
  echo "| confined (taskset -c 0,1) | $w | 'Threads', 2 | $two | $all | $(ratio "$all" "$two") | <= 1.10 |"
done
four=$(span_of "$scratch"/shared4_*); all=$(span_of "$scratch"/shared${P}_*)
echo "| $processes processes at once | dense | each 'Threads', 4 | $four | $all | $(ratio "$all" "$four") | <= 1.10 |"
echo
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
