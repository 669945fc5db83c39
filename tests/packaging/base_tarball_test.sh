#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release's shared .debs (scripts/base_tarball.sh) as a root's fetch
# meets them, without the network: a fetch that behaves as apt does with its
# cache (a file of the package's name and size is taken unread, one of
# another size is fetched anew) against a root whose package lists say each
# package's SHA256. Root runs also put the root's cache on another file
# system (a tmpfs in a mount namespace of the test's own), a full one and a
# read-only cache.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/tests/support/checks.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-base-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TOLVO_QA_CACHE=$work/cache
source "$top/scripts/base_tarball.sh"

# the mirror: three packages, one with an epoch in its version
mirror=$work/mirror
mkdir -p "$mirror"
head -c 5000 /dev/urandom >"$mirror/alpha_1.0-1_amd64.deb"
head -c 7000 /dev/urandom >"$mirror/beta_2%3a3.1_all.deb"
head -c 3000 /dev/urandom >"$mirror/gamma_0.5_arm64.deb"
sum() { sha256sum <"$1" | cut -d" " -f1; }

# new_root DIR: a root whose lists name the mirror's packages
new_root() {
  local r=$1 f n p v a
  mkdir -p "$r/var/cache/apt/archives" "$r/var/lib/apt/lists"
  for f in "$mirror"/*.deb; do
    n=${f##*/} n=${n%.deb}
    IFS=_ read -r p v a <<<"$n"
    printf 'Package: %s\nVersion: %s\nArchitecture: %s\nSHA256: %s\n\n' "$p" "${v//%3a/:}" "$a" "$(sum "$f")"
  done >"$r/var/lib/apt/lists/mirror_dists_x_main_binary-all_Packages"
}
# fetch ROOT: apt's way with its cache
fetch() {
  local own=$1/var/cache/apt/archives f n
  for f in "$mirror"/*.deb; do
    n=${f##*/}
    [ -f "$own/$n" ] && [ "$(stat -c %s "$own/$n")" = "$(stat -c %s "$f")" ] && continue
    rm -f "$own/$n"
    cp "$f" "$own/$n" || return
  done
}
shared=$(base_archives test)
# as_mirror DIR: every package in DIR what the mirror has
as_mirror() {
  local f
  for f in "$mirror"/*.deb; do
    [ -f "$1/${f##*/}" ] && [ "$(sum "$1/${f##*/}")" = "$(sum "$f")" ] || return 1
  done
}

# Each case: what the shared directory holds of alpha before a root's fetch.
#   name      how alpha is spoiled there
cases=(
  "garbage   same size, other bytes"
  "truncated cut short"
  "empty     of no length"
)
for c in "${cases[@]}"; do
  read -r name _ <<<"$c"
  rm -rf "$shared" "$work/root"
  mkdir -p "$shared"
  cp "$mirror"/*.deb "$shared/"
  case $name in
    garbage) head -c 5000 /dev/urandom >"$shared/alpha_1.0-1_amd64.deb" ;;
    truncated) truncate -s 2000 "$shared/alpha_1.0-1_amd64.deb" ;;
    empty) : >"$shared/alpha_1.0-1_amd64.deb" ;;
  esac
  new_root "$work/root"
  said=$(base_fetching test "$work/root" fetch "$work/root")
  code=$?
  check "$name alpha in the shared .debs: the fetch passes" [ "$code" = 0 ]
  check "$name alpha in the shared .debs: the root gets the packages themselves" \
    as_mirror "$work/root/var/cache/apt/archives"
  check "$name alpha in the shared .debs: the shared ones are mended" as_mirror "$shared"
  [ "$name" != garbage ] ||
    check "garbage alpha in the shared .debs: told" grep -q 'alpha_1.0-1_amd64.deb' <<<"$said"
done

# What is no package is not taken into a root: a link out of the directory,
# a name apt never gives.
rm -rf "$shared" "$work/root"
mkdir -p "$shared"
echo secret >"$work/secret"
ln -s "$work/secret" "$shared/delta_1_amd64.deb"
cp "$mirror/gamma_0.5_arm64.deb" "$shared/odd name
_1_amd64.deb"
new_root "$work/root"
base_fetching test "$work/root" fetch "$work/root" >/dev/null
check "a link in the shared .debs stays out of the root" [ ! -e "$work/root/var/cache/apt/archives/delta_1_amd64.deb" ]
check "an odd name in the shared .debs stays out of the root" \
  [ "$(find "$work/root/var/cache/apt/archives" -name 'odd*' | wc -l)" = 0 ]
check "what the root fetched is shared" as_mirror "$shared"

# A failed fetch fails, and what it got whole is still kept.
rm -rf "$shared" "$work/root"
new_root "$work/root"
fail_after_alpha() { cp "$mirror/alpha_1.0-1_amd64.deb" "$1/var/cache/apt/archives/"; return 3; }
base_fetching test "$work/root" fail_after_alpha "$work/root" >/dev/null
code=$?
check "a failed fetch fails with its exit code" [ "$code" = 3 ]
check "what a failed fetch got is kept" [ -f "$shared/alpha_1.0-1_amd64.deb" ]

# mmdebstrap's way out when it cannot write the tarball: SIGHUP to its whole
# process group, which must not be the run's; and a run stopped stops what
# it started so.
said=$(bash -c 'source "$1/scripts/base_tarball.sh"
  _base_apart timeout 60 bash -c "kill -HUP 0; sleep 5"; echo "went on, code $?"' _ "$top" 2>&1)
check "a command's SIGHUP to its process group leaves the run going, failed" grep -q "went on, code [1-9]" <<<"$said"
bash -c 'source "$1/scripts/base_tarball.sh"; _base_apart timeout 60 sleep 377; echo "not stopped"' _ "$top" \
  >"$work/stopped.out" 2>&1 &
run=$!
until pgrep -x -f "sleep 377" -P "$(pgrep -x -f 'timeout 60 sleep 377' -P "$run" | head -1)" >/dev/null 2>&1; do
  kill -0 "$run" 2>/dev/null || break
  sleep 0.05
done
kill -TERM "$run"
wait "$run"
code=$?
check "a run stopped is stopped (SIGTERM)" [ "$code" = 143 ]
gone() {  # what the run started, gone within 30 s
  local i
  for i in $(seq 300); do
    pgrep -f "^(timeout 60 )?sleep 377$" >/dev/null || return 0
    sleep 0.1
  done
  return 1
}
check "a run stopped stops what it started in its own group" gone
check "a run stopped goes no further" bash -c '! grep -q "not stopped" "$1"' _ "$work/stopped.out"

# Another file system (no hard links there) and a full one, each a tmpfs in
# a mount namespace of the test's own.
if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  rm -rf "$shared" "$work/root"
  mkdir -p "$shared" "$work/root"
  cp "$mirror"/*.deb "$shared/"
  rm "$shared/gamma_0.5_arm64.deb"
  said=$(unshare --mount --propagation private bash -c '
    mount -t tmpfs -o size=1m tolvo-test "$1" && source "$2/scripts/base_tarball.sh" && source "$3" && new_root "$1" &&
    base_fetching test "$1" fetch "$1" && as_mirror "$1/var/cache/apt/archives" && echo root-whole' \
    _ "$work/root" "$top" <(declare -f new_root fetch as_mirror sum; declare -p mirror))
  check "a root on another file system gets copies" grep -q root-whole <<<"$said"
  check "and what it fetched there is shared" as_mirror "$shared"

  rm -rf "$shared" "$work/root"
  mkdir -p "$shared" "$work/root"
  new_root "$work/root"
  said=$(unshare --mount --propagation private bash -c '
    mount -t tmpfs -o size=12k tolvo-test "$1" && source "$2/scripts/base_tarball.sh" && source "$3" &&
    base_fetching test "$4" fetch "$4"; echo "code $?"; ls -A "$1"' \
    _ "$shared" "$top" <(declare -f new_root fetch as_mirror sum; declare -p mirror) "$work/root" 2>/dev/null)
  check "a full shared directory: the fetch into the root still passes" grep -q '^code 0$' <<<"$said"
  check "a full shared directory: no part of a .deb is left there" \
    bash -c '! grep -v "^code" <<<"$1" | grep -v -x -e "alpha_1.0-1_amd64.deb" -e "beta_2%3a3.1_all.deb" -e "gamma_0.5_arm64.deb" | grep .' _ "$said"

  # a read-only cache: the fetch fails, and says why
  rm -rf "$shared" "$work/root"
  mkdir -p "$shared"
  new_root "$work/root"
  said=$(unshare --mount --propagation private bash -c '
    mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && source "$2/scripts/base_tarball.sh" && source "$3" &&
    base_fetching test "$4" fetch "$4"; echo "code $?"' \
    _ "$TOLVO_QA_CACHE" "$top" <(declare -f new_root fetch as_mirror sum; declare -p mirror) "$work/root" 2>&1)
  check "a read-only cache: the fetch fails" bash -c '! grep -q "^code 0$" <<<"$1"' _ "$said"
  check "a read-only cache: and says which lock it could not take" grep -q "cannot take the lock" <<<"$said"
else
  echo "skipped: another file system, a full one and a read-only one (needs root and mount namespaces)"
fi
finish() { echo "base tarball's shared .debs: $passes passed, $failures failed"; [ "$failures" = 0 ]; }
finish
