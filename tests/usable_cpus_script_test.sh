#!/usr/bin/env bash
# scripts/usable-cpus.sh on made-up control-group trees: the affinity mask's
# count unless a quota on the way to the root allows fewer CPUs.
#   usable_cpus_script_test.sh SCRIPT
set -uo pipefail
script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-cpus.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The affinity mask: the first two CPUs, so every quota below is tighter
# or looser than it.
mask=0,1
mask_cpus=2

# name | /proc/self/cgroup | files (path=content; ...) | expected
cases=(
  "v2, no quota|0::/job|job/cpu.max=max 100000|$mask_cpus"
  "v2, one CPU|0::/job|job/cpu.max=100000 100000|1"
  "v2, 1.5 CPUs round up|0::/job|job/cpu.max=150000 100000|2"
  "v2, less than one CPU is one|0::/job|job/cpu.max=20000 100000|1"
  "v2, a looser quota than the mask|0::/job|job/cpu.max=800000 100000|$mask_cpus"
  "v2, the parent's quota is tighter|0::/a/b|a/cpu.max=100000 100000;a/b/cpu.max=max 100000|1"
  "v2, the child's quota is tighter|0::/a/b|a/cpu.max=400000 100000;a/b/cpu.max=50000 100000|1"
  "v2 beside v1, under unified/|0::/job|unified/job/cpu.max=100000 100000|1"
  "v1, no quota|4:cpu,cpuacct:/job|cpu,cpuacct/job/cpu.cfs_quota_us=-1;cpu,cpuacct/job/cpu.cfs_period_us=100000|$mask_cpus"
  "v1, one CPU|4:cpu,cpuacct:/job|cpu,cpuacct/job/cpu.cfs_quota_us=100000;cpu,cpuacct/job/cpu.cfs_period_us=100000|1"
  "v1, cpu mounted alone|1:cpu:/job|cpu/job/cpu.cfs_quota_us=50000;cpu/job/cpu.cfs_period_us=100000|1"
  "v1, quota on another controller's line is not the CPU's|4:memory:/job|memory/job/cpu.cfs_quota_us=100000;memory/job/cpu.cfs_period_us=100000|$mask_cpus"
  "no cgroup file|||$mask_cpus"
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name self files want <<<"$entry"
  tree="$work/tree"
  rm -rf "$tree"
  mkdir -p "$tree"
  self_file="$work/no-such-file"
  if [[ -n $self ]]; then
    self_file="$work/self"
    echo "$self" >"$self_file"
  fi
  while IFS= read -r file; do
    [[ -z $file ]] && continue
    path=${file%%=*}
    mkdir -p "$tree/$(dirname "$path")"
    echo "${file#*=}" >"$tree/$path"
  done < <(tr ';' '\n' <<<"$files")
  got=$(KELVANE_CGROUP_ROOT="$tree" KELVANE_SELF_CGROUP="$self_file" taskset -c "$mask" "$script")
  if [[ $got != "$want" ]]; then
    echo "FAILED: $name: $got CPUs, want $want"
    failures=$((failures + 1))
  fi
done
[[ $failures -eq 0 ]] && echo "all ${#cases[@]} cases passed"
exit $((failures > 0))
