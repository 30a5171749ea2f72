# What the trials of the Debian package share (scripts/try-deb.sh,
# scripts/try-autostart.sh); sourced, not run. The caller sets `top` (the
# project folder), `work` (a folder of its own under /var/tmp) and `root`
# (where the fresh root goes), and runs as root.
#
#   build_deb              makes the package with scripts/package.sh; sets `deb`
#   make_base_root ARGS..  a bare Debian 12 root in $work/base (debootstrap
#                          with ARGS, e.g. --variant=minbase), made once and
#                          kept, so later runs start from the same root
#                          without downloading it again
#   fresh_root             $root anew from the bare root, with the package
#                          in /tmp and the host name at 127.0.1.1
#   in_root CMD...         CMD in the root (chroot, /proc and /dev mounted in
#                          a mount namespace of its own)
#   in_root_offline CMD... the same in a network namespace of its own:
#                          loopback only, with 127.0.1.1
#   end_root_processes     ends every process whose root folder is $root
#
# Only debootstrap and apt-get in in_root reach the network.

mirror=${ZELKO_TRY_MIRROR:-http://deb.debian.org/debian}
base=$work/base

say() { echo; echo "== $*"; }

build_deb() {
  say "Building the package"
  "$top/scripts/setup.sh" "$top/scripts/packages.txt" "$top/scripts/packages-deb.txt" >/dev/null
  rm -f "$top"/build/zelko_*_*.deb
  "$top/scripts/package.sh" "$top/build" >/dev/null
  deb=$(ls "$top"/build/zelko_*_*.deb)
  ls -l "$deb"
}

make_base_root() {
  [[ -x $base/bin/bash ]] && return 0
  say "Making a Debian 12 root with debootstrap ($mirror)"
  rm -rf "$base"
  mkdir -p "$work"
  debootstrap "$@" bookworm "$base" "$mirror" > "$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log" >&2; return 1; }
}

fresh_root() {
  say "A fresh root from the bare one: $root"
  rm -rf "$root"
  cp -a "$base" "$root"
  cp "$deb" "$root/tmp/"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The host name as the Debian installer writes it: 127.0.1.1.
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' "${1:-$(hostname)}" \
    > "$root/etc/hosts"
}

end_root_processes() {
  local proc
  for proc in /proc/[0-9]*; do
    [[ "$(readlink "$proc/root" 2>/dev/null)" == "$root" ]] && kill -KILL "${proc#/proc/}" 2>/dev/null
  done
  return 0
}

in_root() {
  unshare -m --propagation private sh -c '
    root=$1; shift
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && exec chroot "$root" "$@"
  ' sh "$root" "$@"
}

in_root_offline() {
  unshare -n sh -c 'ip link set lo up && ip addr add 127.0.1.1/32 dev lo && exec "$@"' sh \
    unshare -m --propagation private sh -c '
      root=$1; shift
      mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && exec chroot "$root" "$@"
    ' sh "$root" "$@"
}
