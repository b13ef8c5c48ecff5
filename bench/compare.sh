#!/usr/bin/env bash
# Two builds of the service side by side against the same MariaDB and Redis:
# the one of BASE_REV (or the binary BASE_BIN) and the working tree's. wrk
# runs against each in turn, ROUNDS times per endpoint, so that both meet the
# same machine noise; the medians of requests/s and of the service's CPU time
# per request (from /proc) and their ratios are printed. On a machine shared
# with builds, single runs of one binary vary by 20 to 40%: this is the way
# to tell two builds apart.
#
# Settings: BASE_REV (HEAD), BASE_BIN (skips building the base), ROUNDS (5),
# DURATION (5s), THREADS (2), CONNECTIONS (32), ENDPOINTS (default: health,
# options, estimate; /api/quote/estimate+clients is the estimate from 10,000
# clients, /api/quote the quote submission), BUILD_DIR (build-bench), SKIP_BUILD=1, NEW_ENV (extra
# VAR=VALUE settings of the working tree's service, e.g. OPS_ADDR=...).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"
source "$VELKARO_ROOT/bench/lib.sh"

BASE_REV=${BASE_REV:-HEAD}
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-5s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-32}
ENDPOINTS=${ENDPOINTS:-/health /api/quote/options /api/quote/estimate}
BUILD_DIR=${BUILD_DIR:-$VELKARO_ROOT/build-bench}
# The base's sources go below a build-* folder (ignored by git); its build
# folder sits next to its src/ as in a checkout, so ccache finds what was
# compiled before.
BASE_SRC=$VELKARO_ROOT/build-base-src
BASE_BIN=${BASE_BIN:-}

install_packages wrk
if [ -z "${SKIP_BUILD:-}" ]; then
  log "building the working tree's velkaro-api in $BUILD_DIR"
  cmake -S "$VELKARO_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKARO_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target velkaro-api -j 2
  if [ -z "$BASE_BIN" ]; then
    log "building velkaro-api of $BASE_REV in $BASE_SRC/build"
    rm -rf "$BASE_SRC/src" "$BASE_SRC/tests"
    mkdir -p "$BASE_SRC"
    git -C "$VELKARO_ROOT" archive "$BASE_REV" | tar -x -C "$BASE_SRC"
    cmake -S "$BASE_SRC" -B "$BASE_SRC/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKARO_TESTS=OFF >/dev/null
    cmake --build "$BASE_SRC/build" --target velkaro-api -j 2
  fi
fi
BASE_BIN=${BASE_BIN:-$BASE_SRC/build/velkaro-api}

WORK=$(mktemp -d /tmp/velkaro-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  bench_stores_stop "$WORK"
  rm -rf "$WORK"
}
trap cleanup EXIT
bench_stores_start "$WORK"

# start_service NAME [VAR=VALUE...] -- BINARY: sets PORT and PID once it answers.
start_service() {
  local name=$1
  shift
  PORT=$(free_port)
  bench_service "$PORT" "$WORK/$name.log" "$@"
  PIDS+=("$SERVICE_PID")
  PID=$SERVICE_PID
  for _ in $(seq 1 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/api/quote/options")" = 200 ] && break
    sleep 0.1
  done
}
start_service base TRUSTED_PROXIES=127.0.0.1 -- "$BASE_BIN"
BASE_PORT=$PORT BASE_PID=$PID
# shellcheck disable=SC2086 # NEW_ENV is a list of settings
start_service new ${NEW_ENV:-} TRUSTED_PROXIES=127.0.0.1 -- "$BUILD_DIR/velkaro-api"
NEW_PORT=$PORT NEW_PID=$PID

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# measure PORT PID ENDPOINT: prints "req/s cpu-us-per-request".
measure() {
  local url="http://127.0.0.1:$1$3" script=() out cpu0 cpu1
  case $3 in
    /api/quote/estimate) script=(-s "$VELKARO_ROOT/bench/estimate.lua") ;;
    /api/quote/estimate+clients) url=${url%+clients}; script=(-s "$VELKARO_ROOT/bench/estimate_clients.lua") ;;
    /api/quote) script=(-s "$VELKARO_ROOT/bench/quote.lua") ;;
  esac
  cpu0=$(cpu_ticks "$2")
  local t0 t1=""
  t0=$(date +%s.%N)
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "${script[@]}" "$url")
  # The quotes' follow-ups run on after wrk: their CPU time counts once the
  # mail sink's count has not moved for a second, and the rate is the
  # quotes over the time until the last mail.
  [ "$3" = /api/quote ] && t1=$(mails_settled "$WORK")
  cpu1=$(cpu_ticks "$2")
  # For the quote, requests per second until its last follow-up was done
  # (the last time the mail sink's count moved).
  awk -v c="$((cpu1 - cpu0))" -v hz="$(getconf CLK_TCK)" -v t0="$t0" -v t1="$t1" \
    '/^Requests\/sec:/ {rps = $2} /requests in/ {n = $1}
     END {if (t1 != "") rps = sprintf("%.0f", n / (t1 - t0)); printf "%s %.0f\n", rps, c / hz * 1e6 / n}' <<<"$out"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ratio() { awk -v b="$1" -v n="$2" 'BEGIN {printf "%.3f", n / b}'; }

printf '%-22s %10s %10s %7s %12s %12s %7s\n' endpoint "base req/s" "new req/s" ratio "base CPU/req" "new CPU/req" ratio
for endpoint in $ENDPOINTS; do
  : >"$WORK/base"; : >"$WORK/new"
  for round in $(seq 1 "$ROUNDS"); do
    # Alternate which goes first, so that neither always follows a pause.
    if [ $((round % 2)) = 1 ]; then
      measure "$BASE_PORT" "$BASE_PID" "$endpoint" >>"$WORK/base"; measure "$NEW_PORT" "$NEW_PID" "$endpoint" >>"$WORK/new"
    else
      measure "$NEW_PORT" "$NEW_PID" "$endpoint" >>"$WORK/new"; measure "$BASE_PORT" "$BASE_PID" "$endpoint" >>"$WORK/base"
    fi
  done
  br=$(cut -d' ' -f1 "$WORK/base" | median); nr=$(cut -d' ' -f1 "$WORK/new" | median)
  bc=$(cut -d' ' -f2 "$WORK/base" | median); nc=$(cut -d' ' -f2 "$WORK/new" | median)
  printf '%-22s %10s %10s %7s %10s us %10s us %7s\n' "$endpoint" "$br" "$nr" "$(ratio "$br" "$nr")" "$bc" "$nc" "$(ratio "$bc" "$nc")"
done
