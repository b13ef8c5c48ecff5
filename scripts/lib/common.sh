# Shared by the run and test commands: packages, the build, MariaDB and the
# mail sink. Meant to be sourced; every function is safe to call again.

VELKARO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

BUILD_PACKAGES="build-essential cmake ninja-build ccache pkg-config python3 openssl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libmariadb-dev libhiredis-dev
  libcurl4-openssl-dev libspdlog-dev libfmt-dev libkainjow-mustache-dev libssl-dev prometheus-cpp-dev
  libsystemd-dev ca-certificates"
# Only the test programs need GoogleTest.
# promtool (package prometheus) checks and unit-tests deploy/prometheus/.
TEST_PACKAGES="libgtest-dev libgmock-dev googletest prometheus"
# The staff console's test drives Debian's Chromium (release stage only).
BROWSER_PACKAGES="chromium chromium-driver python3-selenium"
SERVER_PACKAGES="mariadb-server mariadb-client redis-server redis-tools python3-aiosmtpd curl"
# The Debian package: CPack's dependency list needs dpkg-shlibdeps and file;
# its test checks it with lintian and installs it in a debootstrapped root.
PACKAGE_PACKAGES="dpkg-dev file"
PACKAGE_TEST_PACKAGES="lintian debootstrap"
# libFuzzer: clang 16 is the first of Debian 12's clang versions that
# compiles this code base's C++23.
FUZZ_PACKAGES="clang-16 libclang-rt-16-dev"

log() { echo "==> $*" >&2; }

# Installs what is missing (Debian 12). Runs apt-get update first, since a
# fresh machine's package lists are empty.
install_packages() {
  local missing=()
  for p in $BUILD_PACKAGES $SERVER_PACKAGES "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  log "installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The packaged servers start themselves on their default ports; ours run
  # on private ports, so stop the system copies to keep the machine quiet.
  for svc in mariadb redis-server; do
    $sudo systemctl stop "$svc" >/dev/null 2>&1 || $sudo service "$svc" stop >/dev/null 2>&1 || true
  done
}

# npm_tool_install PACKAGE VERSION PREFIX BIN MIN-NODE: installs a pinned
# tool from the npm registry into PREFIX (below tools/, which git ignores)
# unless BIN already reports VERSION. Returns 1, installing nothing, when
# Node.js is older than MIN-NODE (x.y.z); 2 when npm install fails (a
# refused or failed download, a certificate npm does not trust), after
# logging npm's error code and reason.
npm_tool_install() {
  local pkg=$1 version=$2 prefix=$3 bin=$4 min=$5
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    install_packages nodejs npm
  fi
  node -e 'const v = s => s.split(".").map(Number), have = v(process.versions.node), want = v(process.argv[1]);
           for (let i = 0; i < 3; i++) if (have[i] !== want[i]) process.exit(have[i] > want[i] ? 0 : 1);' "$min" || return 1
  [ "$("$bin" --version 2>/dev/null | head -1)" = "$version" ] && return 0
  log "installing $pkg $version into $prefix"
  mkdir -p "$prefix"
  local err rc=0
  err=$(npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error "$pkg@$version" 2>&1 >/dev/null) || rc=$?
  [ "$rc" -eq 0 ] && return 0
  # npm writes "npm error" (npm 7 to 9: "npm ERR!") lines: the error code,
  # a message (with "reason: ..." for a failed request), a stack, advice.
  local lines code reason
  lines=$(sed -nE 's/^npm (error|ERR!) ?//p' <<<"$err")
  [ -n "$lines" ] || lines=$err
  code=$(sed -nE 's/^code (.+)/\1/p' <<<"$lines" | head -1)
  reason=$(grep -E 'reason: |Error: |^[0-9]{3} ' <<<"$lines" | grep -vE '^ ' | head -1)
  [ -n "$reason" ] || reason=$(grep -vE '^(code|errno|syscall) |^ |^$|complete log' <<<"$lines" | head -3)
  log "npm install of $pkg@$version failed (exit status $rc${code:+, $code}): ${reason:-no reason given}"
  return 2
}

# build_service BUILD_DIR BUILD_TYPE [TARGET [CMAKE-ARGS...]]: configures and
# builds TARGET (default: everything, tests included unless VELKARO_TESTS=OFF).
build_service() {
  local dir=$1 type=$2 target=${3:-all}
  cmake -S "$VELKARO_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DVELKARO_TESTS="${VELKARO_TESTS:-ON}" "${@:4}" >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target "$target"
}

# free_port [OFFSET]: a loopback port for a server this script starts, free
# now, outside the kernel's ephemeral range (so that no outgoing connection
# takes it as its local port before the server binds it) and booked for this
# script until it ends (scripts/lib/ports.py); with OFFSET, PORT + OFFSET too
# (a Redis cluster node's bus port).
free_port() { /usr/bin/python3 "$VELKARO_ROOT/scripts/lib/ports.py" take "$$" "${1:-0}"; }

# free_ports_release: gives back this script's booked ports (they are given
# back anyway once it has ended).
free_ports_release() { /usr/bin/python3 "$VELKARO_ROOT/scripts/lib/ports.py" release "$$" || true; }

# The status of a start function whose server could not bind its port
# ("Address already in use"): the port went to another process meanwhile.
PORT_LOST=98

# port_lost FILE [FROM-LINE]: true when FILE (a server's log, from line
# FROM-LINE on) reports that its port was taken.
port_lost() { tail -n "+${2:-1}" "$1" 2>/dev/null | grep -qi 'address already in use'; }

# with_free_port OFFSET COMMAND ARGS...: runs COMMAND with every ARG "{port}"
# replaced by a port from free_port OFFSET. When COMMAND returns $PORT_LOST,
# runs it again on another port (up to 5 ports). The port used is left in
# FREE_PORT. COMMAND runs in this shell, so that it can record what it started.
with_free_port() {
  local offset=$1 try status a cmd
  shift
  for try in 1 2 3 4 5; do
    FREE_PORT=$(free_port "$offset") || return 1
    cmd=()
    for a in "$@"; do cmd+=("${a//\{port\}/$FREE_PORT}"); done
    status=0
    "${cmd[@]}" || status=$?
    [ "$status" = "$PORT_LOST" ] || return "$status"
    log "port $FREE_PORT was taken before $1 could bind it; trying another"
  done
  return 1
}

random_secret() { openssl rand -hex 16; }

# port_in_use PORT: true when something accepts connections on 127.0.0.1:PORT.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# mariadb_start DIR PORT [ARGS...]: a private MariaDB in DIR listening on
# 127.0.0.1:PORT; ARGS go to mariadbd after the usual ones. Creates DIR/data
# on first use. Returns $PORT_LOST when PORT was taken.
mariadb_start() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$dir/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 \
      || { cat "$dir/install.log" >&2; return 1; }
  fi
  local from=1 pid
  [ -f "$dir/error.log" ] && from=$(($(wc -l <"$dir/error.log") + 1))
  mariadbd --no-defaults --user="$(id -un)" --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
    --skip-log-bin --innodb-buffer-pool-size=128M --innodb-log-file-size=48M \
    --innodb-flush-log-at-trx-commit=2 --max-connections=500 "${@:3}" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot ping >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if port_lost "$dir/error.log" "$from"; then return "$PORT_LOST"; fi
  log "MariaDB did not start:"; tail -20 "$dir/error.log" >&2
  return 1
}

# mariadb_stop DIR: stops the MariaDB of DIR and waits until it is gone.
mariadb_stop() {
  local dir=$1 pid
  [ -f "$dir/mysqld.pid" ] || return 0
  pid=$(cat "$dir/mysqld.pid")
  mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot shutdown >/dev/null 2>&1 \
    || kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.2
  done
  log "MariaDB ($pid) did not stop"
}

# mariadb_sql DIR: runs SQL from standard input as root over the socket.
mariadb_sql() { mariadb --no-defaults --socket="$1/mysqld.sock" -uroot "${@:2}"; }

# mariadb_create_schema DIR SCHEMA USER PASSWORD: the schema and a user that
# may use it from loopback (and the scratch schemas SCHEMA_* that tests make).
# Its tables come from `velkaro-api migrate` or mariadb_load_schema.
mariadb_create_schema() {
  local dir=$1 schema=$2 user=$3 pass=$4
  mariadb_sql "$dir" <<SQL
CREATE DATABASE IF NOT EXISTS \`$schema\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$user'@'127.0.0.1' IDENTIFIED BY '$pass';
CREATE USER IF NOT EXISTS '$user'@'localhost' IDENTIFIED BY '$pass';
ALTER USER '$user'@'127.0.0.1' IDENTIFIED BY '$pass';
ALTER USER '$user'@'localhost' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON \`$schema\`.* TO '$user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$schema\`.* TO '$user'@'localhost';
GRANT ALL PRIVILEGES ON \`${schema}\\_%\`.* TO '$user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`${schema}\\_%\`.* TO '$user'@'localhost';
SQL
}

# mariadb_load_schema DIR SCHEMA: loads the checked db/schema.sql (where the
# migrations end, recorded) into a schema that has no tables yet.
mariadb_load_schema() {
  local dir=$1 schema=$2 tables
  tables=$(mariadb_sql "$dir" -N -e "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '$schema'")
  [ "$tables" = 0 ] || return 0
  mariadb_sql "$dir" "$schema" <"$VELKARO_ROOT/db/schema.sql"
}

# redis_start DIR PORT: a Redis without persistence on 127.0.0.1:PORT
# (pid file and log in DIR); returns once it answers PING.
redis_start() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --daemonize yes \
    --pidfile "$dir/redis.pid" --logfile "$dir/redis.log"
  for _ in $(seq 1 50); do
    [ "$(redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null)" = PONG ] && return 0
    sleep 0.2
  done
  log "Redis does not answer on 127.0.0.1:$port:"; tail -20 "$dir/redis.log" >&2
  return 1
}

# mail_sink_start DIR PORT: a local SMTP server that accepts everything and
# prints what it receives to DIR/mail.log; returns once it answers, or
# $PORT_LOST when PORT was taken.
mail_sink_start() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  # Debian's interpreter (python3-aiosmtpd), unbuffered so that each message shows at once.
  PYTHONUNBUFFERED=1 /usr/bin/python3 -m aiosmtpd -n -c aiosmtpd.handlers.Debugging -l "127.0.0.1:$port" >"$dir/mail.log" 2>&1 &
  echo $! >"$dir/mail.pid"
  for _ in $(seq 1 50); do
    [ "$(timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port; head -c 3 <&3" 2>/dev/null)" = 220 ] && return 0
    kill -0 "$(cat "$dir/mail.pid")" 2>/dev/null || break
    sleep 0.2
  done
  if port_lost "$dir/mail.log"; then rm -f "$dir/mail.pid"; return "$PORT_LOST"; fi
  log "the mail sink does not answer on 127.0.0.1:$port:"; tail -20 "$dir/mail.log" >&2
  return 1
}

mail_sink_stop() {
  if [ -f "$1/mail.pid" ]; then
    local pid
    pid=$(cat "$1/mail.pid")
    kill "$pid" 2>/dev/null || true  # may be gone already
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$1/mail.pid"
  fi
}
