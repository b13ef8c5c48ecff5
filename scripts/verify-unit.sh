#!/usr/bin/env bash
# verify-unit.sh BINARY: checks deploy/velkaro-api.service with
# systemd-analyze verify, with ExecStart pointing at BINARY (the unit names
# the installed path, which need not exist here). Any finding fails. Exits 77
# (skipped) where systemd-analyze is not available. Its manual page comes
# with the package, so the Documentation= link is not looked up here.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not available: the unit is not checked"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=/usr/sbin/velkaro-api|ExecStart=$binary|" "$root/deploy/velkaro-api.service" >"$dir/velkaro-api.service"
grep -q "^ExecStart=$binary\$" "$dir/velkaro-api.service" || { echo "ExecStart=/usr/sbin/velkaro-api not found in the unit"; exit 1; }
out=$(cd "$dir" && systemd-analyze verify --man=no ./velkaro-api.service 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
# The stop time-out must leave room for the 30-second drain.
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\?$/\1/p' "$dir/velkaro-api.service")
[ "${stop:-0}" -gt 30 ] || { echo "TimeoutStopSec must exceed the 30 s drain"; exit 1; }
echo "deploy/velkaro-api.service verified"
