#!/usr/bin/env bash
# verify-nginx.sh: checks deploy/nginx/velkaro-api.conf with `nginx -t`,
# made runnable here (ports, certificate and paths replaced as the drill
# does). Exits 77 (skipped) where nginx is not installed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/nginx.sh"
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  echo "nginx is not installed: the configuration is not checked"
  exit 77
fi
PATH=$PATH:/usr/sbin
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
nginx_conf_local "$dir" 18080 18443 127.0.0.1:18081 127.0.0.1:18082
nginx -t -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log"
echo "deploy/nginx/velkaro-api.conf verified"
