#!/usr/bin/env bash
# Runs a command in a private network and mount namespace, so nothing it
# does can reach another machine:
#   - only the loopback interface, up, with 127.0.1.1 added (this machine's
#     name maps there, as on Debian);
#   - /etc/hosts and /etc/resolv.conf replaced by files of our own
#     (bind-mounted, so the real ones stay untouched);
#   - names are resolved through a DNS server on 127.0.0.53, if the run
#     starts one; otherwise lookups of unknown names fail at once.
#
# usage: isolate.sh [--host NAME=ADDRESS]... [--nameserver ADDRESS] -- command [args...]
# Needs root (or unprivileged user namespaces). Exits with the command's code.
set -euo pipefail

hosts=()
nameserver=127.0.0.53
while [[ $# -gt 0 ]]; do
  case "$1" in
    --host) hosts+=("$2"); shift 2 ;;
    --nameserver) nameserver="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[[ $# -gt 0 ]] || { echo "usage: $0 [--host NAME=ADDRESS]... [--nameserver ADDRESS] -- command [args...]" >&2; exit 2; }

if [[ "${ZELKO_ISOLATED:-}" != "1" ]]; then
  unshare_args=(-n -m)
  [[ $(id -u) -eq 0 ]] || unshare_args=(-r -n -m)
  host_args=()
  for h in "${hosts[@]}"; do host_args+=(--host "$h"); done
  exec unshare "${unshare_args[@]}" env ZELKO_ISOLATED=1 "$0" "${host_args[@]}" --nameserver "$nameserver" -- "$@"
fi

# From here on we are inside the new namespaces.
mount --make-rprivate /
ip link set lo up
ip addr add 127.0.1.1/32 dev lo 2>/dev/null || true

work=$(mktemp -d /tmp/zelko-isolate.XXXXXX)
me=$(hostname)
{
  echo "127.0.0.1 localhost"
  echo "127.0.1.1 $me"
  for h in "${hosts[@]}"; do echo "${h#*=} ${h%%=*}"; done
} > "$work/hosts"
printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$nameserver" > "$work/resolv.conf"
chmod 644 "$work/hosts" "$work/resolv.conf"
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/resolv.conf" /etc/resolv.conf
# nsswitch may name services that would look elsewhere; files and dns only.
printf 'hosts: files dns\n' > "$work/nsswitch.conf"
chmod 644 "$work/nsswitch.conf"
[[ -e /etc/nsswitch.conf ]] && mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf

set +e
"$@"
rc=$?
rm -rf "$work"
exit $rc
