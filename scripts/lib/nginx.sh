# deploy/nginx/velkaro-api.conf made runnable on this machine, for its check
# and the drill. Source this file, then:
#
#   nginx_conf_local DIR HTTP_PORT HTTPS_PORT UPSTREAM...
#       writes DIR/nginx.conf: the shipped configuration with its listen
#       ports, upstream servers, certificate (a fresh self-signed one for
#       localhost in DIR, CA in DIR/ca.crt), pid and log files replaced, on
#       127.0.0.1 only and without the user directive (no root needed)
#   nginx_start DIR / nginx_stop DIR
#       runs nginx with it (pid in DIR/nginx.pid)

nginx_conf_local() {
  local dir=$1 http=$2 https=$3
  shift 3
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$dir/logs"
  if [ ! -f "$dir/server.crt" ]; then
    openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout "$dir/ca.key" \
      -out "$dir/ca.crt" -days 30 -subj "/CN=Velkaro drill CA" >/dev/null 2>&1 || return 1
    openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout "$dir/server.key" \
      -out "$dir/server.csr" -subj "/CN=localhost" >/dev/null 2>&1 || return 1
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$dir/server.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
      -out "$dir/server.crt" -days 30 -extfile "$dir/server.ext" >/dev/null 2>&1 || return 1
  fi
  local servers="" u
  for u in "$@"; do servers+="        server $u max_fails=2 fail_timeout=5s;\\n"; done
  sed -e '/^user /d' \
      -e '/listen \[::\]/d' \
      -e "s|^pid .*|pid $dir/nginx.pid;|" \
      -e "s|/var/log/nginx/|$dir/logs/|" \
      -e "s|listen 80;|listen 127.0.0.1:$http;|" \
      -e "s|listen 443 ssl|listen 127.0.0.1:$https ssl|" \
      -e "s|ssl_certificate /.*;|ssl_certificate $dir/server.crt;|" \
      -e "s|ssl_certificate_key /.*;|ssl_certificate_key $dir/server.key;|" \
      -e '/^        server 10\.0\.1\.1[0-9]:8080 /d' \
      -e "s|^        keepalive 64;|${servers}        keepalive 64;|" \
      "$root/deploy/nginx/velkaro-api.conf" >"$dir/nginx.conf"
  # Everything that had to change did.
  if grep -vE '^ *#' "$dir/nginx.conf" | grep -qE '10\.0\.1\.|/etc/ssl|/run/nginx|/var/log'; then
    echo "nginx_conf_local: deploy/nginx/velkaro-api.conf no longer has the expected shape" >&2
    return 1
  fi
}

nginx_start() {
  local dir=$1
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/startup-error.log" || return 1
  local i
  for i in $(seq 1 50); do [ -s "$dir/nginx.pid" ] && return 0; sleep 0.1; done
  return 1
}

nginx_stop() {
  local dir=$1 pid
  pid=$(cat "$dir/nginx.pid" 2>/dev/null) || return 0
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -f "$dir/nginx.pid"
}
