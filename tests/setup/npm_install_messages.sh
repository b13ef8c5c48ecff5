#!/usr/bin/env bash
# The test command's set-up messages when a pinned npm tool cannot be
# installed: npm's own reason is reported (a refused connection, a
# certificate npm does not trust), never a Node.js version this machine
# already exceeds; only a Node.js that is too old is reported as such. The
# scripts run from a copy of scripts/ whose tools/ is empty, against a
# loopback "registry" that refuses connections or answers TLS with a
# self-signed certificate.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
tls_pid=""
trap '[ -n "$tls_pid" ] && kill "$tls_pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/root"
cp -r "$src/scripts" "$work/root/"
source "$work/root/scripts/lib/common.sh"

# A port nothing listens on, and a TLS server with a self-signed certificate.
refused=$(free_port)
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
tls=$(free_port)
python3 - "$tls" "$work/cert.pem" "$work/key.pem" <<'PY' &
import http.server, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
srv = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), http.server.BaseHTTPRequestHandler)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
PY
tls_pid=$!
for _ in $(seq 50); do port_in_use "$tls" && break; sleep 0.1; done

# No retries: a failed request fails at once. No proxy, the system's CAs.
export npm_config_fetch_retries=0 npm_config_proxy= npm_config_https_proxy= npm_config_noproxy='*'
export npm_config_cache="$work/npm-cache"
failures=0
# Each case: what runs, the registry, then the exit status and a pattern its
# messages (joined into one line) must hold; the messages must never blame the Node.js version
# unless the case says so.
while IFS='|' read -r name cmd registry want_rc want; do
  [ -n "$name" ] || continue
  rc=0
  out=$(npm_config_registry=$registry bash -c "$cmd" 2>&1) || rc=$?
  if [ "$rc" != "$want_rc" ] || ! grep -Eq -- "$want" <<<"$(tr '\n' ' ' <<<"$out")"; then
    echo "FAIL: $name: exit status $rc (want $want_rc), messages lack /$want/:"; echo "$out"
    failures=$((failures + 1))
  elif [[ "$want" != *Node.js* ]] && grep -q 'needs Node.js' <<<"$out"; then
    echo "FAIL: $name: blames the Node.js version:"; echo "$out"
    failures=$((failures + 1))
  fi
done <<CASES
refused download, the function|source $work/root/scripts/lib/common.sh; npm_tool_install @stoplight/prism-cli 5.14.2 $work/p $work/p/node_modules/.bin/prism 18.20.1|http://127.0.0.1:$refused/|2|failed \(exit status [0-9]+, ECONNREFUSED\): .*reason: connect ECONNREFUSED
untrusted certificate, the function|source $work/root/scripts/lib/common.sh; npm_tool_install @stoplight/prism-cli 5.14.2 $work/p $work/p/node_modules/.bin/prism 18.20.1|https://127.0.0.1:$tls/|2|failed \(exit status [0-9]+, [A-Z_]*(SELF_SIGNED|CERT)[A-Z_]*\): .*certificate
Node.js too old, the function|source $work/root/scripts/lib/common.sh; npm_tool_install @stoplight/prism-cli 5.14.2 $work/p $work/p/node_modules/.bin/prism 999.0.0|http://127.0.0.1:$refused/|1|^ *$
Prism, refused download|bash $work/root/scripts/install-prism.sh|http://127.0.0.1:$refused/|0|ECONNREFUSED.*WARNING: Prism 5.14.2 could not be installed from the npm registry
linter, untrusted certificate|bash $work/root/scripts/lint-openapi.sh|https://127.0.0.1:$tls/|0|certificate.*WARNING: not linting docs/openapi.yaml: @redocly/cli [0-9.]+ could not be installed
CASES
[ "$failures" -eq 0 ] || exit 1
echo "npm set-up messages checked"
