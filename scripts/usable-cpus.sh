#!/bin/sh
# Prints how many CPUs this process may use: those of its affinity mask
# (nproc), or fewer when a CPU quota applies to its control group or to one
# above it (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us,
# rounded up). The Makefile's JOBS: build jobs, CTest's parallelism and the
# tests' shards.
# KELVANE_CGROUP_ROOT and KELVANE_SELF_CGROUP stand for /sys/fs/cgroup and
# /proc/self/cgroup in the tests.
root=${KELVANE_CGROUP_ROOT:-/sys/fs/cgroup}
self=${KELVANE_SELF_CGROUP:-/proc/self/cgroup}
# (macOS has no nproc: getconf counts its CPUs.)
cpus=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)

# The quota in CPUs, rounded up, of QUOTA and PERIOD; nothing for none.
quota_cpus() {
  case $1 in max | -1 | "") return ;; esac
  awk -v q="$1" -v p="$2" 'BEGIN { if (p > 0) { n = int(q / p); if (n * p < q) n++; print (n < 1 ? 1 : n) } }'
}

# The tightest quota from DIR up to ROOT.
tightest() {  # ROOT DIR FORMAT
  dir=$2
  while :; do
    limit=
    if [ "$3" = v2 ] && [ -r "$dir/cpu.max" ]; then
      read -r quota period <"$dir/cpu.max"
      limit=$(quota_cpus "$quota" "$period")
    elif [ "$3" = v1 ] && [ -r "$dir/cpu.cfs_quota_us" ] && [ -r "$dir/cpu.cfs_period_us" ]; then
      limit=$(quota_cpus "$(cat "$dir/cpu.cfs_quota_us")" "$(cat "$dir/cpu.cfs_period_us")")
    fi
    if [ -n "$limit" ] && [ "$limit" -lt "$cpus" ]; then cpus=$limit; fi
    [ "$dir" = "$1" ] || [ "${#dir}" -le "${#1}" ] && break
    dir=${dir%/*}
  done
}

if [ -r "$self" ]; then
  while IFS=: read -r _ controllers path; do
    path=${path%/}
    case ",$controllers," in
      ,,)  # v2: at the root, or beside v1's at unified/
        for mount in "$root" "$root/unified"; do
          [ -d "$mount$path" ] && tightest "$mount" "$mount$path" v2
        done ;;
      *,cpu,*)
        for mount in "$root/cpu" "$root/cpu,cpuacct" "$root/cpuacct,cpu"; do
          [ -d "$mount" ] && tightest "$mount" "$mount$path" v1
        done ;;
    esac
  done <"$self"
fi
echo "$cpus"
