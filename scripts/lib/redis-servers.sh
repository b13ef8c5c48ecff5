# Throwaway Redis servers for the tests. Source this file, then:
#
#   redis_servers_start WORKDIR   starts the servers below on 127.0.0.1 (free
#                                 ports, no persistence, daemonized, pid files
#                                 and logs under WORKDIR/redis-*) and exports
#                                 their addresses
#   redis_servers_stop WORKDIR    stops every server that start left a pid
#                                 file for
#
# Exported by redis_servers_start:
#   VELKARO_TEST_REDIS_ADDR            host:port of a plain server, no password
#   VELKARO_TEST_REDIS_TLS_ADDR        localhost:port of a TLS-only server
#   VELKARO_TEST_REDIS_TLS_WRONG_HOST_ADDR
#                                      127.0.0.2:port, the same TLS server under
#                                      an address its certificate does not name
#   VELKARO_TEST_REDIS_TLS_CA          the CA file that signed its certificate
#                                      (test_server_cert signs more with it)
#   VELKARO_TEST_REDIS_TLS_PASS        its password (requirepass, user default)
#   VELKARO_TEST_REDIS_TLS_USER        an ACL user of it, with all rights ...
#   VELKARO_TEST_REDIS_TLS_USER_PASS   ... and that user's password
#   VELKARO_TEST_REDIS_CLUSTER_ADDRS   "h:p;h:p;h:p", a cluster of three masters
#   VELKARO_TEST_REDIS_CLUSTER_REPLICA_ADDR
#                                      h:p of a replica of the first of them,
#                                      which takes over when that one fails
#   VELKARO_TEST_REDIS_CLUSTER_PIDFILE the pid file of that first master, so
#                                      that a test can freeze it
#
# Needs redis-server, redis-cli and openssl, and scripts/lib/common.sh sourced
# first (free_port).

_redis_bin() { command -v redis-server >/dev/null 2>&1 || { echo "redis-server not found" >&2; return 1; }; }

# A port for a node, with its cluster bus port (port + 10000), both outside
# the kernel's ephemeral range (free_port in common.sh). A port lost all the
# same (its server reports "Address already in use") makes the start fail and
# the caller tries another.
_redis_pick_port() { free_port 10000; }

# _redis_wait_ready DIR PING-COMMAND...: waits until the command prints PONG
# while the server whose pid file is in DIR is alive.
_redis_wait_ready() {
    local dir=$1 i pid
    shift
    for i in $(seq 1 100); do
        if [ "$("$@" 2>/dev/null)" = "PONG" ]; then return 0; fi
        pid=$(cat "$dir/redis.pid" 2>/dev/null)
        # Dead once its pid is known and gone; on a loaded machine the pid
        # file may take a while to appear, so its absence fails only late.
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
        if [ "$i" -gt 50 ] && [ -z "$pid" ]; then return 1; fi
        sleep 0.1
    done
    return 1
}

# _redis_launch DIR CONF-LINES: writes DIR/redis.conf with the common settings
# plus CONF-LINES and starts it daemonized.
_redis_launch() {
    local dir=$1 extra=$2
    rm -rf "$dir"
    mkdir -p "$dir"
    cat >"$dir/redis.conf" <<EOF
daemonize yes
pidfile $dir/redis.pid
logfile $dir/redis.log
dir $dir
save ""
appendonly no
protected-mode no
$extra
EOF
    redis-server "$dir/redis.conf" >>"$dir/start.out" 2>&1
}

# _redis_start_node DIR WHAT [CONF-LINES]: a server in DIR on a free loopback
# port, plain TCP, with CONF-LINES; prints its port.
_redis_start_node() {
    local dir=$1 what=$2 extra=${3:-} port try
    for try in 1 2 3 4 5; do
        port=$(_redis_pick_port) || return 1
        _redis_launch "$dir" "bind 127.0.0.1
port $port
$extra" || continue
        if _redis_wait_ready "$dir" redis-cli -h 127.0.0.1 -p "$port" ping; then
            echo "$port"
            return 0
        fi
        _redis_stop_dir "$dir"
    done
    echo "redis: $what did not start; see $dir/redis.log" >&2
    return 1
}

_redis_start_plain() { _redis_start_node "$1" "plain server"; }

# test_server_cert CA-DIR OUT SAN: OUT.crt and OUT.key, a server certificate
# for SAN (e.g. "DNS:localhost,IP:127.0.0.1"; the first name is also the
# CN) signed by CA-DIR/ca.crt and ca.key.
test_server_cert() {
    local ca=$1 out=$2 san=$3 cn
    cn=${san#*:}
    cn=${cn%%,*}
    mkdir -p "$(dirname "$out")"
    openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
        -keyout "$out.key" -out "$out.csr" -subj "/CN=$cn" >/dev/null 2>&1 || return 1
    printf '%s\n' "subjectAltName=$san" "basicConstraints=CA:FALSE" \
        "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >"$out.ext"
    openssl x509 -req -in "$out.csr" -CA "$ca/ca.crt" -CAkey "$ca/ca.key" -CAcreateserial \
        -out "$out.crt" -days 30 -extfile "$out.ext" >/dev/null 2>&1 || return 1
    chmod 644 "$out.key"
}

_redis_make_certs() {
    local dir=$1
    mkdir -p "$dir"
    openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
        -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 30 -subj "/CN=Velkaro test CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        >/dev/null 2>&1 || return 1
    test_server_cert "$dir" "$dir/server" "DNS:localhost,IP:127.0.0.1"
}

_redis_start_tls() {
    local dir=$1 certs=$2 port try
    for try in 1 2 3 4 5; do
        port=$(free_port) || return 1
        _redis_launch "$dir" "bind 127.0.0.1 127.0.0.2
port 0
tls-port $port
tls-cert-file $certs/server.crt
tls-key-file $certs/server.key
tls-ca-cert-file $certs/ca.crt
tls-auth-clients no
requirepass $VELKARO_TEST_REDIS_TLS_PASS
user $VELKARO_TEST_REDIS_TLS_USER on >$VELKARO_TEST_REDIS_TLS_USER_PASS ~* &* +@all" || continue
        if _redis_wait_ready "$dir" redis-cli --tls --cacert "$certs/ca.crt" -h localhost -p "$port" \
            --no-auth-warning -a "$VELKARO_TEST_REDIS_TLS_PASS" ping; then
            echo "$port"
            return 0
        fi
        _redis_stop_dir "$dir"
    done
    echo "redis: TLS server did not start; see $dir/redis.log" >&2
    return 1
}

# _redis_start_cluster_node DIR: a cluster node in DIR; prints its port. A
# replica gets its first copy at once rather than after the usual 5 s wait
# for others to share the transfer.
_redis_start_cluster_node() {
    _redis_start_node "$1" "cluster node" "cluster-enabled yes
cluster-config-file $1/nodes.conf
cluster-node-timeout 5000
repl-diskless-sync-delay 0"
}

# Three masters, and a replica of the first (directory $base-replica);
# prints the masters' addresses joined by ";".
_redis_start_cluster() {
    local base=$1 ports=() port i node ok addrs=() replica id
    for i in 1 2 3; do
        port=$(_redis_start_cluster_node "$base-$i") || return 1
        ports+=("$port")
        addrs+=("127.0.0.1:$port")
    done
    if ! redis-cli --cluster create "${addrs[@]}" --cluster-replicas 0 --cluster-yes >"$base-1/create.out" 2>&1; then
        echo "redis: cluster create failed; see $base-1/create.out" >&2
        return 1
    fi
    replica=$(_redis_start_cluster_node "$base-replica") || return 1
    id=$(redis-cli -h 127.0.0.1 -p "${ports[0]}" cluster myid)
    if ! redis-cli --cluster add-node "127.0.0.1:$replica" "${addrs[0]}" --cluster-slave --cluster-master-id "$id" \
        >"$base-replica/add.out" 2>&1; then
        echo "redis: adding the replica failed; see $base-replica/add.out" >&2
        return 1
    fi
    for i in $(seq 1 300); do
        ok=1
        for node in "${ports[@]}" "$replica"; do
            redis-cli -h 127.0.0.1 -p "$node" cluster info 2>/dev/null | grep -q '^cluster_state:ok' || ok=0
        done
        redis-cli -h 127.0.0.1 -p "$replica" info replication 2>/dev/null | grep -q '^master_link_status:up' || ok=0
        if [ "$ok" = 1 ]; then
            echo "127.0.0.1:$replica" >"$base-replica/addr"
            local IFS=';'
            echo "${addrs[*]}"
            return 0
        fi
        sleep 0.1
    done
    echo "redis: cluster did not reach cluster_state:ok with its replica" >&2
    return 1
}

# Stops the server whose pid file is in DIR, by its pid.
_redis_stop_dir() {
    local dir=$1 pid i
    pid=$(cat "$dir/redis.pid" 2>/dev/null) || return 0
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null
        for i in $(seq 1 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
    fi
    rm -f "$dir/redis.pid"
}

redis_servers_start() {
    local work=${1:?usage: redis_servers_start WORKDIR} port addrs
    _redis_bin || return 1
    command -v openssl >/dev/null 2>&1 || { echo "openssl not found" >&2; return 1; }
    mkdir -p "$work" || return 1
    work=$(cd "$work" && pwd)
    redis_servers_stop "$work"

    port=$(_redis_start_plain "$work/redis-single") || return 1
    export VELKARO_TEST_REDIS_ADDR="127.0.0.1:$port"

    _redis_make_certs "$work/redis-certs" || { echo "redis: making test certificates failed" >&2; return 1; }
    export VELKARO_TEST_REDIS_TLS_CA="$work/redis-certs/ca.crt"
    export VELKARO_TEST_REDIS_TLS_PASS="tls-default-secret"
    export VELKARO_TEST_REDIS_TLS_USER="velkaro"
    export VELKARO_TEST_REDIS_TLS_USER_PASS="tls-user-secret"
    port=$(_redis_start_tls "$work/redis-tls" "$work/redis-certs") || return 1
    export VELKARO_TEST_REDIS_TLS_ADDR="localhost:$port"
    export VELKARO_TEST_REDIS_TLS_WRONG_HOST_ADDR="127.0.0.2:$port"

    addrs=$(_redis_start_cluster "$work/redis-cluster") || return 1
    export VELKARO_TEST_REDIS_CLUSTER_ADDRS="$addrs"
    export VELKARO_TEST_REDIS_CLUSTER_REPLICA_ADDR=$(cat "$work/redis-cluster-replica/addr")
    export VELKARO_TEST_REDIS_CLUSTER_PIDFILE="$work/redis-cluster-1/redis.pid"
}

redis_servers_stop() {
    local work=${1:?usage: redis_servers_stop WORKDIR} dir
    for dir in "$work"/redis-single "$work"/redis-tls "$work"/redis-cluster-*; do
        [ -d "$dir" ] && _redis_stop_dir "$dir"
    done
    return 0
}
