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

# Without Prism check_proxy.py reports itself skipped; the answers test
# still runs.
rc=0
npm_tool_install @stoplight/prism-cli "$PRISM_VERSION" "$PREFIX" "$PRISM" 18.20.1 || rc=$?
case $rc in
  0) ;;
  1) log "WARNING: not installing Prism $PRISM_VERSION: it needs Node.js 18.20.1 or later; this machine has $(node --version)" ;;
  *) log "WARNING: Prism $PRISM_VERSION could not be installed from the npm registry (npm's reason above): the openapi_proxy test will be skipped" ;;
esac
