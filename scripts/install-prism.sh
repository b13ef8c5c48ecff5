#!/usr/bin/env bash
# Installs a pinned Prism (@stoplight/prism-cli, from the npm registry) into
# tools/prism, which git ignores: tests/openapi/check_proxy.py runs it as a
# validating proxy in front of the service. Part of the test command; Prism
# needs no network once installed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

PRISM_VERSION=5.14.2   # needs Node.js 18.20.1 or later
PREFIX=$VELKARO_ROOT/tools/prism
PRISM=$PREFIX/node_modules/.bin/prism

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  install_packages nodejs npm
fi
if ! node -e 'const [a,b,c]=process.versions.node.split(".").map(Number); process.exit(a>18||(a==18&&(b>20||(b==20&&c>=1)))?0:1)'; then
  # check_proxy.py then reports itself skipped; the answers test still runs.
  log "WARNING: not installing Prism $PRISM_VERSION: it needs Node.js 18.20.1 or later; this machine has $(node --version)"
  exit 0
fi
if [ "$("$PRISM" --version 2>/dev/null | head -1)" != "$PRISM_VERSION" ]; then
  log "installing @stoplight/prism-cli $PRISM_VERSION into $PREFIX"
  mkdir -p "$PREFIX"
  npm install --prefix "$PREFIX" --no-audit --no-fund --loglevel=error "@stoplight/prism-cli@$PRISM_VERSION" >/dev/null
fi
