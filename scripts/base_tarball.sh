# SPDX-License-Identifier: MIT
# Sourced: one minimal root per Debian release (scripts/releases.sh), made
# once by mmdebstrap (--variant=minbase, with the point releases and security
# updates as a machine has them) into a tarball under the cache, and every
# other root of that release starts from it: sbuild, piuparts and autopkgtest
# as it is, the ARM chroots and the other releases' roots extracted and
# extended. Beside each tarball, the release's .debs as fetched once: each
# install into the ARM chroots and the other releases' roots takes what is
# there and leaves there what it fetched, so a second root costs unpacking
# only. They are linked into a root's own apt cache and back, not
# bind-mounted: apt fails at once on another's lock of its archive
# directory, and the ARM chroot's way in binds its root alone. sbuild,
# piuparts and autopkgtest fetch for themselves.
#   base_tarball RELEASE           prints the tarball's path
#   base_tarball_ready RELEASE LOG makes it unless it is there; a run that
#                                  needs it while another makes it waits
#   base_extract RELEASE DIR       the tarball unpacked into DIR (made)
#   base_fetching RELEASE ROOT COMMAND...
#       runs COMMAND (one that fetches into ROOT's /var/cache/apt/archives,
#       say `apt-get --download-only install ...` in it) with the release's
#       .debs there first and what it fetched kept for the others after;
#       one fetch per release at a time (apt does not wait for another's
#       lock on a shared directory: this does), the installing itself not.
# The cache: $TOLVO_QA_CACHE, default ~/.cache/tolvo_serial_sample/debian-qa.

source "$(dirname "${BASH_SOURCE[0]}")/progress.sh"
source "$(dirname "${BASH_SOURCE[0]}")/apart.sh"
base_cache=${TOLVO_QA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvo_serial_sample/debian-qa}
base_tarball() { echo "$base_cache/$1-amd64.tar.gz"; }
base_archives() { echo "$base_cache/archives-$1"; }

# take LOCKFILE: the lock on LOCKFILE, on an fd of its own in $_base_fd
_base_take() {
  { exec {_base_fd}>"$1"; } 2>/dev/null ||
    { echo "cannot take the lock $1 (is the cache writable?)" >&2; return 1; }
  flock -n "$_base_fd" && return
  local from=$SECONDS
  echo "waiting for another to be done: $(basename "$1")"
  flock "$_base_fd"
  echo "waited $((SECONDS - from)) s for $(basename "$1")"
}

# _base_apart COMMAND...: COMMAND, one that puts itself in a process group of
# its own (as timeout does), with TERM, INT and HUP passed on to it. That
# group is not ours because mmdebstrap ends its whole group with SIGHUP when
# it cannot write the tarball (a full disk), and that would end this run
# without a word; and a run stopped stops it too, not leaving it running
# with the release's lock.
_base_apart() {
  local apart_pid= apart_signal= apart_got= apart_saved= code=0
  apart_begin
  "$@" &
  apart_started $!
  apart_wait || code=$?
  apart_raise
  return "$code"
}

base_tarball_ready() {  # base_tarball_ready RELEASE LOG
  local release=$1 log=$2 t start code=0 fd a
  local mirror=http://deb.debian.org/debian security=http://deb.debian.org/debian-security
  t=$(base_tarball "$release") a=$(base_archives "$release")
  mkdir -p "$base_cache" "$a"
  [ -s "$t" ] && return 0
  # one lock per release: both releases' tarballs are made at once
  _base_take "$base_cache/$release.lock" || return; fd=$_base_fd
  if [ ! -s "$t" ]; then
    start=$SECONDS
    echo "making the $release base tarball (mmdebstrap --variant=minbase $release)"
    # Into new names first: a stopped run leaves no half tarball behind, nor
    # a half .deb among those kept, which go there only once whole.
    local debs=$base_cache/new-$release-archives
    rm -rf "$debs" && mkdir -p "$debs"
    quietly "$log" _base_apart timeout 1800 mmdebstrap --variant=minbase --format=tar --skip=essential/unlink \
      --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\"" \
      --setup-hook="sync-in $a /var/cache/apt/archives" \
      --customize-hook="sync-out /var/cache/apt/archives $debs" \
      "$release" "$base_cache/new-$release.tar.gz" \
      "deb $mirror $release main" "deb $mirror $release-updates main" \
      "deb $security $release-security main" || code=$?
    if [ "$code" = 0 ]; then
      if _base_take "$a.lock"; then
        _base_sync "$debs" "$a"
        exec {_base_fd}>&-
      fi
      mv "$base_cache/new-$release.tar.gz" "$t" || code=$?
    fi
    # what a failed one wrote (on a full disk, that space back)
    [ "$code" = 0 ] || rm -f "$base_cache/new-$release.tar.gz"
    [ "$code" != 0 ] || echo "made $t ($(du -m "$t" | cut -f1) MB) in $(seconds_since "$start") s"
    rm -rf "$debs"
  fi
  exec {fd}>&-
  return "$code"
}

base_extract() {  # base_extract RELEASE DIR
  mkdir -p "$2"
  tar --numeric-owner -xpzf "$(base_tarball "$1")" -C "$2"
}

# the .debs of one directory linked into another (copied across file systems,
# under a new name first), those there already left as they are; only plain
# files named as apt names them (a link or an odd name is no package)
_base_sync() {
  local from=$1 to=$2 f n
  mkdir -p "$to"
  for f in "$from"/*.deb; do
    n=${f##*/}
    case $n in *[!A-Za-z0-9.+~%_-]*) continue ;; esac
    [ -f "$f" ] && [ ! -L "$f" ] && [ ! -e "$to/$n" ] || continue
    _base_put "$f" "$to/$n"
  done
}
_base_put() {  # _base_put FILE TARGET: TARGET becomes FILE at once
  rm -f "$2.tolvo-new"
  ln "$1" "$2.tolvo-new" 2>/dev/null || cp "$1" "$2.tolvo-new" && mv -f "$2.tolvo-new" "$2" ||
    { rm -f "$2.tolvo-new"; return 1; }
}

# apt takes a file of the right size in its cache for the package, unread:
# each .deb of ROOT's cache that ROOT's package lists name is checked against
# their SHA256 (once a run: $_base_seen), and one that is not that package
# goes (from SHARED too when it is that one, or not that package either), its
# name told; one that is goes to SHARED in place of another size there (apt
# fetched it anew).
declare -gA _base_seen=()
_base_checked() {  # _base_checked ROOT SHARED
  local own=$1/var/cache/apt/archives shared=$2 key n line want list
  local -A size=() fresh=()
  while read -r key n; do
    case $n in ''|*[!A-Za-z0-9.+~%_-]*) continue ;; esac
    [ -n "${_base_seen[$key]:-}" ] || fresh[$n]=$key
  done < <(cd "$own" 2>/dev/null && find . -maxdepth 1 -type f -name '*.deb' -printf '%D:%i:%s:%T@ %f\n')
  [ "${#fresh[@]}" != 0 ] || return 0
  while read -r key n; do [ -z "$n" ] || size[$n]=$key; done < <(cd "$shared" 2>/dev/null &&
    find . -maxdepth 1 -type f -name '*.deb' -printf '%s %f\n')
  list=$(mktemp "${TMPDIR:-/tmp}/tolvo-debs.XXXXXX")
  # the lists' SHA256 of the fresh ones, as sha256sum -c reads them
  printf '%s\n' "${!fresh[@]}" | cat - "$1"/var/lib/apt/lists/*_Packages 2>/dev/null | awk '
    !lists && NF == 1 && !/:/ {fresh[$1] = 1; next}
    {lists = 1}
    /^Package: /{p=$2} /^Version: /{v=$2; gsub(":", "%3a", v)} /^Architecture: /{a=$2}
    /^SHA256: /{h=$2}
    /^$/{n = p "_" v "_" a ".deb"; if (h != "" && (n in fresh)) print h "  " n; p=v=a=h=""}
    END{n = p "_" v "_" a ".deb"; if (h != "" && (n in fresh)) print h "  " n}' | sort -u -k2,2 >"$list"
  while read -r line; do
    n=${line%: FAILED*}
    [ -n "${fresh[$n]:-}" ] || continue
    unset "fresh[$n]"
    want=$(grep -F "  $n" "$list" | cut -d" " -f1)
    if [ -f "$shared/$n" ] && { [ "$shared/$n" -ef "$own/$n" ] ||
         [ "$(sha256sum <"$shared/$n" | cut -d" " -f1)" != "$want" ]; }; then
      rm -f "$shared/$n"
      unset "size[$n]"
    fi
    rm -f "$own/$n"
    echo "$n"
  done < <(cd "$own" && sha256sum -c "$list" 2>/dev/null | grep ': FAILED')
  # what was checked (and what the lists do not name) is not read again
  for n in "${!fresh[@]}"; do
    _base_seen[${fresh[$n]}]=1
    if grep -qF "  $n" "$list" && [ -n "${size[$n]:-}" ] && [ ! "$shared/$n" -ef "$own/$n" ] &&
       [ "${size[$n]}" != "$(stat -c %s "$own/$n")" ]; then
      _base_put "$own/$n" "$shared/$n"
    fi
  done
  rm -f "$list"
}

base_fetching() {  # base_fetching RELEASE ROOT COMMAND...
  local a code=0 fd bad root=$2
  a=$(base_archives "$1")
  local own=$2/var/cache/apt/archives
  shift 2
  mkdir -p "$a"
  _base_take "$a.lock" || return; fd=$_base_fd
  _base_sync "$a" "$own"
  "$@" || code=$?
  # what apt took unread and is not the package is fetched again
  if [ "$code" = 0 ]; then
    bad=$(_base_checked "$root" "$a")
    if [ -n "$bad" ]; then
      echo "not the packages their names say, fetched again:" $bad
      "$@" || code=$?
      [ "$code" != 0 ] || bad=$(_base_checked "$root" "$a")
      [ -z "$bad" ] || [ "$code" != 0 ] ||
        { echo "still not the packages their names say:" $bad >&2; code=1; }
    fi
  fi
  _base_sync "$own" "$a"
  exec {fd}>&-
  return "$code"
}
