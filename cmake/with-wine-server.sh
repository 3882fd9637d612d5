#!/bin/sh
# Runs COMMAND (the Windows build's CTest run) beside one wine server that
# lives until COMMAND ends. Left to itself, each program's wine starts a
# server that exits a few seconds after its last program, and a program
# that starts as that server goes can fail with "wine client error: recvmsg:
# Connection reset by peer" before any of its code runs. The server and the
# prefix's own processes (services, devices) are started here, with no pipe
# of CTest's, so that none of them keeps CTest waiting for output.
# Usage: with-wine-server.sh BUILD_DIR COMMAND [ARGS...]
set -eu
build=$1
shift
wine=$(sed -n 's/^KELVANE_WINE64:FILEPATH=//p' "$build/CMakeCache.txt")
case $wine in
  '' | *-NOTFOUND) exec "$@" ;;  # no wine: CTest runs no Windows program
esac
export WINEPREFIX="$(cd "$build" && pwd)/wine-prefix"
server="$(dirname "$(readlink -f "$wine")")/wineserver"
mkdir -p "$WINEPREFIX"
trap '"$server" -k >/dev/null 2>&1 || true' EXIT
trap 'exit 130' INT TERM
"$server" -p </dev/null >/dev/null 2>&1
"$(dirname "$0")/run-under-wine.sh" "$wine" "$WINEPREFIX" wineboot.exe </dev/null >/dev/null 2>&1
"$@"
