#!/usr/bin/env bash
# Load benchmark of the service against two yardsticks, all in one run on one
# machine so that the figures can be compared as ratios:
#   nginx          serving the estimate answer's bytes as a static file
#   nginx+Lua      the estimate's floor: the Redis work of the global and the
#                  route limiter (the service's keys and commands, the 8 of a
#                  request in one round trip on a kept-alive connection, a leak
#                  every 2 s per client; bench/limiter_peer.lua) and then the
#                  estimate answer's bytes, from one client and from 10,000
#   redis-benchmark INCRBYFLOAT at the same concurrency, plain and pipelined by 4
#   the service    the public routes but the newsletter signup: GET /health, GET
#                  /api/quote/options, GET /api/testimonials, GET
#                  /api/countries, GET /api/provinces/1, POST
#                  /api/quote/referral/validate, POST /api/quote/estimate
#                  from one client and from 10,000 clients (X-Forwarded-For,
#                  TRUSTED_PROXIES=127.0.0.1), PUT /api/quote
# Starts MariaDB (schema and demo data), a Redis whose limits let everything
# through (the benchmark measures the limiter's cost, not its refusals) and
# the service (Release build) on loopback, and prints one table: requests per
# second, p50, p99, CPU time per request (the service's or nginx's, from /proc), the service's peak
# RSS, requests per second as a share of nginx's, and Redis commands per
# request (INFO commandstats).
#
# The quotes' follow-ups send their e-mails to a mail sink that accepts them
# (bench/mail_sink.py); Invoice Ninja is not configured.
#
# Settings: BUILD_DIR (default build-bench), DURATION (8s), THREADS (2),
# CONNECTIONS (32), SKIP_BUILD=1 to use the binary already in BUILD_DIR,
# PERF=1 to record the service with perf (linux-perf) during the estimate
# (from one client and from 10,000) and PUT /api/quote and print, per case,
# where its CPU time goes and its context switches and system calls per
# request (perf stat).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"
source "$VELKARO_ROOT/bench/lib.sh"

BUILD_DIR=${BUILD_DIR:-$VELKARO_ROOT/build-bench}
DURATION=${DURATION:-8s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-32}
BENCH=$VELKARO_ROOT/bench

install_packages wrk nginx-light libnginx-mod-http-lua
[ -n "${PERF:-}" ] && install_packages linux-perf
if [ -z "${SKIP_BUILD:-}" ]; then
  log "building velkaro-api (Release) in $BUILD_DIR"
  cmake -S "$VELKARO_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKARO_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target velkaro-api -j 2
fi

WORK=$(mktemp -d /tmp/velkaro-bench.XXXXXX)
SERVICE_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  [ -f "$WORK/nginx-lua.pid" ] && kill "$(cat "$WORK/nginx-lua.pid")" 2>/dev/null || true
  bench_stores_stop "$WORK"
  rm -rf "$WORK"
}
trap cleanup EXIT

bench_stores_start "$WORK"

APP_PORT=$(free_port)
log "starting the service on 127.0.0.1:$APP_PORT"
bench_service "$APP_PORT" "$WORK/service.log" TRUSTED_PROXIES=127.0.0.1 -- "$BUILD_DIR/velkaro-api"
BASE="http://127.0.0.1:$APP_PORT"
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$BASE/health" && break
  sleep 0.1
done
# Every route must answer 200 before it is measured (this also creates the
# limiters and loads the pricing snapshot). The estimate's answer becomes
# nginx's static file.
for check in "GET /health" "GET /api/quote/options" "GET /api/testimonials" "GET /api/countries" "GET /api/provinces/1"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -X "${check% *}" "$BASE${check#* }")
  [ "$code" = 200 ] || { log "warm-up failed: $check answered $code"; tail -20 "$WORK/service.log" >&2; exit 1; }
done
mkdir -p "$WORK/www"
chmod 755 "$WORK" "$WORK/www"  # nginx workers run as an unprivileged user
code=$(curl -s -o "$WORK/www/estimate.json" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data "$ESTIMATE_BODY" "$BASE/api/quote/estimate")
[ "$code" = 200 ] || { log "warm-up failed: estimate answered $code"; tail -20 "$WORK/service.log" >&2; exit 1; }

NGINX_PORT=$(free_port)
cat >"$WORK/nginx.conf" <<NGINX
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
}
NGINX
nginx -c "$WORK/nginx.conf" -p "$WORK"
for _ in $(seq 1 50); do
  curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/estimate.json" && break
  sleep 0.1
done
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$NGINX_PORT/estimate.json")
[ "$code" = 200 ] || { log "nginx answered $code"; cat "$WORK/nginx-error.log" >&2; exit 1; }

LUA_PORT=$(free_port)
sed -e "s|@WORK@|$WORK|g" -e "s|@PORT@|$LUA_PORT|g" -e "s|@REDIS_PORT@|$REDIS_PORT|g" -e "s|@BENCH@|$BENCH|g" \
  "$BENCH/nginx-lua.conf" >"$WORK/nginx-lua.conf"
nginx -c "$WORK/nginx-lua.conf" -p "$WORK"
LUA_URL="http://127.0.0.1:$LUA_PORT/api/quote/estimate"
for _ in $(seq 1 50); do
  curl -s -o /dev/null -X POST "$LUA_URL" && break
  sleep 0.1
done
code=$(curl -s -o "$WORK/lua-answer.json" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data "$ESTIMATE_BODY" "$LUA_URL")
{ [ "$code" = 200 ] && cmp -s "$WORK/lua-answer.json" "$WORK/www/estimate.json"; } ||
  { log "nginx+Lua answered $code"; cat "$WORK/nginx-lua-error.log" >&2; exit 1; }

CLK_TCK=$(getconf CLK_TCK)
# cpu_ticks PID...: their user + system time together.
cpu_ticks() { for p in "$@"; do cat "/proc/$p/stat"; done | awk '{n += $14 + $15} END {print n}'; }
NGINX_PIDS=("$(cat "$WORK/nginx.pid")")
mapfile -t -O 1 NGINX_PIDS < <(pgrep -P "${NGINX_PIDS[0]}")
LUA_PIDS=("$(cat "$WORK/nginx-lua.pid")")
mapfile -t -O 1 LUA_PIDS < <(pgrep -P "${LUA_PIDS[0]}")
REDIS_PID=$(cat "$WORK/redis.pid")
MARIADB_PID=$(cat "$WORK/mariadb/mysqld.pid")
# SQL statements the service has sent so far (Questions counts the
# statements of clients, not those that its own SHOW runs).
sql_statements() { mariadb_sql "$WORK/mariadb" -N -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2}'; }
peak_rss_mib() { awk '/^VmHWM:/ {printf "%.0f", $2 / 1024}' "/proc/$SERVICE_PID/status"; }
redis_calls() {
  redis-cli -p "$REDIS_PORT" INFO commandstats |
    awk -F'[:=,]' '/^cmdstat_/ && $1 != "cmdstat_info" {n += $3} END {print n + 0}'
}

ROWS=()
NGINX_RPS=""
PERF_CASE=""
# measure LABEL WHO(nginx|lua|service) wrk-arguments...; with PERF set and
# PERF_CASE naming the case, the service is recorded by perf meanwhile.
measure() {
  local label=$1 who=$2; shift 2
  log "wrk -t$THREADS -c$CONNECTIONS -d$DURATION: $label"
  local cpu0 rcpu0 dcpu0 calls0 sql0 pids
  case $who in
    nginx) pids=("${NGINX_PIDS[@]}") ;;
    lua) pids=("${LUA_PIDS[@]}") ;;
    service) pids=("$SERVICE_PID") ;;
  esac
  cpu0=$(cpu_ticks "${pids[@]}")
  rcpu0=$(cpu_ticks "$REDIS_PID")
  dcpu0=$(cpu_ticks "$MARIADB_PID")
  calls0=$(redis_calls)
  sql0=$(sql_statements)
  local perf_pids=()
  if [ -n "${PERF:-}" ] && [ -n "$PERF_CASE" ]; then
    perf record -q -F 999 -g -p "$SERVICE_PID" -o "$WORK/perf-$PERF_CASE.data" >/dev/null 2>&1 &
    perf_pids+=($!)
    perf stat -x, -e task-clock,context-switches,cpu-migrations,raw_syscalls:sys_enter -p "$SERVICE_PID" \
      -o "$WORK/stat-$PERF_CASE.txt" >/dev/null 2>&1 &
    perf_pids+=($!)
  fi
  SETTLED_AT=""
  local t0
  t0=$(date +%s.%N)
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" >"$WORK/wrk.txt"
  # With SETTLE set, the service's CPU time includes the follow-ups still
  # running when wrk stops: it is read once the mail sink's count has not
  # moved for a second (at most 20 s).
  [ -n "${SETTLE:-}" ] && SETTLED_AT=$(mails_settled "$WORK")
  [ -n "$SETTLED_AT" ] && SETTLED_AFTER=$(awk -v a="$t0" -v b="$SETTLED_AT" 'BEGIN {printf "%.2f", b - a}')
  for p in "${perf_pids[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" || true; done
  local requests rps p50 p99 non2xx cpu rcpu dcpu rss="-" share="-" cmds sql
  requests=$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$WORK/wrk.txt")
  p50=$(awk '$1 == "50%" {print $2}' "$WORK/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$WORK/wrk.txt")
  local cpu1 rcpu1 dcpu1 calls1 sql1
  cpu1=$(cpu_ticks "${pids[@]}")
  rcpu1=$(cpu_ticks "$REDIS_PID")
  dcpu1=$(cpu_ticks "$MARIADB_PID")
  calls1=$(redis_calls)
  sql1=$(sql_statements)
  per_request() { awk -v t="$1" -v hz="$CLK_TCK" -v n="$requests" 'BEGIN {printf "%.0f us", t * 1e6 / hz / n}'; }
  cpu=$(per_request $((cpu1 - cpu0)))
  rcpu=$(per_request $((rcpu1 - rcpu0)))
  dcpu=$(per_request $((dcpu1 - dcpu0)))
  cmds=$(awk -v c=$((calls1 - calls0)) -v n="$requests" 'BEGIN {printf "%.2f", c / n}')
  sql=$(awk -v c=$((sql1 - sql0 - 1)) -v n="$requests" 'BEGIN {printf "%.2f", c / n}')
  [ "$who" = service ] && rss="$(peak_rss_mib) MiB"
  [ "$who" = nginx ] && NGINX_RPS=${NGINX_RPS:-$rps}
  [ -n "$NGINX_RPS" ] && share=$(awk -v a="$rps" -v b="$NGINX_RPS" 'BEGIN {printf "%.1f%%", 100 * a / b}')
  ROWS+=("| $label | $rps | $p50 | $p99 | $cpu | $rcpu | $dcpu | $rss | $share | $cmds | $sql | ${non2xx:-0} |")
  if [ -n "${PERF:-}" ] && [ -n "$PERF_CASE" ]; then
    PERF_LABELS+=("$PERF_CASE|$label|$requests")
  fi
}

redis_bench() {
  local label=$1 pipeline=$2
  log "redis-benchmark -c $CONNECTIONS -P $pipeline INCRBYFLOAT"
  local out rps p50 p99
  out=$(redis-benchmark -p "$REDIS_PORT" -c "$CONNECTIONS" -n 400000 -P "$pipeline" --csv \
    INCRBYFLOAT bench:counter 0.5 | tail -1)
  # "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms","p95_latency_ms","p99_latency_ms","max_latency_ms"
  rps=$(echo "$out" | awk -F'","' '{printf "%.0f", $2}')
  p50=$(echo "$out" | awk -F'","' '{print $5 "ms"}')
  p99=$(echo "$out" | awk -F'","' '{print $7 "ms"}')
  local share
  share=$(awk -v a="$rps" -v b="$NGINX_RPS" 'BEGIN {printf "%.1f%%", 100 * a / b}')
  ROWS+=("| $label | $rps | $p50 | $p99 | - | - | - | - | $share | - | - | - |")
}

PERF_LABELS=()
measure "nginx, static estimate answer" nginx "http://127.0.0.1:$NGINX_PORT/estimate.json"
measure "nginx+Lua, limiters + estimate answer, one client" lua -s "$BENCH/estimate.lua" "$LUA_URL"
measure "nginx+Lua, limiters + estimate answer, 10,000 clients" lua -s "$BENCH/estimate_clients.lua" "$LUA_URL"
redis_bench "redis-benchmark INCRBYFLOAT" 1
redis_bench "redis-benchmark INCRBYFLOAT, pipelined by 4" 4
measure "GET /health" service "$BASE/health"
measure "GET /api/quote/options" service "$BASE/api/quote/options"
measure "GET /api/testimonials" service "$BASE/api/testimonials"
measure "GET /api/countries" service "$BASE/api/countries"
measure "GET /api/provinces/1" service "$BASE/api/provinces/1"
measure "POST /api/quote/referral/validate" service -s "$BENCH/validate.lua" "$BASE/api/quote/referral/validate"
PERF_CASE=estimate measure "POST /api/quote/estimate, one client" service -s "$BENCH/estimate.lua" "$BASE/api/quote/estimate"
leaks0=$(grep -c 'Error leaking bucket' "$WORK/service.log" || true)
PERF_CASE=clients measure "POST /api/quote/estimate, 10,000 clients" service -s "$BENCH/estimate_clients.lua" "$BASE/api/quote/estimate"
leaks1=$(grep -c 'Error leaking bucket' "$WORK/service.log" || true)
# Quotes are counted in the database: wrk does not count the answers still
# on their way when it stops, but those quotes are stored and followed up.
stored_quotes() { mariadb_sql "$WORK/mariadb" velkaro_bench -N -e "SELECT COUNT(*) FROM quote_requests"; }
mails0=$(mails_sent "$WORK")
quotes0=$(stored_quotes)
PERF_CASE=quote SETTLE=1 measure "PUT /api/quote" service -s "$BENCH/quote.lua" "$BASE/api/quote"
mails1=$(mails_sent "$WORK")
quotes=$(( $(stored_quotes) - quotes0 ))

echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo);" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg); wrk -t$THREADS -c$CONNECTIONS -d$DURATION"
echo
echo "| Case | req/s | p50 | p99 | CPU/request | Redis CPU/request | MariaDB CPU/request | peak RSS | % of nginx | Redis cmds/request | SQL statements/request | non-2xx |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${ROWS[@]}"
echo
echo "leak-lock lines in the service log: $leaks1 ($((leaks1 - leaks0)) from the 10,000 clients)"
echo "PUT /api/quote: $quotes quotes stored, $((mails1 - mails0)) e-mails accepted by the mail sink, the last one ${SETTLED_AFTER:-?} s after wrk started:" \
  "$(awk -v n="$quotes" -v t="${SETTLED_AFTER:-0}" 'BEGIN {if (t > 0) printf "%.0f", n / t; else print "?"}') quotes/s with their follow-ups" \
  "(CPU/request includes the follow-ups that ran on after wrk);" \
  "follow-up lines in the service log: $(grep -c 'Follow-up of quote\|Error sending' "$WORK/service.log" || true)"
if [ -n "${PERF:-}" ]; then
  for entry in "${PERF_LABELS[@]}"; do
    IFS='|' read -r case label requests <<<"$entry"
    echo
    echo "perf, $label: per request"
    awk -F, -v n="$requests" '$3 != "" && $1 ~ /^[0-9.]+$/ {
      if ($3 == "task-clock") printf "    %.0f us of CPU (task-clock)\n", $1 * 1000 / n
      else printf "    %.2f %s\n", $1 / n, $3 }' "$WORK/stat-$case.txt"
    echo "  share of the service's samples"
    for sort in dso symbol; do
      echo
      perf report -i "$WORK/perf-$case.data" --stdio --no-children -g none --percent-limit 0.7 --sort "$sort" \
        >"$WORK/perf-$case-$sort.txt" 2>/dev/null || true
      awk '/^ +[0-9.]+%/ {$1 = $1; print "    " $0}' "$WORK/perf-$case-$sort.txt"
    done
  done
fi
