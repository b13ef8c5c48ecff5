#!/usr/bin/env bash
# Lints docs/openapi.yaml with a pinned @redocly/cli (installed from the npm
# registry into tools/, which git ignores). Part of the test command.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

REDOCLY_VERSION=2.77.0   # needs Node.js 20.19 or later
TOOLS=$VELKARO_ROOT/tools
REDOCLY=$TOOLS/node_modules/.bin/redocly

# Without the linter the answers test still checks the running service
# against the document.
rc=0
npm_tool_install @redocly/cli "$REDOCLY_VERSION" "$TOOLS" "$REDOCLY" 20.19.0 || rc=$?
case $rc in
  0) ;;
  1) log "WARNING: not linting docs/openapi.yaml: @redocly/cli $REDOCLY_VERSION needs Node.js 20.19 or later; this machine has $(node --version)"
     exit 0 ;;
  *) log "WARNING: not linting docs/openapi.yaml: @redocly/cli $REDOCLY_VERSION could not be installed from the npm registry (npm's reason above)"
     exit 0 ;;
esac
log "linting docs/openapi.yaml"
cd "$VELKARO_ROOT"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
"$REDOCLY" lint docs/openapi.yaml --config docs/redocly.yaml >"$out" 2>&1 || rc=$?
# Drop the framed notice about the Node.js version; keep every finding.
grep -v '[║╔╚]' "$out" | cat -s >&2
exit "$rc"
