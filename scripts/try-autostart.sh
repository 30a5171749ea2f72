#!/usr/bin/env bash
# Tries "start with the computer" as a user meets it across restarts: boots a
# fresh Debian 12 root with systemd under systemd-nspawn and, in it,
#   1. installs the package;
#   2. as a new user in a login shell, installs an instance on port 8080 and
#      runs `qzctl autostart on zelkomail 8080`;
#   3. has root enable lingering for that user;
#   4. powers the container off and boots it again;
#   5. checks, without any login, that port 25 greets, that port 8080
#      serves, and that `qzctl list` shows both running;
#   6. checks that `qzctl stop zelkomail` stops the mail server and that it
#      stays stopped (systemd neither starts it again nor marks it failed);
#   7. runs `qzctl autostart off zelkomail 8080`, boots once more, and checks
#      that nothing runs;
# and then turns 8080 on again, removes the package and boots: the unit is
# skipped, not failed, and its status names the missing launcher.
# Each check prints "ok:" or "FAILED:"; the script ends with 1 after a
# failed check. Needs root; not part of the tests: it downloads from Debian's
# archive and takes some minutes.
#
# The container boots with --private-network (loopback only): nothing the
# product does reaches another machine. Only debootstrap and apt-get, in the
# root before it boots, use the network. `--register=no --keep-unit` let
# systemd-nspawn boot without systemd-machined and without making a scope
# unit of its own, which machines without systemd as PID 1 lack. Commands
# run in the booted container through nsenter; those of the user run with
# runuser -u, which opens no login session.
#
# usage: try-autostart.sh [--deb FILE] [--keep]
#   --deb FILE  the package to try (default: made with scripts/package.sh)
#   --keep      leave the root in $ZELKO_TRY_ROOT (default
#               /var/tmp/zelko-try-autostart/root)
# The bare root debootstrap makes (with systemd) is kept in
# /var/tmp/zelko-try-autostart/base and copied for each run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
keep=0
given_deb=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --keep) keep=1 ;;
    --deb) given_deb=$(realpath "$2"); shift ;;
    *) echo "usage: try-autostart.sh [--deb FILE] [--keep]" >&2; exit 2 ;;
  esac
  shift
done
[[ $(id -u) -eq 0 ]] || { echo "try-autostart.sh needs root (debootstrap, systemd-nspawn)" >&2; exit 1; }
work=/var/tmp/zelko-try-autostart
root=${ZELKO_TRY_ROOT:-$work/root}
machine=zelkotry
user=alice
# say, build_deb, make_base_root, fresh_root, in_root, end_root_processes
source "$top/scripts/debian-root.sh"

"$top/scripts/setup.sh" "$top/scripts/packages.txt" "$top/scripts/packages-deb.txt" \
  "$top/scripts/packages-nspawn.txt" >/dev/null
if [[ -n $given_deb ]]; then deb=$given_deb; else build_deb; fi
make_base_root --variant=minbase --include=systemd,systemd-sysv,dbus,libpam-systemd,iproute2
fresh_root "$machine"
echo "$machine" > "$root/etc/hostname"

nspawn=""
failed=0
cleanup() {
  if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  end_root_processes
  if [[ $keep -eq 0 ]]; then rm -rf "$root"; else echo "root kept in $root"; fi
}
trap cleanup EXIT

check() {  # check WHAT COMMAND...: ok or FAILED, with what the command printed
  local what=$1 said
  shift
  if said=$("$@" 2>&1); then
    echo "ok: $what${said:+: $said}"
  else
    echo "FAILED: $what${said:+: $said}"
    failed=1
  fi
}

# --- the booted container ------------------------------------------------------

boot() {
  local log=$work/boot-$1.log
  systemd-nspawn --quiet -D "$root" -M "$machine" --boot --register=no --keep-unit --private-network \
    --console=read-only > "$log" 2>&1 &
  nspawn=$!
  leader=""
  for _ in $(seq 300); do
    leader=$(pgrep -P "$nspawn" -x systemd || true)
    [[ -n $leader ]] && break
    kill -0 "$nspawn" 2>/dev/null || { echo "systemd-nspawn ended:" >&2; cat "$log" >&2; return 1; }
    sleep 0.1
  done
  [[ -n $leader ]] || { echo "no systemd in the container:" >&2; cat "$log" >&2; return 1; }
  for _ in $(seq 300); do
    in_box test -S /run/systemd/private 2>/dev/null && break
    sleep 0.1
  done
  echo "booted (systemd-nspawn $nspawn, the container's systemd $leader): $(in_box systemctl is-system-running --wait)"
}

power_off() {
  in_box systemctl poweroff >/dev/null 2>&1 || true
  wait "$nspawn" || true
  nspawn=""
  echo "powered off"
}

# A command in the booted container, as root.
in_box() {
  nsenter -t "$leader" -a -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# A command of the user's without a login: no session is opened.
as_user() {
  local uid
  uid=$(in_box id -u "$user")
  in_box runuser -u "$user" -- env -i HOME="/home/$user" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin \
    LANG=C.UTF-8 XDG_RUNTIME_DIR="/run/user/$uid" "$@"
}

# Waits until the user's systemd instance has started its units.
user_manager_started() {
  local uid
  uid=$(in_box id -u "$user")
  for _ in $(seq 300); do
    in_box systemctl is-active --quiet "user@$uid.service" && break
    sleep 0.1
  done
  echo "user@$uid.service: $(in_box systemctl is-active "user@$uid.service"), its units: $(as_user systemctl --user \
    is-system-running --wait)"
}

greets() {  # the first line port $1 says
  in_box timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && head -n 1 <&3 | tr -d '\r'"
}
# Polls for up to 10 seconds (a server that systemd has just started may
# take a moment to open its port).
greets_soon() {
  for _ in $(seq 50); do greets "$1" 2>/dev/null && return 0; sleep 0.2; done
  greets "$1"
}
serves() {
  for _ in $(seq 50); do
    in_box curl -sS -o /dev/null -w "HTTP %{http_code}, %{size_download} bytes" "http://127.0.0.1:$1/" 2>/dev/null &&
      return 0
    sleep 0.2
  done
  in_box curl -sS -o /dev/null "http://127.0.0.1:$1/"
}
silent() { ! greets "$1" >/dev/null 2>&1 && echo "port $1 does not answer"; }
linger_on() { in_box loginctl show-user "$user" --property=Linger | grep -x Linger=yes; }
no_session() { [[ -z $(in_box loginctl list-sessions --no-legend) ]] && echo "loginctl list-sessions: none"; }
row_is() {  # row_is ROW STATUS: qzctl list shows it so
  as_user qzctl list | awk -F'\t' -v row="$1" -v status="$2" '
    ($1 == row || $2 == row) { print; if ($3 == status) found = 1 } END { exit !found }'
}
condition_named() {
  # status exits with 3 for a unit that does not run.
  { as_user systemctl --user --no-pager status zelko@8080.service || true; } |
    grep -F "ConditionFileIsExecutable=/home/$user/.local/share/zelko/zelko was not met"
}
unit_is() {  # unit_is UNIT STATE: systemctl --user is-active says STATE
  local state
  state=$(as_user systemctl --user is-active "$1" || true)
  echo "$1: $state"
  [[ $state == "$2" ]]
}

# --- 1. the package ---------------------------------------------------------------

say "1. apt-get install ./$(basename "$deb") (and curl)"
in_root sh -c "export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/$(basename "$deb") curl procps \
    >/tmp/apt.log 2>&1 || { tail -n 30 /tmp/apt.log; exit 1; }
  grep '^Setting up zelko' /tmp/apt.log"
in_root useradd --create-home --shell /bin/bash "$user"
# Debian maps the host name to 127.0.1.1; the private network has only
# 127.0.0.1 on lo, so the address is added before logind starts the
# lingering users' services.
cat > "$root/etc/systemd/system/loopback-hostname.service" <<'EOF'
[Unit]
Description=127.0.1.1, the host name's address, on the loopback interface
DefaultDependencies=no
Before=systemd-logind.service

[Service]
Type=oneshot
ExecStart=/sbin/ip addr add 127.0.1.1/32 dev lo

[Install]
WantedBy=sysinit.target
EOF
in_root systemctl enable --quiet loopback-hostname.service

say "Booting the container"
boot first

# --- 2. the user's rows start with the computer -----------------------------------

say "2. As $user in a login shell: an instance on 8080, then autostart on zelkomail 8080"
cat > "$root/usr/local/bin/try-steps.sh" <<'EOT'
set -u
step() { echo "\$ $*"; "$@"; }
cd
step qzctl install sites/zelko8080 8080 "Try site"
step qzctl autostart on zelkomail 8080
step qzctl autostart
step ls -R ~/.config/systemd/user
step cat ~/.config/systemd/user/zelkomail.service ~/.config/systemd/user/zelko@8080.service.d/zelko.conf
EOT
in_box runuser --login "$user" -c "bash /usr/local/bin/try-steps.sh" || failed=1

# --- 3. lingering -----------------------------------------------------------------

say "3. root: loginctl enable-linger $user"
in_box loginctl enable-linger "$user"
check "lingering" linger_on

# --- 4. a restart -----------------------------------------------------------------

say "4. Power off, boot again"
power_off
boot second
user_manager_started

# --- 5. running without a login ---------------------------------------------------

say "5. Without a login: the mail server and the instance run"
check "no login session" no_session
check "port 25 greets" greets_soon 25
check "port 8080 serves" serves 8080
check "qzctl list: zelkomail running" row_is zelkomail Running
check "qzctl list: 8080 running" row_is 8080 Running
as_user systemctl --user --no-pager list-units 'zelko*' || true
as_user systemctl --user --no-pager status zelkomail.service | head -n 12 || true
as_user qzctl list || true

# --- 6. qzctl stop ----------------------------------------------------------------

say "6. qzctl stop zelkomail, and it stays stopped"
as_user qzctl stop zelkomail || true
check "qzctl list: zelkomail stopped" row_is zelkomail Stop
# Longer than the unit's restart delay (5 s): a restart would have come.
sleep 8
check "port 25 still silent after 8 s" silent 25
check "zelkomail.service inactive, not failed" unit_is zelkomail.service inactive
check "port 8080 still serves" serves 8080

# --- 7. autostart off -------------------------------------------------------------

say "7. qzctl autostart off zelkomail 8080, boot once more: nothing runs"
as_user qzctl autostart off zelkomail 8080 || failed=1
power_off
boot third
user_manager_started
check "no login session" no_session
check "port 25 silent" silent 25
check "port 8080 silent" silent 8080
check "zelko@8080.service inactive" unit_is zelko@8080.service inactive
check "qzctl list: zelkomail stopped" row_is zelkomail Stop
check "qzctl list: 8080 stopped" row_is 8080 Stop
as_user qzctl autostart || true

# --- and a unit whose program went away --------------------------------------------

say "8. Also: autostart on 8080, the package removed, boot: the unit is skipped and says why"
as_user qzctl autostart on 8080 | head -n 1 || failed=1
in_box env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq zelko > /dev/null
power_off
boot fourth
user_manager_started
check "zelko@8080.service skipped, not failed" unit_is zelko@8080.service inactive
check "its status names the missing launcher" condition_named
as_user systemctl --user --no-pager status zelko@8080.service | head -n 6 || true
power_off

say "Result"
if [[ $failed -eq 0 ]]; then echo "every check passed"; else echo "some checks FAILED"; fi
exit $failed
