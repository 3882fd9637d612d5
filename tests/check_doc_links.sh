#!/bin/sh
# Fails if a relative link or an anchor in the given Markdown pages leads
# nowhere: the file or folder must exist, and "#anchor" must be a heading of
# the page it points into, as GitHub names headings (lower case, ASCII
# punctuation but '-' and '_' dropped, each space a '-', a repeated heading
# suffixed -1, -2, ...). Links inside code (fenced blocks and `spans`) and
# links with a scheme (https:, mailto:) are not checked.
#   check_doc_links.sh ROOT [PAGE...]    pages relative to ROOT;
#                                         by default README.md and doc/*.md
set -eu
root=$1
shift
cd "$root"
if [ $# -eq 0 ]; then
  set -- README.md doc/*.md
fi

# A page's anchors are read from its headings the first time a link needs
# them, whether or not the page is one of those checked.
LC_ALL=C awk '
function normalise(path,    parts, kept, count, i, out, n) {
  count = split(path, parts, "/")
  n = 0
  for (i = 1; i <= count; i++) {
    if (parts[i] == "" || parts[i] == ".") continue
    if (parts[i] == ".." && n > 0 && kept[n] != "..") { n--; continue }
    kept[++n] = parts[i]
  }
  out = ""
  for (i = 1; i <= n; i++) out = out (i > 1 ? "/" : "") kept[i]
  return out == "" ? "." : out
}
function folder(path) {
  return path ~ /\// ? substr(path, 1, match(path, /\/[^\/]*$/) - 1) : "."
}
function isFence(line) {
  return line ~ /^ *(```|~~~)/
}
function anchorOf(title,    text, i, c, out) {
  # A link in a heading counts by its text.
  while (match(title, /\[[^]]*\]\([^)]*\)/)) {
    text = substr(title, RSTART + 1, RLENGTH)
    sub(/\].*/, "", text)
    title = substr(title, 1, RSTART - 1) text substr(title, RSTART + RLENGTH)
  }
  title = tolower(title)
  out = ""
  for (i = 1; i <= length(title); i++) {
    c = substr(title, i, 1)
    if (c == " ") out = out "-"
    else if (c == "-" || c == "_" || c !~ /[[:punct:]]/) out = out c
  }
  return out
}
function loadAnchors(page,    line, fenced, title, anchor, suffix) {
  loaded[page] = 1
  fenced = 0
  while ((getline line < page) > 0) {
    if (isFence(line)) { fenced = !fenced; continue }
    if (fenced || line !~ /^#+ /) continue
    title = line
    sub(/^#+ +/, "", title)
    sub(/ +#* *$/, "", title)
    anchor = anchorOf(title)
    if ((page, anchor) in anchors) {
      suffix = 1
      while ((page, anchor "-" suffix) in anchors) suffix++
      anchor = anchor "-" suffix
    }
    anchors[page, anchor] = 1
  }
  close(page)
}
function report(message) {
  print FILENAME ":" FNR ": " message
  broken++
}
FNR == 1 { fenced = 0; page = normalise(FILENAME) }
isFence($0) { fenced = !fenced; next }
fenced { next }
{
  line = $0
  gsub(/`[^`]*`/, "", line)                    # code spans
  while (match(line, /\]\([^)]*\)/)) {
    target = substr(line, RSTART + 2, RLENGTH - 3)
    line = substr(line, RSTART + RLENGTH)
    sub(/^</, "", target); sub(/>$/, "", target)
    sub(/ .*/, "", target)                       # a title after the target
    if (target ~ /^[A-Za-z][A-Za-z0-9+.-]*:/) continue
    if (target == "") { report("empty link"); continue }
    path = target; anchor = ""
    if (index(target, "#")) {
      path = substr(target, 1, index(target, "#") - 1)
      anchor = substr(target, index(target, "#") + 1)
      if (anchor == "") { report("empty anchor in " target); continue }
    }
    if (path == "") into = page
    else {
      into = normalise(folder(FILENAME) "/" path)
      if (system("test -e \"" into "\"") != 0) { report("no file " target); continue }
    }
    if (anchor == "") continue
    if (system("test -f \"" into "\"") != 0) { report(target ": an anchor into a folder"); continue }
    if (!(into in loaded)) loadAnchors(into)
    if (!((into, anchor) in anchors)) report("no heading #" anchor " in " into " (" target ")")
  }
}
END {
  if (broken) { print broken " broken link(s)"; exit 1 }
}
' "$@" || exit 1
echo "links resolve in: $*"
