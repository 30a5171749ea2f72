#!/usr/bin/env bash
# Tries the Debian package as a new user meets it: builds the .deb (build/),
# makes a fresh Debian 12 root with debootstrap, installs the package there
# with apt-get, and as a new normal user, from the home folder, with qzctl
# from PATH: installs and starts instances on port 80 and 8080, fetches their
# pages, starts the mail server on port 25 (no ZELKOMAIL_PORT) and delivers a
# message to a user of an instance, stops everything and removes the
# instances; checks that nothing was written into /usr/lib/zelko, then purges
# the package and checks that it left nothing under /usr. Ends with lintian's
# view of the package. Not part of the test suite: it downloads from Debian's
# archive and takes some minutes.
#
# Only debootstrap and apt-get reach the network. Everything the product does
# runs in a network namespace of its own (loopback only).
#
# usage: try-deb.sh [--keep]   (needs root; installs debootstrap, lintian and
#                               dpkg-dev; the package is made by scripts/package.sh)
#   --keep   leave the root in $ZELKO_TRY_ROOT (default /var/tmp/zelko-try-deb/root)
# The bare root debootstrap makes is kept in /var/tmp/zelko-try-deb/base and
# copied for each run, so a second run starts from the same fresh root
# without downloading it again; delete that folder to fetch a new one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
keep=0
[[ "${1:-}" == "--keep" ]] && keep=1
[[ $(id -u) -eq 0 ]] || { echo "try-deb.sh needs root (debootstrap, chroot, namespaces)" >&2; exit 1; }
work=/var/tmp/zelko-try-deb
root=${ZELKO_TRY_ROOT:-$work/root}
user=alice
# say, build_deb, make_base_root, fresh_root, in_root, in_root_offline,
# end_root_processes
source "$top/scripts/debian-root.sh"

build_deb
make_base_root --variant=minbase
fresh_root

# Whatever the product left running in the root when this script ends (a
# failed step) is ended: the processes whose root folder is this root.
trap end_root_processes EXIT

say "apt-get install ./$(basename "$deb") (and curl, swaks to try it)"
in_root sh -c "export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/$(basename "$deb") curl swaks procps >/tmp/apt.log 2>&1 ||
    { tail -n 30 /tmp/apt.log; exit 1; }
  grep -E 'zelko|^Setting up zelko' /tmp/apt.log || true"
in_root sh -c 'getcap /usr/lib/zelko/zelko /usr/lib/zelko/zelkomail; ls -l /usr/bin/qzctl /usr/bin/QzManager'
# What the package put under /usr, for the purge check.
in_root dpkg -L zelko > "$work/package-files"
in_root sh -c 'find /usr/lib/zelko -printf "%p %M %s %T@\n" | sort' > "$work/installed-before"

say "A new user, $user, from the home folder, qzctl from PATH, port 25 and 80 without root"
in_root useradd --create-home --shell /bin/bash "$user"
# The steps, as the user runs them in a login shell. Each command is shown
# with its output; the first failure ends the run.
cat > "$root/tmp/steps.sh" <<'EOT'
set -eu
step() { echo "\$ $*"; "$@"; }
cd
step pwd
step command -v qzctl
step qzctl install sites/zelko80 80 "Port 80"
step qzctl install "$HOME/sites/zelko8080" 8080 "Port 8080"
step qzctl start 80 || { sleep 2; qzctl list | grep -q "zelko80.*Running"; }
step qzctl start 8080 || { sleep 2; qzctl list | grep -q "zelko8080.*Running"; }
step curl -sS -o /dev/null -w "%{http_code} %{size_download} bytes from port 80\n" http://127.0.0.1/
step curl -sS -o /dev/null -w "%{http_code} %{size_download} bytes from port 8080\n" http://127.0.0.1:8080/
step /usr/lib/zelko/zelko-user add sites/zelko80 bob
echo zelko.test > ~/.local/share/zelko/localhost.inf
echo "ZELKOMAIL_PORT=${ZELKOMAIL_PORT:-(not set)}"
step qzctl start zelkomail
step swaks --server 127.0.0.1:25 --helo client.test --from alice@sender.test --to bob@zelko.test \
  --header "Subject: try-deb" --body "Delivered by the installed zelkomail." --hide-all
step ls sites/zelko80/data/email
step cat sites/zelko80/data/email/bob.*
step qzctl list
step cat ~/.config/zelko/registry/"HKEY_CURRENT_USER/Software/Trelvan Manager/QzManager/cab/source"
echo
step ls -l ~/.local/share/zelko
step qzctl --yes stop zelkomail
step qzctl --yes stop 80
step qzctl --yes stop 8080
step qzctl --yes remove sites/zelko80
step qzctl --yes remove 8080
step qzctl list
sleep 1
echo "\$ ps -u $USER"
ps -u "$USER" -o pid=,comm= | grep -v -E ' (bash|ps|grep|sh)$' || echo "(no process of $USER left)"
EOT
in_root_offline runuser --login "$user" -c "bash /tmp/steps.sh"

say "Nothing written into /usr/lib/zelko"
in_root sh -c 'find /usr/lib/zelko -printf "%p %M %s %T@\n" | sort' > "$work/installed-after"
if diff "$work/installed-before" "$work/installed-after"; then
  echo "unchanged: $(wc -l < "$work/installed-after") entries"
else
  echo "FAILED: /usr/lib/zelko changed" >&2
  exit 1
fi

say "apt-get purge zelko"
in_root_offline sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq zelko >/tmp/purge.log 2>&1 || { cat /tmp/purge.log; exit 1; }'
left=0
while read -r path; do
  case "$path" in /usr/share/doc/zelko | /usr/lib/zelko | /usr/*/zelko* | /usr/*/qzctl* | /usr/*/QzManager* | /usr/*/qzmanager* | /usr/*/libzelko*)
    if [[ -e "$root$path" || -L "$root$path" ]]; then
      echo "left behind: $path"
      left=1
    fi ;;
  esac
done < "$work/package-files"
in_root sh -c 'find /usr -name "*zelko*" -o -name "*qzctl*" -o -name "*QzManager*" -o -name "*qzmanager*"' > "$work/after-purge"
if [[ -s "$work/after-purge" ]]; then
  cat "$work/after-purge"
  left=1
fi
[[ $left -eq 0 ]] && echo "nothing of the package is left under /usr"
echo "the user's own files stay: $(in_root sh -c "ls -d /home/$user/.local/share/zelko /home/$user/.config/zelko" | tr '\n' ' ')"

say "lintian $(basename "$deb")"
lintian --pedantic --display-info "$deb" 2>&1 | grep -v 'running with root privileges' | sort || true
echo "errors: $(lintian "$deb" 2>/dev/null | grep -c '^E:' || true)"

if [[ $keep -eq 0 ]]; then
  rm -rf "$root"
else
  echo "root kept in $root"
fi
[[ $left -eq 0 ]]
