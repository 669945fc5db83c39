# SPDX-License-Identifier: MIT
# Sourced: a root of another Debian release, made from its base tarball
# (scripts/base_tarball.sh, its packages fetched once for all the release's
# roots), with the packages `scripts/setup.sh release` installs, kept under
# root's cache; and the way into it, as onto a machine of its own.
#   release_root_ready RELEASE LOG   makes the root, or makes it anew when the
#                                    wanted packages changed; then holds it
#                                    (a shared lock) until the shell ends, so
#                                    a parallel run neither remakes it nor
#                                    uses a half-made one
#   release_root RELEASE             prints its path
#   release_root_size RELEASE        its size in MB
#   in_release_root ROOT STATE [HOSTDIR:DIR[:ro]]... -- COMMAND...
#       runs COMMAND as root in ROOT, over which the changes of this run go
#       into STATE (an overlay; STATE empty: into ROOT itself), with HOSTDIR
#       bound at DIR; ended with all it started after $release_limit
#       seconds (default 1800), so that no step can hang a run. With
#       release_private_net=1, in a network namespace of its own with only
#       its loopback up: tests that run beside others keep their ports and
#       X displays to themselves.
# The way in is scripts/enter_root.sh's pivot_root, with tmpfs on /tmp and
# /run (with /run/lock, as booted). A chroot would do for building, but in a
# chroot the kernel refuses user namespaces (the process's root is not its
# namespace's), and the tests make those (unshare, sandbox.sh, the Wayland
# sessions). A stop ends all of it; nothing is left mounted on the host.

_release_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$_release_top/scripts/base_tarball.sh"
release_cache=${TOLVO_RELEASE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvo_serial_sample/release}
release_root() { echo "$release_cache/$1/root"; }
release_root_size() { du -sm "$(release_root "$1")" | cut -f1; }

release_root_ready() {  # release_root_ready RELEASE LOG
  local release=$1 log=$2 dir=$release_cache/$1 wanted start fd
  mkdir -p "$dir"
  exec {fd}>"$dir/lock"
  flock "$fd"
  wanted=$(bash "$_release_top/scripts/setup.sh" release --list)
  if [ -d "$dir/root" ] && [ "$(cat "$dir/packages" 2>/dev/null)" = "$wanted" ]; then
    flock -s "$fd"
    return 0
  fi
  start=$SECONDS
  echo "$release: making its root (the $release base tarball, then setup.sh release)"
  # into a new name first: a stopped run leaves no half root behind
  rm -rf "$dir/new"
  base_tarball_ready "$release" "${log%.log}-mmdebstrap.log" || return 1
  base_extract "$release" "$dir/new" || return 1
  # the project's own list, installed as on a fresh machine of that release
  # with the release's apt archive cache as its own (scripts/base_tarball.sh),
  # one apt at a time there; the tarball is kept for good, so what is newer in
  # the release since it was made comes first, as a fresh machine would have it
  local scripts=$_release_top/scripts:/tmp/scripts:ro
  quietly "$log" base_apt "$release" in_release_root "$dir/new" "" "$scripts" \
    "$(base_archives "$release"):/var/cache/apt/archives" -- \
    bash -c 'apt-get update -q && apt-get dist-upgrade -y -q && bash /tmp/scripts/setup.sh release' || return 1
  # (the shared cache unbound again: only what the root itself keeps goes)
  quietly "${log%.log}-clean.log" in_release_root "$dir/new" "" -- apt-get clean || return 1
  rm -rf "$dir/old"
  [ ! -d "$dir/root" ] || mv "$dir/root" "$dir/old"
  mv "$dir/new" "$dir/root"
  echo "$wanted" >"$dir/packages"
  rm -rf "$dir/old"
  echo "$release: made its root in $(seconds_since "$start") s ($(release_root_size "$release") MB)"
  flock -s "$fd"
}

in_release_root() {  # in_release_root ROOT STATE [HOSTDIR:DIR[:ro]]... -- COMMAND...
  local root=$1 state=$2 opts=(--pivot --run --limit "${release_limit:-1800}")
  shift 2
  [ -z "${release_private_net:-}" ] || opts+=(--net)
  [ -z "$state" ] || opts+=(--overlay "$state")
  while [ "$1" != -- ]; do opts+=(--bind "$1"); shift; done
  shift
  bash "$_release_top/scripts/enter_root.sh" --root "$root" "${opts[@]}" -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
