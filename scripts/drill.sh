#!/usr/bin/env bash
# The failover drill: two copies of the release binary behind nginx (as
# deploy/nginx/velkaro-api.conf configures it), on a Redis Cluster of three
# masters with one replica each and a MariaDB primary with a GTID replica
# (the read pool on the replica), with the loopback mail sink and an Invoice
# Ninja fake. Under a steady mixed load through nginx it runs, one after the
# other:
#   a  kill -9 of the Redis master that holds the limiter settings, until
#      its replica is promoted (then it comes back as a replica)
#   b  the replica MariaDB frozen (SIGSTOP) for 20 s, then resumed (the
#      copies read from the primary meanwhile, and from the replica again
#      once it answers)
#   c  the MariaDB primary restarted
#   d  kill -9 of one copy, then started again
#   e  a rolling restart of both copies (SIGTERM, start, wait for /readyz)
# and prints one table row per phase. It fails when a quote answered 200
# has no row; a stored quote has no sales alert or two (after the follow-ups
# had time to resume); a request is held longer than REDIS_COMMAND_TIMEOUT +
# 1 s during the Redis failover; the rate limits are not enforced again
# within the cluster's node time-out + 3 s of the promotion; a read takes
# longer than its statement deadline + 1 s while the replica is frozen; a
# copy exits other than by the drill's own signals, or with a status other
# than 0 after SIGTERM; a sanitizer reports.
#
# Everything runs on 127.0.0.1 under a temporary directory, on free ports
# outside the kernel's ephemeral range (free_port), a start that loses its
# port all the same being retried on another; every process it kills or
# freezes is one it started, by pid.
#
# Settings: BUILD_DIR (default build/; the binary is built there when
# missing), DRILL_BINARY (another binary, e.g. build-asan/velkaro-api),
# KEEP_DRILL=1 keeps the directory with every log.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$VELKARO_ROOT/scripts/lib/redis-servers.sh"
source "$VELKARO_ROOT/scripts/lib/nginx.sh"
PATH=$PATH:/usr/sbin

BUILD_DIR=${BUILD_DIR:-$VELKARO_ROOT/build}
BINARY=${DRILL_BINARY:-$BUILD_DIR/velkaro-api}
NODE_TIMEOUT_MS=3000          # cluster-node-timeout of the Redis nodes
REDIS_COMMAND_TIMEOUT_S=1     # the service's default
READ_TIMEOUT_S=3              # readTimeout/writeTimeout of the main pool
REPLICA_TIMEOUT_S=1           # ... of the read pool: a frozen replica costs a read this long
REPLICA_FALLBACK_S=5          # DB_READ_FALLBACK_FOR
LOAD=$VELKARO_ROOT/scripts/lib/drill_load.py
started=$SECONDS

install_packages nginx-light
if [ ! -x "$BINARY" ]; then
  log "drill: building $BINARY"
  build_service "$BUILD_DIR" Release velkaro-api
fi

W=$(mktemp -d /tmp/velkaro-drill.XXXXXX)
FAILURES=$W/failures.txt
: >"$FAILURES"
fail() { echo "$*" >>"$FAILURES"; log "drill: FAIL: $*"; }
now() { date +%s.%N | cut -c1-14; }

# ------------------------------------------------------------- clean-up

declare -A COPY_PID
cleanup() {
  set +e
  local f pid
  touch "$W/load.stop"
  # Anything frozen is resumed first, so that it can stop.
  for f in "$W"/mariadb-*/mysqld.pid "$W"/redis-*/redis.pid; do
    [ -f "$f" ] && kill -CONT "$(cat "$f")" 2>/dev/null
  done
  for pid in "${COPY_PID[@]}"; do kill "$pid" 2>/dev/null; done
  for f in "$W"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  nginx_stop "$W/nginx"
  mail_sink_stop "$W/mail"
  for f in "$W"/redis-*; do [ -d "$f" ] && _redis_stop_dir "$f"; done
  for f in "$W"/mariadb-*; do [ -d "$f" ] && mariadb_stop "$f"; done
  sleep 0.5
  free_ports_release
  if [ "${KEEP_DRILL:-}" = 1 ]; then log "drill: everything is in $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT

# ------------------------------------------------------------- Redis Cluster

# redis_node_start DIR: a cluster node on a free port (another one when it
# loses the port it was given); prints its port.
redis_node_start() {
  _redis_start_node "$1" "cluster node" "cluster-enabled yes
cluster-config-file $1/nodes.conf
cluster-node-timeout $NODE_TIMEOUT_MS"
}

# redis_node_restart DIR PORT: the node started again on its port, with its
# cluster configuration (nodes.conf).
redis_node_restart() {
  local dir=$1 port=$2
  redis-server "$dir/redis.conf" >>"$dir/start.out" 2>&1
  _redis_wait_ready "$dir" redis-cli -h 127.0.0.1 -p "$port" ping
}

cluster_ok() {
  local p
  for p in "$@"; do
    redis-cli -p "$p" cluster info 2>/dev/null | grep -q '^cluster_state:ok' || return 1
  done
}

log "drill: starting a Redis Cluster of 3 masters and 3 replicas in $W"
REDIS_PORTS=()
for i in 1 2 3 4 5 6; do
  port=$(redis_node_start "$W/redis-$i") || { tail "$W/redis-$i/redis.log" >&2; exit 1; }
  REDIS_PORTS+=("$port")
done
redis-cli --cluster create $(printf '127.0.0.1:%s ' "${REDIS_PORTS[@]}") --cluster-replicas 1 --cluster-yes \
  >"$W/cluster-create.out" 2>&1 || { cat "$W/cluster-create.out" >&2; exit 1; }
for _ in $(seq 1 300); do
  cluster_ok "${REDIS_PORTS[@]}" && [ "$(redis-cli -p "${REDIS_PORTS[0]}" cluster nodes | grep -c slave)" = 3 ] && break
  sleep 0.1
done
cluster_ok "${REDIS_PORTS[@]}" || { log "drill: the cluster did not form"; exit 1; }
REDIS_ADDRS=$(printf '127.0.0.1:%s;' "${REDIS_PORTS[@]:0:3}")
REDIS_ADDRS=${REDIS_ADDRS%;}

# The master that holds the global limiter's settings: every request's
# decision reads them, so while it is down every request meets the failover.
redis_victim() {
  local slot line id
  slot=$(redis-cli -p "${REDIS_PORTS[0]}" cluster keyslot foodbank:client:ratelimiter:limit:global)
  while read -r line; do
    set -- $line
    [[ $3 == *master* ]] || continue
    local range
    for range in "${@:9}"; do
      local lo=${range%-*} hi=${range#*-}
      if [ "$slot" -ge "$lo" ] && [ "$slot" -le "$hi" ]; then
        VICTIM_ID=$1 VICTIM_PORT=${2%%@*}; VICTIM_PORT=${VICTIM_PORT##*:}
      fi
    done
  done < <(redis-cli -p "${REDIS_PORTS[0]}" cluster nodes)
  REPLICA_PORT=$(redis-cli -p "${REDIS_PORTS[0]}" cluster nodes | awk -v m="$VICTIM_ID" '$4 == m {split($2, a, "@"); split(a[1], b, ":"); print b[2]}' | head -1)
  for i in 1 2 3 4 5 6; do
    if [ "${REDIS_PORTS[$((i - 1))]}" = "$VICTIM_PORT" ]; then VICTIM_DIR=$W/redis-$i; fi
  done
}

# ------------------------------------------------------------- MariaDB

# db_start DIR PORT SERVER-ID [ARGS...]: a MariaDB with a binary log (GTID).
db_start() {
  local dir=$1 port=$2 id=$3
  mariadb_start "$dir" "$port" --server-id="$id" --log-bin="$dir/data/binlog" --binlog-format=ROW \
    --log-slave-updates "${@:4}"
}

log "drill: starting a MariaDB primary and its GTID replica"
DB_PASS=$(random_secret)
REPL_PASS=$(random_secret)
with_free_port 0 db_start "$W/mariadb-primary" "{port}" 1
DB_PORT=$FREE_PORT
mariadb_sql "$W/mariadb-primary" <<SQL
CREATE USER 'repl'@'127.0.0.1' IDENTIFIED BY '$REPL_PASS';
GRANT REPLICATION SLAVE ON *.* TO 'repl'@'127.0.0.1';
SQL
with_free_port 0 db_start "$W/mariadb-replica" "{port}" 2 --read-only
REPLICA_DB_PORT=$FREE_PORT
mariadb_sql "$W/mariadb-replica" <<SQL
CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=$DB_PORT, MASTER_USER='repl',
  MASTER_PASSWORD='$REPL_PASS', MASTER_USE_GTID=slave_pos, MASTER_CONNECT_RETRY=1;
START SLAVE;
SQL
mariadb_create_schema "$W/mariadb-primary" velkaro velkaro "$DB_PASS"
mariadb_load_schema "$W/mariadb-primary" velkaro
mariadb_sql "$W/mariadb-primary" velkaro <"$VELKARO_ROOT/db/seed.sql"
gtid=$(mariadb_sql "$W/mariadb-primary" -N -e 'SELECT @@gtid_binlog_pos')
[ "$(mariadb_sql "$W/mariadb-replica" -N -e "SELECT MASTER_GTID_WAIT('$gtid', 30)")" = 0 ] \
  || { log "drill: the replica did not catch up"; mariadb_sql "$W/mariadb-replica" -e 'SHOW SLAVE STATUS\G' >&2; exit 1; }

# ------------------------------------------------------------- fakes

log "drill: starting the mail sink and the Invoice Ninja fake"
with_free_port 0 mail_sink_start "$W/mail" "{port}"
SMTP_PORT=$FREE_PORT
IN_TOKEN=$(random_secret)
# invoiceninja_start PORT: the fake, once it accepts connections.
invoiceninja_start() {
  local port=$1 pid
  /usr/bin/python3 "$VELKARO_ROOT/scripts/lib/fake_invoiceninja.py" "$port" "$IN_TOKEN" >"$W/invoiceninja.log" 2>&1 &
  pid=$!
  echo "$pid" >"$W/invoiceninja.pid"
  for _ in $(seq 1 100); do
    port_in_use "$port" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  port_lost "$W/invoiceninja.log" && return "$PORT_LOST"
  log "drill: the Invoice Ninja fake did not start:"; cat "$W/invoiceninja.log" >&2
  return 1
}
with_free_port 0 invoiceninja_start "{port}"
IN_PORT=$FREE_PORT

# ------------------------------------------------------------- the copies

ADMIN_SECRET=$(random_secret)
mkdir -p "$W/sanitizer"
declare -A COPY_PORT OPS_PORT
# copy_env N: the settings of copy N, on its ports COPY_PORT[N] and OPS_PORT[N].
copy_env() {
  local c=$1 schema
  mkdir -p "$W/copy$c"
  schema="velkaro?parseTime=true&readTimeout=${READ_TIMEOUT_S}s&writeTimeout=${READ_TIMEOUT_S}s&timeout=2s"
  cat >"$W/copy$c/.env" <<ENV
port=127.0.0.1:${COPY_PORT[$c]}
OPS_ADDR=127.0.0.1:${OPS_PORT[$c]}
TRUSTED_PROXIES=127.0.0.1
logToConsoleOnly=true
BRAMLOT_DB_USER=velkaro
BRAMLOT_DB_PASS=$DB_PASS
BRAMLOT_DB_URL=tcp(127.0.0.1:$DB_PORT)
BRAMLOT_DB_SCHEMA=$schema
BRAMLOT_READ_DB_USER=velkaro
BRAMLOT_READ_DB_PASS=$DB_PASS
BRAMLOT_READ_DB_URL=tcp(127.0.0.1:$REPLICA_DB_PORT)
BRAMLOT_READ_DB_SCHEMA=velkaro?parseTime=true&readTimeout=${REPLICA_TIMEOUT_S}s&writeTimeout=${REPLICA_TIMEOUT_S}s&timeout=${REPLICA_TIMEOUT_S}s
DB_READ_FALLBACK_FOR=${REPLICA_FALLBACK_S}s
redisClusterAddrs=$REDIS_ADDRS
skipTLS=true
BramlotSMTPHost=127.0.0.1
BramlotSMTPPort=$SMTP_PORT
BramlotSMTPUsername=website@velkaro.local
BramlotSMTPPassword=local-sink-accepts-anything
SALES_ALERT_ADDRESS=sales@drill.example
INVOICE_NINJA_BASE_URL=http://127.0.0.1:$IN_PORT
INVOICE_NINJA_API_TOKEN=$IN_TOKEN
ADMIN_API_SECRET=$ADMIN_SECRET
FOLLOWUP_RESUME_AFTER=5s
FOLLOWUP_PASS_EVERY=2s
FOLLOWUP_LEASE=2m
ENV
}

# copy_start N [first]: starts copy N and waits until its /readyz answers
# 200. On its first start, returns $PORT_LOST when it could not bind a port.
copy_start() {
  local c=$1 from=1
  [ -f "$W/copy$c.log" ] && from=$(($(wc -l <"$W/copy$c.log") + 1))
  (
    cd "$W/copy$c"
    exec env -i PATH="/usr/local/bin:/usr/bin:/bin" HOME="$HOME" LANG=C.UTF-8 \
      ASAN_OPTIONS="log_path=$W/sanitizer/asan:detect_stack_use_after_return=0" \
      UBSAN_OPTIONS="log_path=$W/sanitizer/ubsan:print_stacktrace=1" TSAN_OPTIONS="log_path=$W/sanitizer/tsan" \
      "$BINARY"
  ) >>"$W/copy$c.log" 2>&1 &
  COPY_PID[$c]=$!
  for _ in $(seq 1 150); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${OPS_PORT[$c]}/readyz")" = 200 ] && return 0
    kill -0 "${COPY_PID[$c]}" 2>/dev/null || break
    sleep 0.1
  done
  if [ "${2:-}" = first ] && ! kill -0 "${COPY_PID[$c]}" 2>/dev/null && port_lost "$W/copy$c.log" "$from"; then
    wait "${COPY_PID[$c]}" 2>/dev/null || true
    return "$PORT_LOST"
  fi
  fail "copy $c did not become ready"; tail -20 "$W/copy$c.log" >&2
  return 1
}

# copy_serving N: waits until nginx sends copy N requests again (after a
# failure nginx leaves a copy alone for fail_timeout, 5 s), at most 15 s.
copy_served() {
  curl -s "http://127.0.0.1:${OPS_PORT[$1]}/metrics" | awk '/^http_requests_total/ {s += $2} END {print s + 0}'
}
copy_serving() {
  local c=$1 before
  before=$(copy_served "$c")
  for _ in $(seq 1 75); do
    [ "$(copy_served "$c")" -gt "$((before + 5))" ] && return 0
    sleep 0.2
  done
  log "drill: nginx sent copy $c no requests within 15 s of its start"
}

# copy_alive N: fails the drill when copy N has ended without the drill's doing.
copy_alive() {
  local c=$1 status=0
  kill -0 "${COPY_PID[$c]}" 2>/dev/null && return 0
  wait "${COPY_PID[$c]}" || status=$?
  fail "copy $c ended by itself with status $status"
  copy_start "$c"
}

log "drill: starting two copies of $BINARY behind nginx"
# copy_first_start N PORT: copy N on PORT, its ops listener on another.
copy_first_start() {
  local c=$1
  COPY_PORT[$c]=$2
  OPS_PORT[$c]=$(free_port) || return 1
  copy_env "$c"
  copy_start "$c" first
}
with_free_port 0 copy_first_start 1 "{port}"
with_free_port 0 copy_first_start 2 "{port}"

# nginx_up HTTPS-PORT: nginx in front of both copies on HTTPS-PORT (and a
# plain HTTP port).
nginx_up() {
  NGINX_PORT=$1
  NGINX_HTTP_PORT=$(free_port) || return 1
  nginx_conf_local "$W/nginx" "$NGINX_HTTP_PORT" "$NGINX_PORT" "127.0.0.1:${COPY_PORT[1]}" "127.0.0.1:${COPY_PORT[2]}" || return 1
  rm -f "$W/nginx/logs/startup-error.log"
  nginx_start "$W/nginx" && return 0
  port_lost "$W/nginx/logs/startup-error.log" && return "$PORT_LOST"
  cat "$W/nginx/logs/"* >&2
  return 1
}
with_free_port 0 nginx_up "{port}" || exit 1
CA=$W/nginx/ca.crt

CODE=$(curl -sf --cacert "$CA" -H "Authorization: Bearer $ADMIN_SECRET" -X POST \
  "https://localhost:$NGINX_PORT/api/admin/referralCodes" -d '{"partner_name":"Drill Partners","max_uses":1000000}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["code"])')
log "drill: referral code $CODE"

# ------------------------------------------------------------- load and phases

: >"$W/phases.txt"
/usr/bin/python3 "$LOAD" load "$NGINX_PORT" "$CA" "$CODE" "$W/requests.csv" "$W/load.stop" &
echo $! >"$W/load.pid"

PHASE_START=0 FAULT_AT=0
phase_begin() { PHASE=$1; PHASE_START=$(now); FAULT_AT=$PHASE_START; log "drill: phase $PHASE"; }
phase_end() {
  local c
  for c in 1 2; do copy_alive "$c"; done
  echo "$PHASE $PHASE_START $(now) $FAULT_AT" >>"$W/phases.txt"
}

phase_begin baseline
sleep 8
/usr/bin/python3 "$LOAD" limited "$NGINX_PORT" "$CA" 10 >/dev/null || fail "baseline: the rate limits are not enforced"
phase_end

phase_begin a-redis-failover
redis_victim
log "drill: killing the Redis master on port $VICTIM_PORT (replica on $REPLICA_PORT)"
FAULT_AT=$(now)
kill -9 "$(cat "$VICTIM_DIR/redis.pid")"
promoted=""
for _ in $(seq 1 300); do
  if redis-cli -p "$REPLICA_PORT" role 2>/dev/null | head -1 | grep -qx master; then promoted=$(now); break; fi
  sleep 0.1
done
if [ -z "$promoted" ]; then
  fail "a-redis-failover: the replica on port $REPLICA_PORT was not promoted within 30 s"
else
  log "drill: replica promoted $(python3 -c "print(f'{$promoted - $FAULT_AT:.1f}')") s after the kill"
  limit_s=$(( NODE_TIMEOUT_MS / 1000 + 3 ))
  if enforced=$(/usr/bin/python3 "$LOAD" limited "$NGINX_PORT" "$CA" 30); then
    late=$(python3 -c "print(f'{$enforced - $promoted:.1f}')")
    log "drill: rate limits enforced again $late s after the promotion"
    python3 -c "import sys; sys.exit(0 if $enforced - $promoted <= $limit_s else 1)" \
      || fail "a-redis-failover: the rate limits were enforced again only $late s after the promotion (limit $limit_s s)"
  else
    fail "a-redis-failover: the rate limits were not enforced again within 30 s of the promotion"
  fi
fi
rm -f "$VICTIM_DIR/redis.pid"
redis_node_restart "$VICTIM_DIR" "$VICTIM_PORT" || fail "a-redis-failover: the old master did not come back"
sleep 5
phase_end

phase_begin b-replica-frozen
# read_fallback N: copy N's database_read_fallback gauge (1: reads go to the primary).
read_fallback() {
  curl -s "http://127.0.0.1:${OPS_PORT[$1]}/metrics" | awk '$1 == "database_read_fallback" {print $2}'
}
FAULT_AT=$(now)
kill -STOP "$(cat "$W/mariadb-replica/mysqld.pid")"
sleep 5
for c in 1 2; do
  [ "$(read_fallback "$c")" = 1 ] || fail "b-replica-frozen: copy $c still reads from the frozen replica after 5 s"
done
sleep 15
kill -CONT "$(cat "$W/mariadb-replica/mysqld.pid")"
sleep 8
for c in 1 2; do
  [ "$(read_fallback "$c")" = 0 ] || fail "b-replica-frozen: copy $c does not read from the replica again 8 s after it resumed"
done
phase_end

phase_begin c-primary-restart
FAULT_AT=$(now)
mariadb_stop "$W/mariadb-primary"
for _ in $(seq 1 150); do [ -e "$W/mariadb-primary/mysqld.sock" ] || break; sleep 0.2; done
db_start "$W/mariadb-primary" "$DB_PORT" 1 || fail "c-primary-restart: the primary did not start again"
sleep 8
phase_end

phase_begin d-copy-killed
FAULT_AT=$(now)
kill -9 "${COPY_PID[1]}"
{ wait "${COPY_PID[1]}"; } 2>/dev/null || true
sleep 2
copy_start 1
sleep 5
phase_end

phase_begin e-rolling-restart
FAULT_AT=$(now)
for c in 1 2; do
  kill -TERM "${COPY_PID[$c]}"
  status=0
  wait "${COPY_PID[$c]}" || status=$?
  [ "$status" = 0 ] || fail "e-rolling-restart: copy $c exited with status $status after SIGTERM"
  copy_start "$c"
  copy_serving "$c"  # before the other copy stops
done
sleep 5
phase_end

touch "$W/load.stop"
wait "$(cat "$W/load.pid")" || true

# ------------------------------------------------------------- the outcome

stored() {
  mariadb_sql "$W/mariadb-primary" velkaro -N -e "SELECT foodBankName FROM quote_requests WHERE foodBankName LIKE 'Drill Pantry %'"
}
alerted() {
  python3 -c 'import quopri,re,sys; t=quopri.decodestring(open(sys.argv[1],"rb").read().replace(b"\r\n",b"\n")).decode("utf-8","replace"); print(len(set(re.findall(r"from <strong>(Drill Pantry [0-9-]+)</strong>",t))))' "$W/mail/mail.log"
}
# The quotes of the killed copy wait for their lease (2m, the shortest the
# service takes) to run out before another copy resumes them.
log "drill: waiting for the follow-ups (sales alerts) to catch up"
for _ in $(seq 1 180); do
  [ "$(alerted)" -ge "$(stored | wc -l)" ] && break
  sleep 1
done
stored >"$W/stored.txt"

for c in 1 2; do
  kill -TERM "${COPY_PID[$c]}"
  status=0
  wait "${COPY_PID[$c]}" || status=$?
  [ "$status" = 0 ] || fail "copy $c exited with status $status after the final SIGTERM"
done
COPY_PID=()
if compgen -G "$W/sanitizer/*" >/dev/null; then
  fail "a sanitizer reported:"
  cat "$W"/sanitizer/* >&2
fi

echo
echo "Failover drill ($(($(wc -l <"$W/requests.csv"))) requests through nginx, $((SECONDS - started)) s):"
status=0
/usr/bin/python3 "$LOAD" report "$W/requests.csv" "$W/phases.txt" "$W/stored.txt" "$W/mail/mail.log" \
  "$((REDIS_COMMAND_TIMEOUT_S + 1))" "$((REPLICA_TIMEOUT_S + 1))" || status=1
while read -r line; do echo "FAIL: $line"; status=1; done <"$FAILURES"
[ "$status" = 0 ] && log "drill: passed" || log "drill: failed"
exit $status
