#!/usr/bin/env bash
# Sets everything up on a Debian 12 machine and runs every test: installs
# what is missing, then for each build (release; AddressSanitizer with
# UndefinedBehaviorSanitizer; ThreadSanitizer) builds, starts throwaway
# MariaDB and Redis servers (single, TLS and a 3-master cluster with a
# replica of one master) on loopback, runs the whole ctest suite and stops
# what it started; then runs every fuzz target for FUZZ_SECONDS (30); last,
# the failover drill (scripts/drill.sh) on the release binary. A sanitizer
# report from any process, the service binary included, fails the run. The
# "package" stage builds the Debian package and tests it
# (scripts/test-package.sh: lintian, its contents, install, upgrade and
# removal in a throwaway Debian root).
#
# TEST_BUILDS picks what runs (default "release package asan tsan fuzz drill"), e.g.
# TEST_BUILDS=asan scripts/test.sh -R quotes. Arguments go to ctest.
# SKIP_BUILD=1 runs the release suite on what build/ holds (after building
# the programs you changed by hand).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
source "$VELKARO_ROOT/scripts/lib/redis-servers.sh"

BUILD_DIR=${BUILD_DIR:-$VELKARO_ROOT/build}
BUILD_TYPE=${BUILD_TYPE:-Release}
TEST_BUILDS=${TEST_BUILDS:-release package asan tsan fuzz drill}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}

extra_packages=(python3-jsonschema python3-yaml nginx-light $TEST_PACKAGES)
[[ " $TEST_BUILDS " == *" release "* ]] && extra_packages+=($BROWSER_PACKAGES)
[[ " $TEST_BUILDS " == *" fuzz "* ]] && extra_packages+=($FUZZ_PACKAGES)
[[ " $TEST_BUILDS " == *" package "* ]] && extra_packages+=($PACKAGE_PACKAGES $PACKAGE_TEST_PACKAGES)
install_packages "${extra_packages[@]}"
bash "$VELKARO_ROOT/scripts/lint-openapi.sh"
bash "$VELKARO_ROOT/scripts/install-prism.sh"
log "checking and unit-testing the alerting rules (deploy/prometheus)"
promtool check rules "$VELKARO_ROOT/deploy/prometheus/alerts.yml"
promtool test rules "$VELKARO_ROOT/deploy/prometheus/alerts_test.yml"

WORK=$(mktemp -d /tmp/velkaro-test.XXXXXX)
stop_servers() {
  # A test that froze a server and then died leaves it stopped.
  local f
  for f in "$WORK"/mariadb/mysqld.pid "$WORK"/redis/*/redis.pid; do
    [ -f "$f" ] && { kill -CONT "$(cat "$f")" 2>/dev/null || true; }
  done
  redis_servers_stop "$WORK/redis" || true
  mariadb_stop "$WORK/mariadb" || true
  mariadb_stop "$WORK/mariadb-tls" || true
  rm -rf "$WORK/redis" "$WORK/mariadb" "$WORK/mariadb-tls"
}
trap 'stop_servers; rm -rf "$WORK"; free_ports_release' EXIT

# run_suite NAME BUILD_DIR: fresh servers, the whole ctest suite, then the
# sanitizer reports any process wrote.
run_suite() {
  local name=$1 dir=$2
  log "$name: starting MariaDB and Redis in $WORK"
  local db_port db_pass
  db_pass=$(random_secret)
  with_free_port 0 mariadb_start "$WORK/mariadb" "{port}"
  db_port=$FREE_PORT
  mariadb_create_schema "$WORK/mariadb" velkaro_test velkaro "$db_pass"
  mariadb_load_schema "$WORK/mariadb" velkaro_test
  if ! redis_servers_start "$WORK/redis"; then
    for f in "$WORK"/redis/*/redis.log "$WORK"/redis/*/start.out; do
      [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }
    done >&2
    exit 1
  fi
  # A second MariaDB that takes TLS connections only, its certificate (for
  # "localhost" alone) from the throwaway CA of the Redis TLS server.
  local db_tls_port
  test_server_cert "$WORK/redis/redis-certs" "$WORK/mariadb-tls/server" "DNS:localhost"
  with_free_port 0 mariadb_start "$WORK/mariadb-tls" "{port}" --ssl-ca="$WORK/redis/redis-certs/ca.crt" \
    --ssl-cert="$WORK/mariadb-tls/server.crt" --ssl-key="$WORK/mariadb-tls/server.key" --require-secure-transport=ON
  db_tls_port=$FREE_PORT
  mariadb_create_schema "$WORK/mariadb-tls" velkaro_test velkaro "$db_pass"
  mariadb_load_schema "$WORK/mariadb-tls" velkaro_test

  local reports="$WORK/sanitizer-reports/$name"
  rm -rf "$reports" && mkdir -p "$reports"
  local status=0
  (
    export BRAMLOT_DB_USER=velkaro BRAMLOT_DB_PASS=$db_pass BRAMLOT_DB_URL="tcp(127.0.0.1:$db_port)"
    export BRAMLOT_DB_SCHEMA="velkaro_test?parseTime=true"
    export VELKARO_TEST_DB_TLS_ADDR="localhost:$db_tls_port" VELKARO_TEST_DB_TLS_CA="$WORK/redis/redis-certs/ca.crt"
    export BRAMLOT_READ_DB_USER=velkaro BRAMLOT_READ_DB_PASS=$db_pass BRAMLOT_READ_DB_URL="tcp(127.0.0.1:$db_port)"
    export BRAMLOT_READ_DB_SCHEMA="velkaro_test?parseTime=true"
    export redisAddr=$VELKARO_TEST_REDIS_ADDR skipTLS=true
    export VELKARO_TEST_DB_SOCKET="$WORK/mariadb/mysqld.sock" VELKARO_TEST_SCHEMA_SQL="$VELKARO_ROOT/db/schema.sql"
    export VELKARO_TEST_DB_PIDFILE="$WORK/mariadb/mysqld.pid" VELKARO_TEST_REDIS_PIDFILE="$WORK/redis/redis-single/redis.pid"
    export VELKARO_TEST_BINARY="$dir/velkaro-api"
    export logToConsoleOnly=true
    # The service stops without an SMTP port: service processes started by
    # tests get a loopback port nothing listens on (booked, so that no other
    # server of ours takes it; mail tests bring their own).
    export BramlotSMTPHost=127.0.0.1 BramlotSMTPPort=$(free_port)
    # Reports go to files, so that one from a child process (the service
    # binary) is seen even when its test does not look at its output.
    export ASAN_OPTIONS="log_path=$reports/asan:detect_stack_use_after_return=0"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
    export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1"
    log "$name: running tests"
    cd "$dir"
    ctest --output-on-failure --timeout 600 "${CTEST_ARGS[@]}"
  ) || status=$?
  stop_servers
  if compgen -G "$reports/*" >/dev/null; then
    log "$name: sanitizer reports:"
    for f in "$reports"/*; do echo "--- $f"; cat "$f"; done >&2
    status=1
  fi
  return $status
}

CTEST_ARGS=("$@")
started=$SECONDS
for build in $TEST_BUILDS; do
  step=$SECONDS
  case $build in
    release)
      log "release: building ($BUILD_TYPE) in $BUILD_DIR"
      [ -n "${SKIP_BUILD:-}" ] || build_service "$BUILD_DIR" "$BUILD_TYPE"
      run_suite release "$BUILD_DIR" ;;
    asan)
      log "asan: building with AddressSanitizer and UndefinedBehaviorSanitizer in $VELKARO_ROOT/build-asan"
      build_service "$VELKARO_ROOT/build-asan" Sanitize all -DVELKARO_SANITIZE=address,undefined
      run_suite asan "$VELKARO_ROOT/build-asan" ;;
    tsan)
      log "tsan: building with ThreadSanitizer in $VELKARO_ROOT/build-tsan"
      build_service "$VELKARO_ROOT/build-tsan" Sanitize all -DVELKARO_SANITIZE=thread
      run_suite tsan "$VELKARO_ROOT/build-tsan" ;;
    fuzz)
      "$VELKARO_ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS" ;;
    drill)
      BUILD_DIR=$BUILD_DIR "$VELKARO_ROOT/scripts/drill.sh" ;;
    package)
      bash "$VELKARO_ROOT/scripts/test-package.sh" ;;
    *)
      log "unknown build $build (TEST_BUILDS: release package asan tsan fuzz drill)"; exit 2 ;;
  esac
  log "$build: done in $((SECONDS - step)) s"
done
log "all done in $((SECONDS - started)) s"
