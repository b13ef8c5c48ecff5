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

if ! npm_tool_install @stoplight/prism-cli "$PRISM_VERSION" "$PREFIX" "$PRISM" 18.20.1; then
  # check_proxy.py then reports itself skipped; the answers test still runs.
  log "WARNING: not installing Prism $PRISM_VERSION: it needs Node.js 18.20.1 or later; this machine has $(node --version)"
fi
