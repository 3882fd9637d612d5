#!/usr/bin/env bash
# The README's first call, pasted into Octave as a new user would, from a
# folder that holds build/ (the module) and examples/: it must run to its
# end, print the identifier it catches, and print no warning and no error.
#   readme_first_call.sh OCTAVE_CLI MODULE_DIR SOURCE_DIR
set -uo pipefail
octave_cli=$1
module=$2
source=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT
ln -s "$module" "$work/build"
ln -s "$source/examples" "$work/examples"
ln -s "$source/data" "$work/data"
awk '/^## A first call/ { inSection = 1 }
     inSection && /^```matlab/ { inCode = 1; next }
     inCode && /^```/ { exit }
     inCode' "$source/README.md" >"$work/first_call.m"
if [[ ! -s $work/first_call.m ]]; then
  echo "FAILED: no matlab block under '## A first call' in README.md"
  exit 1
fi
cd "$work" || exit 1
output=$("$octave_cli" --no-gui --no-history --norc --quiet \
         --eval "eval (fileread ('first_call.m'))" 2>&1)
status=$?
echo "$output"
if [[ $status -ne 0 ]] || grep -qiE 'warning|error' <<<"$output" ||
   ! grep -qx 'Kelvane:invalidThreads' <<<"$output"; then
  echo "FAILED: the README's first call (exit $status) printed a warning or an error," \
       "or not the identifier it catches"
  exit 1
fi
