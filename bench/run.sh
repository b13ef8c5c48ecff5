#!/usr/bin/env bash
# Load benchmark of the two public quote endpoints: starts MariaDB (schema and
# demo data), a Redis whose limits let everything through, and the service
# (Release build) on loopback, then runs wrk against
#   GET  /api/quote/options
#   POST /api/quote/estimate   (body in bench/estimate.lua)
# and prints requests per second and latency for each. Every request pays the
# global rate limit; the estimate route pays its own limiter as well.
#
# Settings: BUILD_DIR (default build-bench), DURATION (10s), THREADS (2),
# CONNECTIONS (50), SKIP_BUILD=1 to use the binary already in BUILD_DIR.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"
source "$VELKARO_ROOT/bench/lib.sh"

BUILD_DIR=${BUILD_DIR:-$VELKARO_ROOT/build-bench}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-50}

install_packages wrk
if [ -z "${SKIP_BUILD:-}" ]; then
  log "building velkaro-api (Release) in $BUILD_DIR"
  cmake -S "$VELKARO_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" --target velkaro-api -j 2
fi

WORK=$(mktemp -d /tmp/velkaro-bench.XXXXXX)
SERVICE_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  bench_stores_stop "$WORK"
  rm -rf "$WORK"
}
trap cleanup EXIT
bench_stores_start "$WORK"

APP_PORT=$(free_port)
log "starting the service on 127.0.0.1:$APP_PORT"
bench_service "$APP_PORT" "$WORK/service.log" -- "$BUILD_DIR/velkaro-api"
BASE="http://127.0.0.1:$APP_PORT"
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$BASE/api/quote/options" && break
  sleep 0.1
done
# Both routes must answer 200 before they are measured (this also creates
# the limiters and loads the pricing snapshot).
OPTIONS_STATUS=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/api/quote/options")
ESTIMATE_STATUS=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data '{"numberOfFamilies":250,"numberOfVolunteers":20,"numberOfItems":1500,"billingFrequency":"monthly","hardware":[{"hardware_id":3,"qty":2}]}' \
  "$BASE/api/quote/estimate")
if [ "$OPTIONS_STATUS" != 200 ] || [ "$ESTIMATE_STATUS" != 200 ]; then
  log "warm-up failed: options $OPTIONS_STATUS, estimate $ESTIMATE_STATUS"
  tail -20 "$WORK/service.log" >&2
  exit 1
fi

run_wrk() {
  local label=$1; shift
  log "wrk -t$THREADS -c$CONNECTIONS -d$DURATION: $label"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" | tee "$WORK/wrk-$label.txt" >&2
}
run_wrk options "$BASE/api/quote/options"
run_wrk estimate -s "$VELKARO_ROOT/bench/estimate.lua" "$BASE/api/quote/estimate"

summary() {
  local f=$WORK/wrk-$1.txt
  local rps avg p50 p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$f")
  avg=$(awk '$1 == "Latency" {print $2; exit}' "$f")
  p50=$(awk '$1 == "50%" {print $2}' "$f")
  p99=$(awk '$1 == "99%" {print $2}' "$f")
  errors=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$f")
  printf '%-34s %12s %10s %10s %10s %10s\n' "$2" "$rps" "$avg" "$p50" "$p99" "${errors:-0}"
}
echo
printf '%-34s %12s %10s %10s %10s %10s\n' "endpoint" "requests/s" "avg" "p50" "p99" "non-2xx"
summary options "GET /api/quote/options"
summary estimate "POST /api/quote/estimate"
echo
# All load comes from one client address: every request that finds the
# record due for a leak queues for the limiter's write lock and, but for the
# first, meets the leak lock.
echo "leak-lock lines in the service log: $(grep -c 'Error leaking bucket' "$WORK/service.log" || true)"
echo "other limiter lines: $(grep -E 'Error (incrementing|getting rate)|less then 0' -c "$WORK/service.log" || true)"
