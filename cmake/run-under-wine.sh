#!/bin/sh
# Runs a Windows program under wine, in a prefix of its own that the first
# call makes (under a lock, since CTest starts programs in parallel).
# Usage: run-under-wine.sh WINE64 PREFIX PROGRAM [ARGS...]
set -eu
wine=$1
export WINEPREFIX=$2
shift 2
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and wine would try to fetch them.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
(
  flock 9
  if [ ! -f "$WINEPREFIX/kelvane-ready" ]; then
    "$wine" wineboot.exe --init </dev/null >/dev/null 2>&1 9>&-
    touch "$WINEPREFIX/kelvane-ready"
  fi
) 9>"$WINEPREFIX.lock"
exec "$wine" "$@"
