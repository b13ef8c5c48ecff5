#!/usr/bin/env bash
# Sets everything up on a Debian 12 machine and runs every test:
# installs what is missing, builds, starts a throwaway MariaDB and Redis
# servers (single, TLS and a 3-master cluster) on loopback, runs ctest, and
# stops what it started.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$VELKARO_ROOT/scripts/lib/redis-servers.sh"

BUILD_DIR=${BUILD_DIR:-$VELKARO_ROOT/build}
BUILD_TYPE=${BUILD_TYPE:-Release}

install_packages python3-jsonschema python3-yaml
bash "$VELKARO_ROOT/scripts/lint-openapi.sh"
log "building ($BUILD_TYPE) in $BUILD_DIR"
build_service "$BUILD_DIR" "$BUILD_TYPE"

WORK=$(mktemp -d /tmp/velkaro-test.XXXXXX)
cleanup() {
  redis_servers_stop "$WORK/redis" || true
  mariadb_stop "$WORK/mariadb" || true
  sleep 0.5
  rm -rf "$WORK"
}
trap cleanup EXIT

log "starting MariaDB and Redis in $WORK"
DB_PORT=$(free_port)
DB_PASS=$(random_secret)
mariadb_start "$WORK/mariadb" "$DB_PORT"
mariadb_create_schema "$WORK/mariadb" velkaro_test velkaro "$DB_PASS"
if ! redis_servers_start "$WORK/redis"; then
  for f in "$WORK"/redis/*/redis.log "$WORK"/redis/*/start.out; do
    [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }
  done >&2
  exit 1
fi

export BRAMLOT_DB_USER=velkaro BRAMLOT_DB_PASS=$DB_PASS BRAMLOT_DB_URL="tcp(127.0.0.1:$DB_PORT)"
export BRAMLOT_DB_SCHEMA="velkaro_test?parseTime=true"
export BRAMLOT_READ_DB_USER=velkaro BRAMLOT_READ_DB_PASS=$DB_PASS BRAMLOT_READ_DB_URL="tcp(127.0.0.1:$DB_PORT)"
export BRAMLOT_READ_DB_SCHEMA="velkaro_test?parseTime=true"
export redisAddr=$VELKARO_TEST_REDIS_ADDR skipTLS=true
export VELKARO_TEST_DB_SOCKET="$WORK/mariadb/mysqld.sock" VELKARO_TEST_SCHEMA_SQL="$VELKARO_ROOT/db/schema.sql"
export VELKARO_TEST_BINARY="$BUILD_DIR/velkaro-api"
export logToConsoleOnly=true
# The service stops without an SMTP port: service processes started by tests
# get a loopback port nothing listens on (mail tests bring their own server).
export BramlotSMTPHost=127.0.0.1 BramlotSMTPPort=$(free_port)

log "running tests"
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 600 "$@"
