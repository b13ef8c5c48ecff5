#!/usr/bin/env bash
# Sets everything up on a Debian 12 machine and runs the service locally:
# installs what is missing, starts MariaDB (schema and demo data loaded),
# Redis and a mail sink on loopback, writes a ready .env when there is none,
# builds, and serves on http://localhost:8080 until Ctrl-C.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

STATE=$VELKARO_ROOT/.run           # database files and local secrets live here
BUILD_DIR=${BUILD_DIR:-$VELKARO_ROOT/build}
DB_PORT=${DB_PORT:-3307}
REDIS_PORT=${REDIS_PORT:-6380}
SMTP_PORT=${SMTP_PORT:-1025}

install_packages
build_service "$BUILD_DIR" Release velkaro-api

mkdir -p "$STATE"
[ -f "$STATE/db.secret" ] || random_secret >"$STATE/db.secret"
DB_PASS=$(cat "$STATE/db.secret")

cleanup() {
  if [ -f "$STATE/redis.pid" ]; then kill "$(cat "$STATE/redis.pid")" 2>/dev/null || true; fi
  mail_sink_stop "$STATE"
  mariadb_stop "$STATE/mariadb"
}
trap cleanup EXIT

log "starting MariaDB on 127.0.0.1:$DB_PORT"
mariadb_start "$STATE/mariadb" "$DB_PORT"
mariadb_create_schema "$STATE/mariadb" velkaro velkaro "$DB_PASS"
mariadb_sql "$STATE/mariadb" velkaro <"$VELKARO_ROOT/db/seed.sql"

log "starting Redis on 127.0.0.1:$REDIS_PORT and a mail sink on 127.0.0.1:$SMTP_PORT"
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no --daemonize yes \
  --pidfile "$STATE/redis.pid" --logfile "$STATE/redis.log"
mail_sink_start "$STATE" "$SMTP_PORT"

cd "$VELKARO_ROOT"
if [ ! -f .env ]; then
  log "writing .env for local use"
  cat >.env <<ENV
port=:8080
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
ADMIN_API_SECRET=$(random_secret)
MAILCHIMP_WEBHOOK_SECRET=$(random_secret)
ENV
fi

log "serving on http://localhost:8080 (mail sink output: $STATE/mail.log)"
"$BUILD_DIR/velkaro-api"
