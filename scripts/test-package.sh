#!/usr/bin/env bash
# Tests the Debian package (the "package" stage of scripts/test.sh): builds
# it (scripts/package.sh) and a copy with a higher version, checks it with
# lintian (no error, no warning) and its contents and control fields with
# dpkg-deb, then installs, upgrades, removes and purges it in a throwaway
# Debian 12 root (debootstrap, with systemd in it), where systemd-analyze
# verifies the installed unit. Two rounds there:
#  - as in an image being built (no systemd running): install, an upgrade
#    over an edited environment file (the edit is kept), remove (the
#    enablement links go, the environment file and logs stay), purge;
#  - with a running systemd played by small stand-ins for systemctl,
#    systemd-run and deb-systemd-invoke that record their calls: a first
#    install starts and enables nothing; an upgrade of an active service runs
#    "velkaro-api migrate" through systemd-run with the unit's environment
#    file and restarts only when it succeeded; an inactive service is neither
#    migrated nor restarted; a removal stops it. The stand-in systemd-run
#    does not run the program: which exit status "migrate" gives is the case
#    under test.
# The root (debootstrap plus systemd, about 100 s to make) is kept as a
# tarball in tools/package-test/ (git-ignored) and the packages apt fetches
# into it in tools/package-test/archives/; REFRESH_ROOT=1 makes it afresh.
# Needs root (chroot, mounts); runs that part through sudo otherwise.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

CACHE=$VELKARO_ROOT/tools/package-test
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# has TEXT PATTERN / lacks TEXT PATTERN (extended regular expressions).
has() { grep -Eq -- "$2" <<<"$1"; }
lacks() { ! grep -Eq -- "$2" <<<"$1"; }

# ---------------------------------------------------------------------------
# In the throwaway root: runs as root in its own mount namespace, so every
# mount goes when it ends. Arguments: the work folder, the two packages.
in_root() {
  local work=$1 deb1=$2 deb2=$3
  local R=$work/root
  if [ -n "${REFRESH_ROOT:-}" ] || [ ! -f "$CACHE/bookworm-root.tar" ]; then
    log "package: making a Debian 12 root with debootstrap (kept in $CACHE)"
    mkdir -p "$CACHE"
    rm -rf "$work/fresh"
    debootstrap --variant=minbase bookworm "$work/fresh" "$MIRROR" >"$work/debootstrap.log" 2>&1 ||
      { tail -20 "$work/debootstrap.log"; return 1; }
    mount -t proc proc "$work/fresh/proc"
    chroot "$work/fresh" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends systemd >"$work/systemd.log" 2>&1 ||
      { tail -20 "$work/systemd.log"; return 1; }
    umount "$work/fresh/proc"
    chroot "$work/fresh" apt-get clean
    tar -C "$work/fresh" -cf "$CACHE/bookworm-root.tar.new" . && mv "$CACHE/bookworm-root.tar.new" "$CACHE/bookworm-root.tar"
    rm -rf "$work/fresh"
  fi
  mkdir -p "$R" "$CACHE/archives/partial"
  tar -C "$R" -xf "$CACHE/bookworm-root.tar"
  mount -t proc proc "$R/proc"
  mount --bind /dev "$R/dev"
  mount --bind "$CACHE/archives" "$R/var/cache/apt/archives"
  cp /etc/resolv.conf "$R/etc/resolv.conf"
  mkdir -p "$R/tmp/pkg"
  cp "$deb1" "$deb2" "$R/tmp/pkg/"
  local p1=/tmp/pkg/${deb1##*/} p2=/tmp/pkg/${deb2##*/}
  local v1 v2
  v1=$(dpkg-deb -f "$deb1" Version)
  v2=$(dpkg-deb -f "$deb2" Version)
  run() {
    chroot "$R" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"
  }
  local env_file=/etc/velkaro/velkaro-api.env
  local wants=/etc/systemd/system/multi-user.target.wants/velkaro-api.service
  local out

  log "package: in the root: apt-get update"
  run apt-get update -qq >/dev/null || { fail "apt-get update in the root"; return; }

  # --- Round 1: no systemd running ---------------------------------------
  log "package: round 1 (no systemd running): install $v1"
  out=$(run apt-get install -y -q --no-install-recommends "$p1" 2>&1) || { echo "$out"; fail "apt-get install $p1"; return; }
  has "$(run velkaro-api --version 2>&1)" "^velkaro-api ${v1%%[~+]*} " || fail "the installed program does not run: $(run velkaro-api --version 2>&1)"
  [ "$(run systemctl is-enabled velkaro-api.service 2>&1)" = disabled ] || fail "the unit is enabled by the install"
  [ ! -e "$R$wants" ] || fail "the install made $wants"
  [ "$(stat -c '%a %U %G' "$R$env_file")" = "600 root root" ] || fail "$env_file is $(stat -c '%a %U %G' "$R$env_file")"
  [ "$(stat -c '%a' "$R/etc/velkaro")" = 755 ] || fail "/etc/velkaro is not 755 (the service's user reads CA files there)"
  out=$(run systemd-analyze verify --man=no /lib/systemd/system/velkaro-api.service 2>&1) && [ -z "$out" ] ||
    fail "systemd-analyze verify on the installed unit: $out"

  log "package: round 1: edit the environment file, enable, upgrade to $v2"
  sed -i 's/^BRAMLOT_DB_PASS=.*/BRAMLOT_DB_PASS=edited-by-the-operator/' "$R$env_file"
  echo "# kept across upgrades" >>"$R$env_file"
  local edited
  edited=$(sha256sum <"$R$env_file")
  run systemctl enable velkaro-api.service >/dev/null 2>&1 || fail "systemctl enable (offline)"
  [ -L "$R$wants" ] || fail "systemctl enable made no link"
  mkdir -p "$R/var/log/velkaro" && echo "a log line" >"$R/var/log/velkaro/all.log"
  out=$(run apt-get install -y -q --no-install-recommends "$p2" 2>&1) || { echo "$out"; fail "the upgrade to $v2"; }
  [ "$(run dpkg-query -W -f='${Version} ${Status}' velkaro-api)" = "$v2 install ok installed" ] || fail "$v2 is not installed"
  [ "$(sha256sum <"$R$env_file")" = "$edited" ] || fail "the upgrade changed the edited $env_file"
  compgen -G "$R$env_file.dpkg-*" >/dev/null && fail "the upgrade left $(ls "$R$env_file".dpkg-*)"
  [ -L "$R$wants" ] || fail "the upgrade disabled the unit"
  lacks "$out" "migrat" || fail "an upgrade with no running service migrated: $out"

  log "package: round 1: remove"
  out=$(run apt-get remove -y -q velkaro-api 2>&1) || { echo "$out"; fail "apt-get remove"; }
  [ "$(run dpkg-query -W -f='${Status}' velkaro-api)" = "deinstall ok config-files" ] || fail "not left as config-files after remove"
  for f in /usr/sbin/velkaro-api /lib/systemd/system/velkaro-api.service "$wants"; do
    [ ! -e "$R$f" ] && [ ! -L "$R$f" ] || fail "remove left $f"
  done
  [ "$(sha256sum <"$R$env_file" 2>/dev/null)" = "$edited" ] || fail "remove did not keep the edited $env_file"
  [ -f "$R/var/log/velkaro/all.log" ] || fail "remove deleted the logs"

  log "package: round 1: purge"
  out=$(run apt-get purge -y -q velkaro-api 2>&1) || { echo "$out"; fail "apt-get purge"; }
  for f in "$env_file" /etc/velkaro /var/log/velkaro; do
    [ ! -e "$R$f" ] || fail "purge left $f"
  done
  run dpkg-query -W velkaro-api >/dev/null 2>&1 && fail "purge left the package known to dpkg"

  # --- Round 2: a running systemd, played by stand-ins ---------------------
  log "package: round 2 (stand-ins for a running systemd)"
  mkdir -p "$R/run/systemd/system"
  local calls=/tmp/systemd-calls
  local name
  for name in systemctl systemd-run deb-systemd-invoke; do
    # Diverted rather than put first on PATH: apt runs the maintainer
    # scripts with a PATH of its own.
    run dpkg-divert --local --rename --divert "/usr/bin/$name.real" --add "/usr/bin/$name" >/dev/null 2>&1
    cat >"$R/usr/bin/$name" <<STUB
#!/bin/sh
echo "$name \$*" >>$calls
case "$name \$1" in
  "systemctl is-active") [ -e /tmp/service-active ] ;;
  systemd-run*) exit "\$(cat /tmp/migrate-status)" ;;
esac
STUB
    chmod 755 "$R/usr/bin/$name"
  done
  out=$(run apt-get install -y -q --no-install-recommends "$p1" 2>&1) || { echo "$out"; fail "round 2: install $p1"; }
  local seen
  seen=$(cat "$R$calls" 2>/dev/null || true)
  lacks "$seen" "enable|start|restart|systemd-run" || fail "a first install with systemd running started or enabled something: $seen"
  has "$seen" "^systemctl --system daemon-reload$" || fail "a first install did not reload systemd: $seen"

  # Upgrades (dpkg -i over the installed package): is the service active,
  # what "migrate" exits with; then whether migrate ran, whether a restart
  # followed, and a line the output must hold.
  local case active status migrated restarted said
  while IFS='|' read -r case active status migrated restarted said; do
    [ -n "$case" ] || continue
    rm -f "$R$calls" "$R/tmp/service-active"
    [ "$active" = yes ] && touch "$R/tmp/service-active"
    echo "$status" >"$R/tmp/migrate-status"
    out=$(run dpkg -i "$p2" 2>&1) || { echo "$out"; fail "$case: dpkg -i failed"; continue; }
    seen=$(cat "$R$calls" 2>/dev/null || true)
    if [ "$migrated" = yes ]; then
      has "$seen" "^systemd-run .*EnvironmentFile=$env_file.* /usr/sbin/velkaro-api migrate$" ||
        fail "$case: migrate not run with the environment file: $seen"
    else
      lacks "$seen" "^systemd-run" || fail "$case: migrate ran: $seen"
    fi
    if [ "$restarted" = yes ]; then
      # The restart comes after the migration.
      has "$(grep -E '^(systemd-run|deb-systemd-invoke)' <<<"$seen" | tr '\n' ';')" \
        "^systemd-run [^;]*;deb-systemd-invoke try-restart velkaro-api.service;$" ||
        fail "$case: no restart after the migration: $seen"
    else
      lacks "$seen" "restart" || fail "$case: restarted: $seen"
    fi
    [ -z "$said" ] || has "$out" "$said" || fail "$case: the output lacks \"$said\": $out"
  done <<'CASES'
active, migrate succeeds|yes|0|yes|yes|migrations applied
active, migrate fails|yes|1|yes|no|NOT restarted: the running process is still the
inactive|no|0|no|no|
CASES

  rm -f "$R$calls"
  touch "$R/tmp/service-active"
  out=$(run apt-get remove -y -q velkaro-api 2>&1) || { echo "$out"; fail "round 2: remove"; }
  has "$(cat "$R$calls" 2>/dev/null)" "^deb-systemd-invoke stop velkaro-api.service$" || fail "remove did not stop the service: $(cat "$R$calls")"
}

if [ "${1:-}" = --in-root ]; then
  in_root "$2" "$3" "$4"
  exit $((failures > 0))
fi

# ---------------------------------------------------------------------------
install_packages $PACKAGE_PACKAGES $PACKAGE_TEST_PACKAGES
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
WORK=$(mktemp -d /tmp/velkaro-package.XXXXXX)
trap '$sudo rm -rf "$WORK"' EXIT

deb1=$(bash "$VELKARO_ROOT/scripts/package.sh")
version=$(dpkg-deb -f "$deb1" Version)
deb2=$(PACKAGE_VERSION="$version+upgrade1" bash "$VELKARO_ROOT/scripts/package.sh")

log "package: lintian $deb1"
lint_status=0
lint=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb1" 2>&1) || lint_status=$?
grep -v '^running with root privileges' <<<"$lint" >&2 || true
[ "$lint_status" -eq 0 ] || fail "lintian reports errors or warnings"

log "package: contents and control fields"
# Every file, its mode and owner; nothing else may be in the package.
expected="-rw------- root/root ./etc/velkaro/velkaro-api.env
-rw-r--r-- root/root ./lib/systemd/system/velkaro-api.service
-rwxr-xr-x root/root ./usr/sbin/velkaro-api
-rw-r--r-- root/root ./usr/share/doc/velkaro-api/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/velkaro-api/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/velkaro-api
-rw-r--r-- root/root ./usr/share/man/man8/velkaro-api.8.gz
-rw-r--r-- root/root ./usr/share/velkaro-api/nginx/velkaro-api.conf
-rw-r--r-- root/root ./usr/share/velkaro-api/prometheus/alerts.yml"
files=$(dpkg-deb --contents "$deb1" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3)
[ "$files" = "$(LC_ALL=C sort -k3 <<<"$expected")" ] || fail "the package's files differ from the expected list:
$(diff <(LC_ALL=C sort -k3 <<<"$expected") <(echo "$files"))"
dpkg-deb --contents "$deb1" | awk '$2 != "root/root"' | grep -q . && fail "files not owned by root"
depends=$(dpkg-deb -f "$deb1" Depends)
for lib in libmariadb3 libhiredis0.14 libssl3 libcurl4 libsystemd0 libboost-json1.81.0; do
  has "$depends" "(^|, )$lib( |,|$)" || fail "Depends lacks $lib (from dpkg-shlibdeps): $depends"
done
[ "$(dpkg-deb --ctrl-tarfile "$deb1" | tar -xO ./conffiles)" = /etc/velkaro/velkaro-api.env ] || fail "conffiles is not the environment file alone"
changelog_version=$(dpkg-deb --fsys-tarfile "$deb1" | tar -xO ./usr/share/doc/velkaro-api/changelog.gz | gzip -dc |
  sed -n '1s/^velkaro-api (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] || fail "the changelog's newest entry is $changelog_version, the package $version"
unit=$(dpkg-deb --fsys-tarfile "$deb1" | tar -xO ./lib/systemd/system/velkaro-api.service)
has "$unit" "^ExecStart=/usr/sbin/velkaro-api$" || fail "the unit does not run /usr/sbin/velkaro-api"
has "$unit" "^EnvironmentFile=/etc/velkaro/velkaro-api.env$" || fail "the unit does not read /etc/velkaro/velkaro-api.env"
# The environment file holds every setting of .env.example, as given there.
env=$(dpkg-deb --fsys-tarfile "$deb1" | tar -xO ./etc/velkaro/velkaro-api.env)
[ "$(grep -E '^[A-Za-z_]+=' <<<"$env")" = "$(grep -E '^[A-Za-z_]+=' "$VELKARO_ROOT/.env.example")" ] ||
  fail "the environment file's settings differ from .env.example"
has "$env" "^# Settings of the Velkaro website service" || fail "the environment file lacks its header"

log "package: install, upgrade, remove in a throwaway root"
$sudo unshare --mount --propagation private bash "${BASH_SOURCE[0]}" --in-root "$WORK" "$deb1" "$deb2" ||
  fail "in the throwaway root (above)"

if [ "$failures" -gt 0 ]; then
  log "package: $failures failure(s)"
  exit 1
fi
log "package: all checks passed"
