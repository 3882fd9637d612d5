#!/usr/bin/env bash
# scripts/ensure-deps.sh against stand-ins for dpkg-query, id and apt-get:
# each target installs what it needs that is missing, and nothing else.
#   ensure_deps_test.sh SCRIPT
set -uo pipefail
script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT

# dpkg-query reports the packages in $MISSING ("all": every one) as not
# installed; id -u prints $FAKE_UID; apt-get logs its package arguments.
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
package=$(eval echo "\${$#}")
case " $MISSING " in
  *" all "* | *" $package "*) exit 1 ;;
esac
printf 'install ok installed'
EOF
cat >"$work/bin/id" <<'EOF'
#!/bin/sh
echo "$FAKE_UID"
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
[ "$1" = install ] || exit 0
shift
for argument in "$@"; do
  case $argument in -*) ;; *) echo "$argument" ;; esac
done >>"$APT_LOG"
EOF
chmod +x "$work/bin/"*

build="g++ make cmake octave octave-dev gnuplot-nox fonts-freefont-otf"
cross="g++-mingw-w64-x86-64-posix wine64 g++-aarch64-linux-gnu qemu-user googletest"
cluster="slurmctld slurmd slurm-client munge iproute2 util-linux"
test_adds="octave-parallel $cluster libgtest-dev binutils tmux $cross"

# name | targets | uid | missing | expected exit | expected installs (sorted)
cases=(
  "demo, all missing|demo|0|all|0|$build"
  "build, all missing|build|0|all|0|$build"
  "package, all missing|package|0|all|0|$build"
  "sweep, all missing|sweep|0|all|0|$build octave-parallel"
  "cluster, all missing|cluster|0|all|0|$build $cluster"
  "test, all missing|test|0|all|0|$build $test_adds"
  "bench, all missing|bench|0|all|0|$build libbenchmark-dev libopenblas0-pthread"
  "demo takes only its own missing ones|demo|0|gnuplot-nox wine64 libgtest-dev libbenchmark-dev|0|gnuplot-nox"
  "test takes the cross tools, not the benchmark's|test|0|wine64 qemu-user libbenchmark-dev|0|wine64 qemu-user"
  "bench takes Google Benchmark, not the cross tools|bench|0|wine64 libbenchmark-dev|0|libbenchmark-dev"
  "two targets install a shared package once|test bench|0|g++ libbenchmark-dev|0|g++ libbenchmark-dev"
  "nothing missing installs nothing|test bench|0||0|"
  "not root: prints the command, installs nothing|demo|1000|octave-dev|1|"
  "unknown target|demos|0|all|1|"
  "no target||0|all|2|"
)

sorted() { tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' '; }

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name targets uid missing want_status want_installs <<<"$entry"
  log="$work/apt.log"
  : >"$log"
  # shellcheck disable=SC2086  # the targets are words
  output=$(PATH="$work/bin:$PATH" MISSING="$missing" FAKE_UID="$uid" APT_LOG="$log" \
           "$script" $targets 2>&1)
  status=$?
  installs=$(sorted <"$log")
  want=$(echo "$want_installs" | sorted)
  if [[ $status != "$want_status" || $installs != "$want" ]]; then
    echo "FAILED: $name: exit $status (want $want_status), installs [$installs] (want [$want])"
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
  if [[ $uid != 0 && $output != *"sudo apt-get install -y $missing"* ]]; then
    echo "FAILED: $name: no sudo line for $missing in: $output"
    failures=$((failures + 1))
  fi
done
[[ $failures -eq 0 ]] && echo "all ${#cases[@]} cases passed"
exit $((failures > 0))
