#!/usr/bin/env bash
# Rehearses an upgrade on this machine without installing anything on it:
# a throwaway MariaDB on loopback holds a database as the previous release
# left it (made by the schema file of before migrations were recorded, with
# quotes in it), and this release's package is unpacked into a throwaway
# root (the files apt would install). Then, as the Upgrades section of the
# README says: migrate --status, migrate, the service started with the
# new program, the old quotes listed through the staff route. Prints every
# step and its output; exits 1 when a step does not do what it should.
#   scripts/rehearse-upgrade.sh [PACKAGE.deb]   (default: built by scripts/package.sh)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

DEB=${1:-$(bash "$VELKARO_ROOT/scripts/package.sh")}
W=$(mktemp -d /tmp/velkaro-rehearsal.XXXXXX)
SERVICE_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && { kill "$SERVICE_PID" 2>/dev/null; wait "$SERVICE_PID" 2>/dev/null || true; }
  [ -f "$W/redis.pid" ] && kill "$(cat "$W/redis.pid")" 2>/dev/null
  mariadb_stop "$W/mariadb"
  rm -rf "$W"
}
trap cleanup EXIT
step() { printf '\n$ %s\n' "$*"; }

db_port=$(free_port); redis_port=$(free_port); port=$(free_port); ops_port=$(free_port)
pass=$(random_secret); secret=$(random_secret)
mariadb_start "$W/mariadb" "$db_port"
mariadb_create_schema "$W/mariadb" velkaro velkaro "$pass"
redis_start "$W" "$redis_port"

step "the previous release's database: its schema file, the demo data and three quotes"
mariadb_sql "$W/mariadb" velkaro <"$VELKARO_ROOT/tests/database/fixtures/schema_before_migrations.sql"
mariadb_sql "$W/mariadb" velkaro <"$VELKARO_ROOT/db/seed.sql"
mariadb_sql "$W/mariadb" velkaro <<'SQL'
INSERT INTO quote_requests (name, email, foodBankName, created_at, followup_finished_at, alert_state)
VALUES ('Ana Lima', 'ana@riverside.example', 'Riverside Pantry', '2026-11-02 10:00:00', '2026-11-02 10:00:05', 'sent'),
       ('Ben Okafor', 'ben@north.example', 'Northshore Pantry', '2026-11-20 15:30:00', '2026-11-20 15:30:04', 'sent'),
       ('Chloe Martin', 'chloe@east.example', 'Eastside Food Bank', '2026-12-01 09:15:00', '2026-12-01 09:15:06', 'sent');
SQL
mariadb_sql "$W/mariadb" velkaro -e "SELECT id, name, foodBankName, created_at FROM quote_requests"

step "dpkg-deb -x $(basename "$DEB") root/   (the files the package installs)"
dpkg-deb -x "$DEB" "$W/root"
BIN=$W/root/usr/sbin/velkaro-api
"$BIN" --version

cat >"$W/velkaro-api.env" <<ENV
port=127.0.0.1:$port
OPS_ADDR=127.0.0.1:$ops_port
logToConsoleOnly=true
BRAMLOT_DB_USER=velkaro
BRAMLOT_DB_PASS=$pass
BRAMLOT_DB_URL=tcp(127.0.0.1:$db_port)
BRAMLOT_DB_SCHEMA=velkaro?parseTime=true
redisAddr=127.0.0.1:$redis_port
skipTLS=true
BramlotSMTPHost=127.0.0.1
BramlotSMTPPort=$(free_port)
BramlotSMTPUsername=website@velkaro.local
BramlotSMTPPassword=rehearsal-only
ADMIN_API_SECRET=$secret
ENV
as_service() { (cd "$W" && env -i PATH=/usr/bin:/bin $(cat velkaro-api.env) "$BIN" "$@"); }

step "velkaro-api migrate --status"
status=0; as_service migrate --status || status=$?
echo "(exit $status)"
[ "$status" = 3 ] || { log "migrate --status should exit 3 before the upgrade"; exit 1; }

step "velkaro-api migrate"
as_service migrate

step "velkaro-api migrate --status"
as_service migrate --status
echo "(exit 0)"

step "velkaro-api   (the service, started)"
(cd "$W" && exec env -i PATH=/usr/bin:/bin $(cat "$W/velkaro-api.env") "$BIN") >"$W/service.log" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 1 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ops_port/readyz")" = 200 ] && break
  sleep 0.2
done
sed 's/^/    /' "$W/service.log"
step "curl http://127.0.0.1:$ops_port/readyz"
curl -s "http://127.0.0.1:$ops_port/readyz"

step "curl -H 'Authorization: Bearer ...' http://127.0.0.1:$port/api/admin/quotes"
quotes=$(curl -s -H "Authorization: Bearer $secret" "http://127.0.0.1:$port/api/admin/quotes")
echo "$quotes"
for bank in "Riverside Pantry" "Northshore Pantry" "Eastside Food Bank"; do
  grep -q "\"foodBankName\":\"$bank\"" <<<"$quotes" || { log "the old quote of $bank is not listed"; exit 1; }
done
log "rehearsal passed"
