#!/bin/sh
# Stands in for octave-cli on the hosts of slurm_cluster_cases.m (its
# 'Octave' option): does to the run folder, the current directory, what
# KELVANE_SHARE_FAULT says, then runs octave-cli with the share's arguments.
#   modes      notes the mode of the folder and of each file in it, while
#              the job runs, in $HOME/modes_<task>.txt
#   nojob      removes job.mat, so that the share cannot read its job
#   swapped, bits, short, truncated
#              share 2 waits (30 s at most) for share 1's result, then
#              puts share 1's file in place of its own and stops (swapped),
#              or changes 8 bytes of H in it, cuts its last column (short)
#              or cuts the file to half its length (truncated), each under
#              another name and renamed, before it runs its own share
set -eu
task=${SLURM_ARRAY_TASK_ID:-0}
fault=${KELVANE_SHARE_FAULT:-}

wait_for_share_1() {
  tries=0
  until [ -e share_1.mat ]; do
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || exit 1
    sleep 0.1
  done
}

case $fault in
  modes) stat -c '%a %n' . * >"$HOME/modes_$task.txt" ;;
  nojob) rm -f job.mat ;;
  swapped|bits|short|truncated)
    if [ "$task" = 2 ]; then
      wait_for_share_1
      size=$(stat -c %s share_1.mat)
      case $fault in
        swapped) cp share_1.mat share_2.mat.new && mv share_2.mat.new share_2.mat; exit 0 ;;
        bits)
          cp share_1.mat share_1.mat.new
          # H is near the end, before the checksum of 64 hex digits.
          printf '\377\377\377\377\377\377\377\377' |
            dd of=share_1.mat.new bs=1 seek=$((size - 1000)) conv=notrunc 2>/dev/null ;;
        short)
          octave-cli --no-gui --norc --quiet --eval \
            "r = load('share_1.mat'); r.H(:, end) = []; save('-binary', 'share_1.mat.new', '-struct', 'r');" ;;
        truncated) head -c $((size / 2)) share_1.mat >share_1.mat.new ;;
      esac
      mv share_1.mat.new share_1.mat
    fi ;;
esac
exec octave-cli "$@"
