#!/usr/bin/env bash
# check_doc_drift.sh against copies of this tree's documents and code, each
# with one drift made on purpose: the check must pass on the tree as it is
# and fail on each, naming what drifted.
#   doc_drift_test.sh CHECK ROOT
set -uo pipefail
check=$1
root=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-drift-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

copy_tree() {  # DESTINATION
  mkdir -p "$1/mex" "$1/doc" "$1/examples"
  cp "$root/README.md" "$root/CITATION.cff" "$root/CMakeLists.txt" "$1/"
  cp "$root"/doc/*.md "$1/doc/"
  cp "$root"/mex/Kelvane.m "$root"/mex/Kelvane.cpp "$root"/mex/kelvaneStepSizes.m "$1/mex/"
  cp "$root"/examples/*.m "$1/examples/"
}

# name @ file @ sed script making the drift @ text the report must hold
cases=(
  "a ratio that is not its columns'@README.md@s/| 7\.21 |/| 7.31 |/@c / a is 7.21, not 7.31"
  "a ratio column naming no column@README.md@s/| c \/ a |/| e \/ a |/@names no labelled column"
  "no ratio column at all@README.md@s/| c \/ a | d \/ b |/| c over a | d over b |/@no ratio column"
  "a host line without OpenBLAS@README.md@s/OpenBLAS 0\.3\.21/a BLAS/@does not name 'OpenBLAS'"
  "an identifier left out of the help@mex/Kelvane.m@/Kelvane:yTooShort/d@Kelvane:yTooShort (raised in mex/Kelvane.cpp) is not in help Kelvane"
  "a longer identifier does not stand for a shorter one@mex/Kelvane.m@/Kelvane:invalidOutputFcn  /d@Kelvane:invalidOutputFcn (raised in mex/Kelvane.cpp) is not in help Kelvane"
  "an identifier left out of the errors tables@doc/classes.md@/^| \`Kelvane:yTooShort\`/d@Kelvane:yTooShort (raised in mex/Kelvane.cpp) is in no errors table"
  "an example's new identifier@examples/slurm_sweep.m@\$a error('Kelvane:hostMelted', 'x');@Kelvane:hostMelted (raised in examples/slurm_sweep.m) is not in help Kelvane"
  "the helper's identifier left out of the tables@doc/classes.md@/^| \`Kelvane:flatObjective\`/d@Kelvane:flatObjective (raised in mex/kelvaneStepSizes.m) is in no errors table"
  "a citation of another version@CITATION.cff@s/^version: .*/version: 0.9.0/@CITATION.cff: the version is not"
  "a citation of another date@CITATION.cff@s/^date-released: .*/date-released: 2020-01-01/@CITATION.cff: date-released is not"
)

failures=0
copy_tree "$work/as-is"
if ! output=$(sh "$check" "$work/as-is" 2>&1); then
  echo "FAILED: the tree as it is: $output"
  failures=$((failures + 1))
fi
for entry in "${cases[@]}"; do
  IFS='@' read -r name file script want <<<"$entry"
  tree="$work/case"
  rm -rf "$tree"
  copy_tree "$tree"
  sed -i "$script" "$tree/$file"
  if cmp -s "$root/$file" "$tree/$file"; then
    echo "FAILED: $name: the sed script changed nothing in $file"
    failures=$((failures + 1))
    continue
  fi
  output=$(sh "$check" "$tree" 2>&1)
  status=$?
  if [[ $status -eq 0 || $output != *"$want"* ]]; then
    echo "FAILED: $name: exit $status, want a failure saying \"$want\"; got:"
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
done
[[ $failures -eq 0 ]] && echo "all $((${#cases[@]} + 1)) cases passed"
exit $((failures > 0))
