# Shared by the benchmarks: the stores they run against and the service's
# settings for them. Source after scripts/lib/common.sh.

# The request bodies that bench/*.lua send.
export ESTIMATE_BODY='{"numberOfFamilies":250,"numberOfVolunteers":20,"numberOfItems":1500,"billingFrequency":"monthly","hardware":[{"hardware_id":3,"qty":2}]}'
export QUOTE_BODY='{"name":"Bench Mark","email":"bench@example.org","phone":"555-0100","foodBankName":"Bench Pantry","countryID":1,"provinceID":1,"numberOfFamilies":250,"numberOfVolunteers":20,"numberOfItems":1500,"billingFrequency":"monthly","hardware":[{"hardware_id":3,"qty":2}]}'

# bench_stores_start WORK: MariaDB (schema and demo data), Redis and a mail
# sink that accepts every message (bench/mail_sink.py, its count in
# WORK/mail.count) on free loopback ports below WORK; sets DB_PORT, DB_PASS,
# REDIS_PORT and MAIL_PORT. The limits
# are so high that nothing is refused: the benchmarks measure the cost of the
# limiters, not their refusals.
bench_stores_start() {
  local work=$1
  DB_PORT=$(free_port)
  DB_PASS=$(random_secret)
  log "starting MariaDB on 127.0.0.1:$DB_PORT"
  mariadb_start "$work/mariadb" "$DB_PORT"
  mariadb_create_schema "$work/mariadb" velkaro_bench velkaro "$DB_PASS"
  mariadb_load_schema "$work/mariadb" velkaro_bench
  mariadb_sql "$work/mariadb" velkaro_bench <"$VELKARO_ROOT/db/seed.sql"
  REDIS_PORT=$(free_port)
  log "starting Redis on 127.0.0.1:$REDIS_PORT"
  redis_start "$work" "$REDIS_PORT"
  for name in global QuoteEstimateRateLimiter ReferralValidateRateLimiter; do
    redis-cli -p "$REDIS_PORT" SET "foodbank:client:ratelimiter:limit:$name" 1e12 >/dev/null
  done
  MAIL_PORT=$(free_port)
  log "starting the mail sink on 127.0.0.1:$MAIL_PORT"
  python3 "$VELKARO_ROOT/bench/mail_sink.py" "$MAIL_PORT" "$work/mail.count" &
  echo $! >"$work/mail.pid"
  for _ in $(seq 1 50); do
    [ "$(timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$MAIL_PORT; head -c 3 <&3" 2>/dev/null)" = 220 ] && break
    sleep 0.1
  done
}

# mails_sent WORK: how many messages the mail sink has accepted so far.
mails_sent() { cat "$1/mail.count" 2>/dev/null || echo 0; }

# mails_settled WORK: waits until the mail sink's count has not moved for a
# second (at most 20 s), then prints when it last moved (date +%s.%N). The
# quotes' follow-ups run on after wrk stops; this is when the last was done.
mails_settled() {
  local m last=-1 same=0 at=""
  for _ in $(seq 1 80); do
    m=$(mails_sent "$1")
    if [ "$m" = "$last" ]; then same=$((same + 1)); [ "$same" -ge 4 ] && break; else same=0; at=$(date +%s.%N); fi
    last=$m
    sleep 0.25
  done
  echo "$at"
}

bench_stores_stop() {
  local work=$1
  [ -f "$work/redis.pid" ] && kill "$(cat "$work/redis.pid")" 2>/dev/null || true
  [ -f "$work/mail.pid" ] && kill "$(cat "$work/mail.pid")" 2>/dev/null || true
  mariadb_stop "$work/mariadb" || true
  sleep 0.5
}

# bench_service PORT LOG [VAR=VALUE...] -- BINARY: runs BINARY in the
# background from an empty directory (no .env is read) with the settings for
# the stores on 127.0.0.1:PORT; sets SERVICE_PID.
bench_service() {
  local port=$1 logfile=$2
  shift 2
  local extra=()
  while [ "$1" != -- ]; do extra+=("$1"); shift; done
  shift
  (cd "$(dirname "$logfile")" && exec env port="127.0.0.1:$port" logToConsoleOnly=true \
    BRAMLOT_DB_USER=velkaro BRAMLOT_DB_PASS="$DB_PASS" BRAMLOT_DB_URL="tcp(127.0.0.1:$DB_PORT)" \
    BRAMLOT_DB_SCHEMA="velkaro_bench?parseTime=true" \
    BRAMLOT_READ_DB_USER=velkaro BRAMLOT_READ_DB_PASS="$DB_PASS" BRAMLOT_READ_DB_URL="tcp(127.0.0.1:$DB_PORT)" \
    BRAMLOT_READ_DB_SCHEMA="velkaro_bench?parseTime=true" \
    redisAddr="127.0.0.1:$REDIS_PORT" redisDB=0 skipTLS=true \
    BramlotSMTPHost=127.0.0.1 BramlotSMTPPort="${MAIL_PORT:-$(free_port)}" \
    BramlotSMTPSenderAddress=noreply@bench.example.org "${extra[@]}" \
    "$1" >"$logfile" 2>&1) &
  SERVICE_PID=$!
}
