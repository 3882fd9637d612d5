#!/usr/bin/env bash
# Ctrl+C during a long Kelvane call in an interactive octave-cli: the prompt
# must come back promptly, and the same session must go on giving the right
# history. tmux provides the terminal, so the key press reaches Octave as a
# real SIGINT from its controlling terminal.
# Usage: interrupt_test.sh MODULE_DIR
set -euo pipefail

module_dir=$(cd "$1" && pwd)
session="kelvane-interrupt-$$"
# In a folder of its own, and with crash dumps off, so that an Octave ended
# by the kill below leaves no octave-workspace file behind.
scratch=$(mktemp -d)
# Readline shows each closing parenthesis's match for half a second when it
# is typed at the prompt, which would count against the module's time.
echo "set blink-matching-paren off" >"$scratch/inputrc"
tmux new-session -d -s "$session" -x 200 -y 50 -c "$scratch" \
  "INPUTRC='$scratch/inputrc' octave-cli --no-gui --no-history --norc --quiet"
# Busy-looping processes for the rounds on a busy machine (see below).
busy_pids=()
stop_busy() {
  if ((${#busy_pids[@]} > 0)); then kill "${busy_pids[@]}" 2>/dev/null || true; fi
  busy_pids=()
}
start_busy() {  # COUNT
  for _ in $(seq "$1"); do
    bash -c 'while :; do :; done' &
    busy_pids+=($!)
  done
}
trap 'stop_busy; tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "$scratch"' EXIT

screen() { tmux capture-pane -p -t "$session" -S -500; }
type_line() { tmux send-keys -t "$session" -l "$1"; tmux send-keys -t "$session" Enter; }
# Markers are printed from pieces (disp(['REA', 'DY'])) so that the echo of
# the typed command never matches them.
wait_for() {  # PATTERN SECONDS
  local deadline=$((SECONDS + $2))
  until screen | grep -q -- "$1"; do
    if ((SECONDS >= deadline)); then
      echo "timed out waiting for '$1'; the screen was:"; screen
      return 1
    fi
    sleep 0.02
  done
}

passed=0 failures=0
check() {  # NAME COMMAND...
  local name=$1; shift
  if "$@"; then
    echo "ok: $name"; passed=$((passed + 1))
  else
    echo "FAILED: $name"; failures=$((failures + 1))
  fi
}

# slowWatch, an OutputFcn that takes half a minute, is defined at the prompt.
type_line "function stop = slowWatch(info), pause(30); stop = false; end"
type_line "crash_dumps_octave_core(false); addpath('$module_dir'); randn('seed', 1); X = randn(200, 20000); y = sign(randn(20000, 1)); Xs = sparse(X); ref = Kelvane(0, X(:, 1:300), y(1:300), 0.1, 0.5, 0.9, 25); disp(['REA', 'DY'])"
wait_for READY 120

# Dense, sparse, dense again, a sweep of three settings, then dense,
# sparse and the sweep on all cores: minutes of work each if left alone.
# Then Ctrl+C while an OutputFcn runs (on one thread and with a team
# waiting), and during a run that prints its progress and calls a quick one.
# The last two rounds run on all cores while nproc - 1 other processes
# busy-loop, so that most of the call's threads are descheduled at times.
threads=", 'Threads', $(nproc)"
rounds=("X, y, 0.1" "Xs, y, 0.1" "X, y, 0.1" "X, y, [0.1 0.2 0.3]"
        "X, y, 0.1" "Xs, y, 0.1" "X, y, [0.1 0.2 0.3]"
        "X, y, 0.1" "X, y, [0.1 0.2]" "Xs, y, 0.1"
        "X, y, 0.1" "Xs, y, 0.1")
options=("" "" "" "" "$threads" "$threads" "$threads"
         ", 'OutputFcn', @slowWatch" "$threads, 'OutputFcn', @slowWatch"
         "$threads, 'Verbose', 1000"
         "$threads" "$threads")
busy=(0 0 0 0 0 0 0 0 0 0 1 1)
for round in $(seq ${#rounds[@]}); do
  inputs=${rounds[round - 1]}
  if ((busy[round - 1])); then start_busy $(($(nproc) - 1)); fi
  type_line "h = Kelvane(0, $inputs, 0.5, 0.9, 5e4${options[round - 1]}); disp(['RUN ', 'FINISHED'])"
  sleep 1
  if [[ ${options[round - 1]} == *Verbose* ]]; then
    # The progress lines reach the terminal as they are printed, not at the end.
    check "round $round: first progress line shown during the run" \
      bash -c "grep -q 'Kelvane step 0 of 50000' <<<\"\$1\"" _ "$(screen)"
  fi
  start=$(date +%s%N)
  tmux send-keys -t "$session" C-c
  type_line "disp(sprintf('BACK%d %d', $round, isequal(Kelvane(0, X(:, 1:300), y(1:300), 0.1, 0.5, 0.9, 25), ref)))"
  wait_for "BACK$round" 30
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  stop_busy
  echo "round $round ($inputs${options[round - 1]}$( ((busy[round - 1])) && echo ', busy machine')): prompt back after ${elapsed_ms} ms"
  check "round $round: interrupted call did not finish" bash -c "! grep -q 'RUN FINISHED' <<<\"\$1\"" _ "$(screen)"
  check "round $round: prompt back within a second" test "$elapsed_ms" -lt 1000
  check "round $round: next call gives the right history" bash -c "grep -q 'BACK$round 1' <<<\"\$1\"" _ "$(screen)"
done

type_line "exit"
echo "$passed passed, $failures failed"
((failures == 0))
