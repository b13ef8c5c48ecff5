#!/usr/bin/env bash
# What counting the metrics costs: the service built from BASE_REV (default
# main, without the change under test) and the working tree's service with
# its ops listener on, side by side against the same MariaDB and Redis.
# wrk runs against each in turn, ROUNDS times per endpoint, so that both
# meet the same machine noise; the median requests/s and their ratio are
# printed.
#
# Settings: BASE_REV (main), ROUNDS (5), DURATION (5s), THREADS (2),
# CONNECTIONS (50), BUILD_DIR (build-bench), SKIP_BUILD=1.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"

BASE_REV=${BASE_REV:-main}
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-5s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-50}
BUILD_DIR=${BUILD_DIR:-$VELKARO_ROOT/build-bench}
# The base's sources go below a build-* folder (ignored by git); its build
# folder sits next to its src/ as in a checkout, so ccache finds what was
# compiled before.
BASE_SRC=$VELKARO_ROOT/build-base-src

install_packages wrk
if [ -z "${SKIP_BUILD:-}" ]; then
  log "building the working tree's velkaro-api in $BUILD_DIR"
  cmake -S "$VELKARO_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" --target velkaro-api -j 2
  log "building velkaro-api of $BASE_REV in $BASE_SRC/build"
  rm -rf "$BASE_SRC/src" "$BASE_SRC/tests"
  mkdir -p "$BASE_SRC"
  git -C "$VELKARO_ROOT" archive "$BASE_REV" | tar -x -C "$BASE_SRC"
  cmake -S "$BASE_SRC" -B "$BASE_SRC/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKARO_TESTS=OFF >/dev/null
  cmake --build "$BASE_SRC/build" --target velkaro-api -j 2
fi

WORK=$(mktemp -d /tmp/velkaro-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$WORK/redis.pid" ] && kill "$(cat "$WORK/redis.pid")" 2>/dev/null || true
  mariadb_stop "$WORK/mariadb" || true
  sleep 0.5
  rm -rf "$WORK"
}
trap cleanup EXIT

DB_PORT=$(free_port)
DB_PASS=$(random_secret)
mariadb_start "$WORK/mariadb" "$DB_PORT"
mariadb_create_schema "$WORK/mariadb" velkaro_bench velkaro "$DB_PASS"
mariadb_sql "$WORK/mariadb" velkaro_bench <"$VELKARO_ROOT/db/seed.sql"
REDIS_PORT=$(free_port)
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no --daemonize yes \
  --pidfile "$WORK/redis.pid" --logfile "$WORK/redis.log"
for _ in $(seq 1 50); do
  [ "$(redis-cli -p "$REDIS_PORT" ping 2>/dev/null)" = PONG ] && break
  sleep 0.1
done
for name in global QuoteEstimateRateLimiter; do
  redis-cli -p "$REDIS_PORT" SET "foodbank:client:ratelimiter:limit:$name" 1e12 >/dev/null
done

# start_service NAME BINARY [VAR=VALUE...]: sets PORT.
start_service() {
  local name=$1 binary=$2 port
  shift 2
  port=$(free_port)
  (cd "$WORK" && exec env port="127.0.0.1:$port" logToConsoleOnly=true \
    BRAMLOT_DB_USER=velkaro BRAMLOT_DB_PASS="$DB_PASS" BRAMLOT_DB_URL="tcp(127.0.0.1:$DB_PORT)" \
    BRAMLOT_DB_SCHEMA="velkaro_bench?parseTime=true" \
    BRAMLOT_READ_DB_USER=velkaro BRAMLOT_READ_DB_PASS="$DB_PASS" BRAMLOT_READ_DB_URL="tcp(127.0.0.1:$DB_PORT)" \
    BRAMLOT_READ_DB_SCHEMA="velkaro_bench?parseTime=true" \
    redisAddr="127.0.0.1:$REDIS_PORT" redisDB=0 skipTLS=true "$@" \
    "$binary" >"$WORK/$name.log" 2>&1) &
  PIDS+=($!)
  for _ in $(seq 1 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/quote/options")" = 200 ] && break
    sleep 0.1
  done
  PORT=$port
}
start_service base "$BASE_SRC/build/velkaro-api"
BASE_PORT=$PORT
start_service metrics "$BUILD_DIR/velkaro-api" OPS_ADDR="127.0.0.1:$(free_port)"
NEW_PORT=$PORT

rps() {  # rps PORT ENDPOINT
  local url="http://127.0.0.1:$1$2"
  if [ "$2" = /api/quote/estimate ]; then
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" -s "$VELKARO_ROOT/bench/estimate.lua" "$url"
  else
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$url"
  fi | awk '/^Requests\/sec:/ {print $2}'
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

printf '%-26s %12s %12s %8s\n' endpoint "base req/s" "metrics" ratio
for endpoint in /api/quote/options /api/quote/estimate; do
  : >"$WORK/base.rps"; : >"$WORK/new.rps"
  for round in $(seq 1 "$ROUNDS"); do
    # Alternate which goes first, so that neither always follows a pause.
    if [ $((round % 2)) = 1 ]; then
      rps "$BASE_PORT" "$endpoint" >>"$WORK/base.rps"; rps "$NEW_PORT" "$endpoint" >>"$WORK/new.rps"
    else
      rps "$NEW_PORT" "$endpoint" >>"$WORK/new.rps"; rps "$BASE_PORT" "$endpoint" >>"$WORK/base.rps"
    fi
  done
  b=$(median <"$WORK/base.rps"); n=$(median <"$WORK/new.rps")
  printf '%-26s %12s %12s %8s\n' "$endpoint" "$b" "$n" "$(awk -v b="$b" -v n="$n" 'BEGIN {printf "%.3f", n / b}')"
  echo "  base rounds: $(tr '\n' ' ' <"$WORK/base.rps")  metrics rounds: $(tr '\n' ' ' <"$WORK/new.rps")"
done
