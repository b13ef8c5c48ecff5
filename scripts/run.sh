#!/usr/bin/env bash
# Sets everything up on a Debian 12 machine and runs the service locally:
# installs what is missing, starts MariaDB (schema and demo data loaded),
# Redis and a mail sink on loopback, writes the service's settings to
# .run/.env, builds, and serves on http://127.0.0.1:8080 until Ctrl-C.
#
# The service runs in .run/ with only those settings: neither a .env in the
# project folder nor variables of your shell reach it. Settings of your own
# (Mailchimp, Invoice Ninja, ...) go into .run/local.env and win.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

STATE=$VELKARO_ROOT/.run           # database files, secrets and settings live here
BUILD_DIR=${BUILD_DIR:-$VELKARO_ROOT/build}
PORT=${PORT:-8080}
DB_PORT=${DB_PORT:-3307}
REDIS_PORT=${REDIS_PORT:-6380}
SMTP_PORT=${SMTP_PORT:-1025}
OPS_PORT=${OPS_PORT:-9090}

install_packages
VELKARO_TESTS=OFF build_service "$BUILD_DIR" Release velkaro-api

for p in "PORT=$PORT" "DB_PORT=$DB_PORT" "REDIS_PORT=$REDIS_PORT" "SMTP_PORT=$SMTP_PORT" "OPS_PORT=$OPS_PORT"; do
  if port_in_use "${p#*=}"; then
    log "port ${p#*=} on 127.0.0.1 is in use; choose another with ${p%%=*}=... $0"
    exit 1
  fi
done

mkdir -p "$STATE"
for s in db admin webhook; do
  [ -f "$STATE/$s.secret" ] || (umask 077; random_secret >"$STATE/$s.secret")
done
DB_PASS=$(cat "$STATE/db.secret")

# wait_gone PID: waits (up to 60 s) until the process has ended.
wait_gone() {
  for _ in $(seq 1 300); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.2
  done
  log "process $1 did not stop"
}

# Stops what this run started, the service first (it drains: requests in
# flight and background work finish), then the stores it was using.
SERVICE_PID=
cleanup() {
  trap '' INT TERM  # a second Ctrl-C does not cut the orderly stop short
  if [ -n "$SERVICE_PID" ] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    log "stopping the service"
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    wait_gone "$SERVICE_PID"
  fi
  if [ -f "$STATE/redis.pid" ]; then
    local redis_pid
    redis_pid=$(cat "$STATE/redis.pid")
    kill "$redis_pid" 2>/dev/null && wait_gone "$redis_pid"
    rm -f "$STATE/redis.pid"
  fi
  mail_sink_stop "$STATE"
  mariadb_stop "$STATE/mariadb"
}
trap cleanup EXIT
# SIGTERM (a supervisor, `timeout`) and SIGINT (Ctrl-C) end the script
# through its EXIT trap, so that nothing it started is left running.
trap 'exit 143' TERM
trap 'exit 130' INT

log "starting MariaDB on 127.0.0.1:$DB_PORT"
mariadb_start "$STATE/mariadb" "$DB_PORT"
mariadb_create_schema "$STATE/mariadb" velkaro velkaro "$DB_PASS"

log "starting Redis on 127.0.0.1:$REDIS_PORT"
redis_start "$STATE" "$REDIS_PORT"

log "starting a mail sink on 127.0.0.1:$SMTP_PORT"
mail_sink_start "$STATE" "$SMTP_PORT"

# The service's settings for this run, written afresh each time.
{
  echo "# Written by scripts/run.sh on every run; put your own settings in .run/local.env."
  [ -f "$STATE/local.env" ] && cat "$STATE/local.env"
  cat <<ENV
port=127.0.0.1:$PORT
OPS_ADDR=127.0.0.1:$OPS_PORT
logToConsoleOnly=true
BRAMLOT_DB_USER=velkaro
BRAMLOT_DB_PASS=$DB_PASS
BRAMLOT_DB_URL=tcp(127.0.0.1:$DB_PORT)
BRAMLOT_DB_SCHEMA=velkaro?parseTime=true
BRAMLOT_READ_DB_USER=velkaro
BRAMLOT_READ_DB_PASS=$DB_PASS
BRAMLOT_READ_DB_URL=tcp(127.0.0.1:$DB_PORT)
BRAMLOT_READ_DB_SCHEMA=velkaro?parseTime=true
redisAddr=127.0.0.1:$REDIS_PORT
redisDB=0
skipTLS=true
BramlotSMTPHost=127.0.0.1
BramlotSMTPPort=$SMTP_PORT
BramlotSMTPUsername=website@velkaro.local
BramlotSMTPPassword=local-sink-accepts-anything
ADMIN_API_SECRET=$(cat "$STATE/admin.secret")
MAILCHIMP_WEBHOOK_SECRET=$(cat "$STATE/webhook.secret")
ENV
} >"$STATE/.env"
chmod 600 "$STATE/.env"

# A clean environment: the service reads .run/.env and nothing else. env
# execs the service, so SERVICE_PID is the service itself.
cd "$STATE"
service_env=(env -i PATH="/usr/local/bin:/usr/bin:/bin" HOME="$HOME" LANG="${LANG:-C.UTF-8}" ${TZ:+TZ="$TZ"})
log "settings: $STATE/.env"
# Shown for information: warnings do not stop the run, and the service
# itself refuses to start on an error.
"${service_env[@]}" "$BUILD_DIR/velkaro-api" --check-config >&2 || true
# The schema: made, or brought up to date, by the migrations; then the demo
# data (which only adds what is missing).
"${service_env[@]}" "$BUILD_DIR/velkaro-api" migrate >&2
mariadb_sql "$STATE/mariadb" velkaro <"$VELKARO_ROOT/db/seed.sql"
"${service_env[@]}" "$BUILD_DIR/velkaro-api" &
SERVICE_PID=$!
for _ in $(seq 1 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/health")" = 200 ] && break
  kill -0 "$SERVICE_PID" 2>/dev/null || { log "the service stopped; its output is above"; exit 1; }
  sleep 0.2
done
if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/health")" != 200 ]; then
  log "the service does not answer /health with 200; its output is above"
  exit 1
fi

log "serving on http://127.0.0.1:$PORT (Ctrl-C or SIGTERM stops everything)"
log "  settings:  $STATE/.env (the admin API's bearer secret is ADMIN_API_SECRET there)"
log "  metrics:   http://127.0.0.1:$OPS_PORT/metrics (probes: /livez, /readyz)"
log "  mail sink: $STATE/mail.log"
wait "$SERVICE_PID" || true
