#!/bin/sh
# Fails when the documents no longer say what the code does:
#   - an identifier Kelvane:... that the gateway (mex/Kelvane.cpp), the
#     helper mex/kelvaneStepSizes.m or an example (examples/*.m) can raise
#     is missing from `help Kelvane` (mex/Kelvane.m) or from every errors
#     table of README.md and doc/*.md (a table row naming it in `code`);
#   - a ratio column of the README's speed table, headed "x / y" for the
#     columns labelled (x) and (y), is not x / y of its own row, to the
#     digits it shows, or the paragraph under the table does not name the
#     host, compiler, Octave, OpenBLAS and load;
#   - CITATION.cff's version or release date is not the one CMakeLists.txt
#     sets.
# (The README's links are checked by check_doc_links.sh.)
#   check_doc_drift.sh ROOT
set -eu
cd "$1"
missing=$(mktemp "${TMPDIR:-/tmp}/kelvane-drift.XXXXXX")
trap 'rm -f "$missing"' EXIT
problems=0
problem() {
  echo "$*"
  problems=$((problems + 1))
}

# The identifiers, with the first file that raises each.
raised=$({
  grep -oE '"Kelvane:[A-Za-z]+"' mex/Kelvane.cpp | sed 's/^/mex\/Kelvane.cpp /'
  for file in mex/kelvaneStepSizes.m examples/*.m; do
    grep -oE "'Kelvane:[A-Za-z]+'" "$file" | sed "s|^|$file |"
  done
} | tr -d "'\"" | awk '!seen[$2]++')
[ -n "$raised" ] || problem "no Kelvane identifier found in the code: is this the tree's root?"

tables=$(grep -h '^|' README.md doc/*.md)
echo "$raised" | while read -r file id; do
  [ -n "$id" ] || continue
  # A whole identifier: invalidOutputFcn is not found in invalidOutputFcnResult.
  grep -qE "$id([^A-Za-z]|\$)" mex/Kelvane.m ||
    echo "$id (raised in $file) is not in help Kelvane (mex/Kelvane.m)"
  printf '%s\n' "$tables" | grep -qF "\`$id\`" ||
    echo "$id (raised in $file) is in no errors table of README.md or doc/*.md"
done >"$missing"
if [ -s "$missing" ]; then
  cat "$missing"
  problems=$((problems + $(wc -l <"$missing")))
fi

# The README's speed table: the first table under "## Speed".
speed=$(awk '
  /^## / { inSpeed = ($0 == "## Speed") }
  inSpeed && /^\|/ { print; table = 1; next }
  inSpeed && table { exit }
' README.md)
if [ -z "$speed" ]; then
  problem "README.md: no table under ## Speed"
else
  ratios=$(printf '%s\n' "$speed" | awk -F'|' '
    function trim(s) { gsub(/^ +| +$/, "", s); return s }
    function decimals(s) { return index(s, ".") ? length(s) - index(s, ".") : 0 }
    NR == 1 {
      for (i = 2; i < NF; i++) {
        head[i] = trim($i)
        if (match(head[i], /\([a-z]\)$/)) label[substr(head[i], RSTART + 1, 1)] = i
      }
      for (i = 2; i < NF; i++)
        if (head[i] ~ /^[a-z] \/ [a-z]$/) {
          top[i] = label[substr(head[i], 1, 1)]; bottom[i] = label[substr(head[i], 5, 1)]
          if (!top[i] || !bottom[i]) { print "README.md speed table: column \"" head[i] "\" names no labelled column"; bad = 1 }
          count++
        }
      if (!count) print "README.md speed table: no ratio column (headed \"x / y\")"
      next
    }
    NR == 2 { next }
    {
      for (i in top) {
        if (!top[i] || !bottom[i]) continue
        shown = trim($i)
        want = sprintf("%.*f", decimals(shown), trim($(top[i])) / trim($(bottom[i])))
        if (shown != want)
          print "README.md speed table, " trim($2) ": " head[i] " is " want ", not " shown
      }
    }')
  if [ -n "$ratios" ]; then
    printf '%s\n' "$ratios"
    problems=$((problems + $(printf '%s\n' "$ratios" | wc -l)))
  fi
  # The paragraph under it says where and how it was measured.
  under=$(awk '
    /^## / { inSpeed = ($0 == "## Speed") }
    inSpeed && /^\|/ { table = 1; next }
    inSpeed && table && /^$/ { if (started) exit; next }
    inSpeed && table { started = 1; print }
  ' README.md)
  for word in Host: g++ Octave OpenBLAS oad; do
    case $under in
      *"$word"*) ;;
      *) problem "README.md: the paragraph under the speed table does not name '$word'" ;;
    esac
  done
fi

# CITATION.cff against the version and release date set in CMakeLists.txt.
version=$(sed -n 's/^project(Kelvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
released=$(sed -n 's/^set(KELVANE_RELEASE_DATE \([0-9-]*\))/\1/p' CMakeLists.txt)
grep -qx "version: $version" CITATION.cff ||
  problem "CITATION.cff: the version is not $version, the one CMakeLists.txt sets"
grep -qx "date-released: $released" CITATION.cff ||
  problem "CITATION.cff: date-released is not $released, the one CMakeLists.txt sets"

if [ "$problems" -gt 0 ]; then
  echo "$problems place(s) where the documents and the code differ"
  exit 1
fi
echo "the documents match the code"
