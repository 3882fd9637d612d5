#!/usr/bin/env bash
# The module's threads on a machine it does not have to itself, through
# Octave (bench/contention.m: 10-step calls, history recorded, median of 3):
#   busy      P - 1 busy-looping processes on the P CPUs: 'Threads', P
#             against 'Threads', 1 under the same load;
#   memory    P/2 processes streaming memory (bench/stream_memory.cpp, a
#             256 MiB array each, compiled here with c++ and stopped when
#             the case ends or after 10 minutes on its own): 'Threads', P
#             against 'Threads', 1 under the same load;
#   confined  the process confined to CPUs 0 and 1 (taskset, as a batch
#             scheduler's cpuset does): 'Threads', P against 'Threads', 2;
#   shared    P/4 Octave processes at once, each asking for 'Threads', P,
#             against each asking for 4: the span from the first start to
#             the last end.
# P is the machine's CPU count (nproc --all). Prints a markdown table.
# Usage: bench/contention.sh [module_dir [case ...]]
#   module_dir: default build/, with Kelvane.mex; cases: default all four.
set -euo pipefail
cd "$(dirname "$0")/.."
module_dir=$(cd "${1:-build}" && pwd)
cases="${*:2}"
cases="${cases:-busy memory confined shared}"
for c in $cases; do
  case "$c" in busy | memory | confined | shared) ;; *) echo "unknown case: $c" >&2; exit 2 ;; esac
done
P=$(nproc --all)
workloads="{'dense', 'sparse', 'sweep'}"
scratch=$(mktemp -d)
busy_pids=()
stop_busy() {  # and wait until they are gone, so that no case overlaps the next
  if ((${#busy_pids[@]} > 0)); then
    kill "${busy_pids[@]}" 2>/dev/null || true
    wait "${busy_pids[@]}" 2>/dev/null || true
  fi
  busy_pids=()
}
trap 'stop_busy; rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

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

runs() { [[ " $cases " == *" $1 "* ]]; }
streamers=$((P / 2 > 1 ? P / 2 : 1))
processes=$((P / 4 > 1 ? P / 4 : 2))

echo "Load before: $(cut -d' ' -f1-3 /proc/loadavg); P = $P CPUs"
echo

if runs busy; then
  for _ in $(seq $((P - 1))); do
    bash -c 'while :; do :; done' &
    busy_pids+=($!)
  done
  octave_run "contention('$module_dir', $workloads, [1 $P])" >"$scratch/busy"
  stop_busy
fi

if runs memory; then
  "${CXX:-c++}" -O2 -o "$scratch/stream_memory" bench/stream_memory.cpp
  for _ in $(seq "$streamers"); do
    "$scratch/stream_memory" 600 &
    busy_pids+=($!)
  done
  octave_run "contention('$module_dir', $workloads, [1 $P])" >"$scratch/memory"
  stop_busy
fi

if runs confined; then
  taskset -c 0,1 octave-cli --no-gui --no-history --norc --quiet \
    --eval "addpath('bench'); contention('$module_dir', $workloads, [2 $P])" >"$scratch/confined"
fi

# P/4 processes at once, each asking for all CPUs, then each for 4.
if runs shared; then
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
fi

echo "| case | X | reference | reference s | 'Threads', $P s | ratio | target |"
echo "|---|---|---|---|---|---|---|"
# One row per workload: CASE-FILE LABEL REFERENCE-THREADS TARGET.
rows_of() {
  for w in dense sparse sweep; do
    ref=$(seconds_of "$scratch/$1" "$w" "$3"); all=$(seconds_of "$scratch/$1" "$w" "$P")
    echo "| $2 | $w | 'Threads', $3 | $ref | $all | $(ratio "$all" "$ref") | <= $4 |"
  done
}
if runs busy; then rows_of busy "busy ($((P - 1)) busy loops)" 1 1.25; fi
if runs memory; then rows_of memory "memory-bound ($streamers streaming processes)" 1 1.05; fi
if runs confined; then rows_of confined "confined (taskset -c 0,1)" 2 1.10; fi
if runs shared; then
  four=$(span_of "$scratch"/shared4_*); all=$(span_of "$scratch"/shared${P}_*)
  echo "| $processes processes at once | dense | each 'Threads', 4 | $four | $all | $(ratio "$all" "$four") | <= 1.10 |"
fi
echo
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
