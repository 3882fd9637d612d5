#!/usr/bin/env bash
# scripts/ensure-deps.sh against stand-ins for dpkg-query, id and apt-get:
# each target installs what it needs that is missing, and nothing else, and
# waits for a package manager that another program holds. Without
# dpkg-query (another Unix), against stand-ins for the tools themselves: it
# goes on when they are there, and names what is missing with its install
# lines when not.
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
# While $LOCKED_CALLS is above the calls made so far, apt-get fails as it
# does when another one holds the lock.
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
calls=$(cat "$APT_CALLS" 2>/dev/null || echo 0)
echo $((calls + 1)) >"$APT_CALLS"
if [ "$calls" -lt "${LOCKED_CALLS:-0}" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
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
# | apt-get calls refused for the lock (default none)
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
  "a busy package manager is waited for|demo|0|octave-dev|0|octave-dev|2"
  "one busy past the wait is named|demo|0|octave-dev|1||9"
)

sorted() { tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' '; }

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name targets uid missing want_status want_installs locked <<<"$entry"
  log="$work/apt.log"
  : >"$log"
  rm -f "$work/apt.calls"
  # shellcheck disable=SC2086  # the targets are words
  output=$(PATH="$work/bin:$PATH" MISSING="$missing" FAKE_UID="$uid" APT_LOG="$log" \
           APT_CALLS="$work/apt.calls" LOCKED_CALLS="${locked:-0}" \
           KELVANE_APT_WAIT=2 KELVANE_APT_POLL=1 "$script" $targets 2>&1)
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
  if [[ -n ${locked:-} && $output != *"package manager"*"busy"* ]]; then
    echo "FAILED: $name: nothing said of the busy package manager in: $output"
    failures=$((failures + 1))
  fi
done

# Another Unix: a PATH with no dpkg-query, holding the few programs the
# script runs and stand-ins for the tools, each present unless the case
# names it absent; the compiler takes C++17 unless $OLD_CXX is set, and
# cmake reports $CMAKE_VERSION.
mkdir "$work/unix"
for program in bash awk sed tr cat; do
  ln -s "$(command -v "$program")" "$work/unix/$program"
done
cat >"$work/unix/tool.present" <<'EOF'
#!/bin/sh
case ${0##*/} in
  c++) [ -z "$OLD_CXX" ] || exit 1; cat >/dev/null ;;
  cmake) echo "cmake version $CMAKE_VERSION" ;;
esac
exit 0
EOF
chmod +x "$work/unix/tool.present"

# name | targets | absent tools | old compiler | cmake version | expected exit
# | texts the output must hold, separated by ';'
unix_cases=(
  "build, every tool there|build||||0|"
  "demo, every tool there|demo||||0|"
  "package, every tool there|package||||0|"
  "demo without gnuplot|demo|gnuplot|||1|gnuplot (the demo's plot);apt-get install -y gnuplot-nox;dnf install -y gnuplot;brew install gnuplot"
  "build needs no gnuplot|build|gnuplot|||0|"
  "no mkoctfile|build|mkoctfile|||1|mkoctfile;apt-get install -y octave-dev;dnf install -y octave-devel;brew install octave"
  "no Octave at all|demo|octave-cli mkoctfile|||1|Octave (octave-cli), mkoctfile;apt-get install -y octave octave-dev;dnf install -y octave octave-devel;brew install octave"
  "no compiler|build|c++|||1|a C++17 compiler;apt-get install -y g++;dnf install -y gcc-c++"
  "a compiler without C++17|build||old||1|a C++17 compiler"
  "CMake too old|build|||3.10.2|1|CMake 3.18 or later;apt-get install -y cmake"
  "no CMake|build|cmake|||1|CMake 3.18 or later;brew install cmake"
  "test goes on, saying what was not checked|test||||0|only the build's tools were checked"
)
for entry in "${unix_cases[@]}"; do
  IFS='|' read -r name targets absent old_cxx cmake_version want_status want_text <<<"$entry"
  for tool in c++ cmake octave-cli mkoctfile gnuplot; do
    rm -f "$work/unix/$tool"
    [[ " $absent " == *" $tool "* ]] || ln -s tool.present "$work/unix/$tool"
  done
  # shellcheck disable=SC2086  # the targets are words
  output=$(PATH="$work/unix" CXX="" OLD_CXX="$old_cxx" CMAKE_VERSION="${cmake_version:-3.25.1}" \
           "$work/unix/bash" "$script" $targets 2>&1)
  status=$?
  if [[ $status != "$want_status" ]]; then
    echo "FAILED: $name: exit $status (want $want_status)"
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
  IFS=';' read -r -a wanted <<<"$want_text"
  for text in "${wanted[@]}"; do
    if [[ $output != *"$text"* ]]; then
      echo "FAILED: $name: no \"$text\" in: $output"
      failures=$((failures + 1))
    fi
  done
done
[[ $failures -eq 0 ]] && echo "all $((${#cases[@]} + ${#unix_cases[@]})) cases passed"
exit $((failures > 0))
