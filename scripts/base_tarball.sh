# SPDX-License-Identifier: MIT
# Sourced: one minimal root per Debian release (scripts/releases.sh), made
# once by mmdebstrap (--variant=minbase, with the point releases and security
# updates as a machine has them) into a tarball under the cache, and every
# other root of that release starts from it: sbuild, piuparts and autopkgtest
# as it is, the ARM chroots and the other releases' roots extracted and
# extended. Beside each tarball, the release's apt archive cache, which those
# roots bind as their own /var/cache/apt/archives while they install, so
# that a package is fetched once for all of them and a second root costs
# unpacking only. apt keeps it sound by itself: a download goes into
# partial/ and only once its hash is checked into the cache. apt fails at
# once on another's lock of that directory rather than wait, so one apt at a
# time works there (base_apt). sbuild, piuparts and autopkgtest fetch for
# themselves.
#   base_tarball RELEASE           prints the tarball's path
#   base_tarball_ready RELEASE LOG makes it unless it is there; a run that
#                                  needs it while another makes it waits
#   base_extract RELEASE DIR       the tarball unpacked into DIR (made)
#   base_archives RELEASE          prints the release's apt archive cache
#   base_apt RELEASE COMMAND...    runs COMMAND (an apt run in a root with
#                                  that cache bound) holding the cache's lock,
#                                  waiting for another's
# The cache: $TOLVO_QA_CACHE, default ~/.cache/tolvo_serial_sample/debian-qa.

source "$(dirname "${BASH_SOURCE[0]}")/progress.sh"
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

# _base_own_group LIMIT COMMAND...: COMMAND in a process group of its own,
# which timeout makes, ended at LIMIT seconds. Not ours, because mmdebstrap
# ends its whole group with SIGHUP when it cannot write the tarball (a full
# disk), and that would end this run without a word. A stop of ours does not
# reach that group, so it goes when this shell does: timeout then gets TERM
# (PR_SET_PDEATHSIG), passes it to its group, and KILL 5 s later.
_base_own_group() { setpriv --pdeathsig TERM timeout -k 5 "$@"; }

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
    # Into a new name first: a stopped run leaves no half tarball behind.
    quietly "$log" _base_own_group 1800 mmdebstrap --variant=minbase --format=tar --skip=essential/unlink \
      "$release" "$base_cache/new-$release.tar.gz" \
      "deb $mirror $release main" "deb $mirror $release-updates main" \
      "deb $security $release-security main" || code=$?
    [ "$code" != 0 ] || mv "$base_cache/new-$release.tar.gz" "$t" || code=$?
    # what a failed one wrote (on a full disk, that space back)
    [ "$code" = 0 ] || rm -f "$base_cache/new-$release.tar.gz"
    [ "$code" != 0 ] || echo "made $t ($(du -m "$t" | cut -f1) MB) in $(seconds_since "$start") s"
  fi
  exec {fd}>&-
  return "$code"
}

base_extract() {  # base_extract RELEASE DIR
  mkdir -p "$2"
  tar --numeric-owner -xpzf "$(base_tarball "$1")" -C "$2"
}

base_apt() {  # base_apt RELEASE COMMAND...
  local a code=0 fd
  a=$(base_archives "$1")
  shift
  mkdir -p "$a"
  _base_take "$a.lock" || return; fd=$_base_fd
  "$@" || code=$?
  exec {fd}>&-
  return "$code"
}
