#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16 with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for SECONDS
# (default 60), starting from its corpus in fuzz/corpus/TARGET. An input that
# makes a target fail is saved into that folder (crash-*, leak-*, timeout-*,
# oom-*), where it stays as a regression case: every later run tries it
# first. New inputs the fuzzer finds interesting stay in a temporary folder.
#
#   scripts/fuzz.sh [SECONDS]      all targets
#   FUZZ_TARGETS="forms" scripts/fuzz.sh 300
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

duration=${1:-60}
build=$VELKARO_ROOT/build-fuzz
install_packages $FUZZ_PACKAGES
log "fuzz: building the targets in $build"
cmake -S "$VELKARO_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKARO_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d /tmp/velkaro-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
targets=${FUZZ_TARGETS:-$(cd "$build" && ls fuzz_* | sed 's/^fuzz_//')}
[ -n "$targets" ] || { log "fuzz: no targets built"; exit 1; }
failed=()
for name in $targets; do
  corpus=$VELKARO_ROOT/fuzz/corpus/$name
  mkdir -p "$corpus" "$work/$name"
  log "fuzz: $name for ${duration}s"
  if "$build/fuzz_$name" -max_total_time="$duration" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$corpus/" "$work/$name" "$corpus" >"$work/$name.log" 2>&1; then
    grep -E "^stat::number_of_executed_units" "$work/$name.log" | sed "s/^/    $name /" >&2 || true
  else
    tail -40 "$work/$name.log" >&2
    log "fuzz: $name failed; the input is in $corpus (commit it with the fix)"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  log "fuzz: failing targets: ${failed[*]}"
  exit 1
fi
log "fuzz: no findings"
