#!/usr/bin/env bash
# verify-nginx.sh: checks deploy/nginx/velkaro-api.conf with `nginx -t`,
# made runnable here (ports, certificate and paths replaced as the drill
# does), then runs it and checks that the staff paths (/admin/, /api/admin/)
# refuse a client outside the staff networks (from 127.0.0.2) while the
# public paths and this host pass through to the copies (none run here: 502).
# Exits 77 (skipped) where nginx is not installed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/nginx.sh"
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  echo "nginx is not installed: the configuration is not checked"
  exit 77
fi
PATH=$PATH:/usr/sbin
dir=$(mktemp -d)
trap 'nginx_stop "$dir"; rm -rf "$dir"; free_ports_release' EXIT
http_port=$(free_port) https_port=$(free_port) upstream=$(free_port)
nginx_conf_local "$dir" "$http_port" "$https_port" "127.0.0.1:$upstream"
nginx -t -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log"

nginx_start "$dir"
failed=0
while read -r from path want; do
  got=$(curl -s -o /dev/null -w '%{http_code}' --interface "$from" --cacert "$dir/ca.crt" \
    "https://localhost:$https_port$path")
  if [ "$got" != "$want" ]; then
    echo "FAIL: $path from $from: $got, expected $want" >&2
    failed=1
  fi
done <<'CASES'
127.0.0.2 /admin/ 403
127.0.0.2 /api/admin/whoami 403
127.0.0.2 /api/%61dmin/whoami 403
127.0.0.2 /api//admin/whoami 403
127.0.0.2 /api/quote/options 502
127.0.0.2 /health 502
127.0.0.1 /admin/ 502
127.0.0.1 /api/admin/whoami 502
CASES
[ "$failed" = 0 ] || exit 1
echo "deploy/nginx/velkaro-api.conf verified"
