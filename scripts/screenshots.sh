#!/usr/bin/env bash
# Saves pictures of the manager's main window and of each dialog into
# docs/screenshots/, taken under Xvfb with real rows: two instances installed
# with qzctl from the build's zelko.cab (one of them started), the mail server
# (on ZELKOMAIL_PORT) and the chat server running. The mail queue and the
# logs show real mail: dnsmasq names remote.test's exchanger, an smtp-sink
# that answers DATA with 451, so two messages wait in the queue. The mail
# settings show TLS on (a self-signed certificate), a DKIM key for zelko.test
# and the DNS check of zelko.test against the same dnsmasq, whose records
# are partly right, as the machine mail.zelko.test (a UTS namespace of its
# own for that picture). Runs inside the isolation harness (it re-executes
# itself there); the instances live on a private /srv of the harness's own.
#
# With --installed, the pictures are of the installed tree as a normal user
# meets it: the build is installed (cmake --install) into a temporary prefix,
# its launcher and zelkomail get cap_net_bind_service as the package's
# postinst gives them, and the user nobody, with a home folder of its own,
# installs instances on ports 80 and 8080 with qzctl from PATH, starts one and
# the mail server on port 25, and opens the manager with the desktop entry's
# command: installed-main-window.png. Then zelkomail without the capability
# is started from the window: installed-mail-start-failed.png shows what the
# window says.
# usage: screenshots.sh [--installed] [build-folder]   (default: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
installed=()
if [[ "${1:-}" == "--installed" ]]; then
  installed=(--installed)
  shift
fi
build=$(realpath "${1:-$top/build}")
[[ -x "$build/dist/QzManager" ]] || { echo "no $build/dist/QzManager: build first" >&2; exit 1; }
if [[ "${ZELKO_ISOLATED:-}" != "1" ]]; then
  exec "$top/scripts/isolate.sh" -- "$0" "${installed[@]}" "$build"
fi

out="$top/docs/screenshots"
mkdir -p "$out"
work=$(mktemp -d /tmp/zelko-shots.XXXXXX)
chmod 700 "$work"
# The source folder: a copy of build/dist, so the servers' own files (pid
# files, spool folders) stay out of the build.
source="$work/source"
cp -r "$build/dist" "$source"
mount -t tmpfs tmpfs /srv
export ZELKO_REGISTRY_ROOT="$work/registry" XDG_RUNTIME_DIR="$work" ZELKOMAIL_PORT=2525 ZELKOWEB_STOP_GRACE=1

stop_all() {
  cd "$source"
  for file in zelkomail.pid zelkochat.pid /srv/*/data/parent.pid /srv/*/data/child.pid \
    /home/user/.local/share/zelko/*.pid /home/user/sites/*/data/*.pid; do
    [[ -f "$file" ]] || continue
    while read -r pid; do [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true; done < <(cat "$file"; echo)
  done
  [[ -n "${helpers:-}" ]] && kill $helpers 2>/dev/null || true
  sleep 1
  umount /srv 2>/dev/null || true
  umount /home 2>/dev/null || true
  rm -rf "$work"
}
trap stop_all EXIT

if [[ ${#installed[@]} -gt 0 ]]; then
  prefix="$work/prefix"
  # A home folder as a user has one, on a private /home of the harness's own.
  mount -t tmpfs tmpfs /home
  home=/home/user
  cmake --install "$build" --prefix "$prefix" >/dev/null
  setcap cap_net_bind_service=+ep "$prefix/lib/zelko/zelko"
  setcap cap_net_bind_service=+ep "$prefix/lib/zelko/zelkomail"
  chmod 755 "$work"
  mkdir -p "$home"
  chown nobody:nogroup "$home"
  command=$(sed -n 's/^Exec=//p' "$prefix/share/applications/qzmanager.desktop")
  as_user() {
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- env -i HOME="$home" PATH="$prefix/bin:/usr/bin:/bin" \
      LANG=C.UTF-8 XDG_RUNTIME_DIR="$home/.run" ZELKOWEB_STOP_GRACE=1 "$@"
  }
  user_shot() {
    local which=$1 name=$2
    as_user QZMANAGER_SCREENSHOT="$which" xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
        $1 & pid=$!
        sleep 5
        import -window root "$2"
        kill "$pid"; wait "$pid" 2>/dev/null || true
      ' shot "$command" "$home/full.png"
    convert "$home/full.png" -trim +repage "$out/$name.png"
    echo "$out/$name.png"
  }
  as_user mkdir -m 700 "$home/.run"
  cd "$home"
  as_user qzctl install sites/zelko80 80 "Intranet" >/dev/null
  as_user qzctl install sites/zelko8080 8080 "Test site" >/dev/null
  as_user qzctl start 80 >/dev/null || true  # a late start report: the port tells below
  as_user qzctl start zelkomail >/dev/null
  for _ in $(seq 50); do
    as_user qzctl list | grep -q "zelko80.*Running" && break
    sleep 0.2
  done
  as_user qzctl list
  user_shot main installed-main-window
  as_user qzctl --yes stop zelkomail >/dev/null
  setcap -r "$prefix/lib/zelko/zelkomail"
  user_shot start-mail installed-mail-start-failed
  as_user qzctl --yes stop 80 >/dev/null
  exit 0
fi

cd "$source"
# The remote exchanger for the queue's pictures, on another host (a network
# namespace of this run's, behind a veth pair: mail for 127.0.0.0/8 stays on
# this machine); it keeps nothing: DATA is answered with 451.
unshare -n sleep infinity &
other="$!"
while [[ $(readlink /proc/$other/ns/net) == $(readlink /proc/self/ns/net) ]]; do sleep 0.01; done
ip link add zshot0 type veth peer name zshot1
ip link set zshot1 netns "$other"
ip addr add 198.51.100.1/24 dev zshot0
ip link set zshot0 up
nsenter -t "$other" -n sh -c 'ip link set lo up && ip link set zshot1 up && ip addr add 198.51.100.9/24 dev zshot1'
# The mail settings' DNS check: zelko.test's MX, SPF and DKIM records name
# this machine (mail.zelko.test at 198.51.100.1) and its key, while the
# address has no PTR and the domain no DMARC record. dnsmasq takes a TXT
# record as comma-separated strings: the key's in pieces of 200 bytes.
./qzctl mail dkim zelko.test >/dev/null
dkim_record=$(./qzctl mail dkim | grep '\._domainkey\.zelko\.test ')
dkim_name=${dkim_record%% *}
dkim_value=$(sed 's/^[^"]*"//; s/"$//' <<<"$dkim_record" | fold -w 200 | paste -sd, -)
dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --keep-in-foreground --listen-address=127.0.0.53 \
  --bind-interfaces --port=53 --local=/test/ --local=/in-addr.arpa/ --mx-host=remote.test,mx.remote.test,10 \
  --host-record=mx.remote.test,198.51.100.9 \
  --mx-host=zelko.test,mail.zelko.test,10 --address=/mail.zelko.test/198.51.100.1 \
  "--txt-record=zelko.test,v=spf1 ip4:198.51.100.1 -all" "--txt-record=$dkim_name,$dkim_value" &
helpers="$other $!"
nsenter -t "$other" -n smtp-sink -u nobody -h sink.test -r DATA -b "451 4.3.0 Try again later" 198.51.100.9:25 64 &
helpers="$helpers $!"
echo 127.0.0.53 > mail_dns.inf
./qzctl --yes install /srv/zelko8080 8080 "Intranet" >/dev/null
./qzctl --yes install /srv/zelko8081 8081 "Test site" >/dev/null
./qzctl --yes start 8080 >/dev/null || true  # a late start report: the port tells below
./qzctl --yes start zelkomail >/dev/null
./qzctl --yes start zelkochat >/dev/null
for _ in $(seq 50); do
  ./qzctl list | grep -q "^/srv/zelko8080.*Running" && break
  sleep 0.2
done
./qzctl list
for _ in $(seq 50); do ./qzctl list | grep -q "^zelkomail.*Running" && break; sleep 0.2; done
python3 - <<'PY'
import smtplib
for rcpt in ("carol@remote.test", "dave@remote.test"):
    with smtplib.SMTP("127.0.0.1", 2525, local_hostname="client.test") as smtp:
        smtp.sendmail("alice@sender.test", [rcpt], "Subject: Minutes\r\n\r\nSee you at ten.\r\n")
PY
for _ in $(seq 100); do [[ $(grep -c " deferred " zelkomail.log 2>/dev/null) -ge 2 ]] && break; sleep 0.2; done
./qzctl mail queue

# One picture inside an X server of its own: start the manager, wait for the
# window (and the dialog) to be drawn, take the whole screen, trim the empty
# background, end the manager.
as_mail_host=()
shot() {
  local which=$1 name=$2
  QZMANAGER_SCREENSHOT=$which "${as_mail_host[@]}" xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
      ./QzManager & pid=$!
      sleep 4
      import -window root "$1"
      kill "$pid"; wait "$pid" 2>/dev/null || true
    ' shot "$work/full.png"
  convert "$work/full.png" -trim +repage "$out/$name.png"
  echo "$out/$name.png"
}

shot main main-window
shot about about-dialog
shot info service-information
shot new new-zelko-service
shot browse browse-folder
shot progress install-progress
shot mailqueue mail-queue
shot logs logs-window
shot autostart autostart-menu
as_mail_host=(unshare --uts sh -c 'hostname mail.zelko.test && exec "$@"' as_mail_host)
"${as_mail_host[@]}" ./qzctl mail tls self-signed >/dev/null
shot mailsettings mail-settings
# The same dialog with a relay host set (its password never shown).
printf 'app-password\n' | ./qzctl mail relay smtp.provider.example:587 alice@zelko.test >/dev/null
shot mailsettings mail-relay
./qzctl mail relay off >/dev/null
