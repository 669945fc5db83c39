# SPDX-License-Identifier: MIT
# Sourced: the Debian releases the packages are built and tested for. This
# table is the one place that names them; every script that serves several
# releases loops over `releases`.
#   columns: codename, release number, the Standards-Version its lintian knows
#   releases                     the codenames, oldest first
#   release_number RELEASE       12, 13
#   release_standards RELEASE    the Standards-Version for that release
#   host_release                 the codename of the machine we run on
#   release_version RELEASE      the package version built for RELEASE
#   release_source RELEASE DIR   the tree as checked out, copied into DIR, with
#                                debian/ made that release's (version, suite,
#                                Standards-Version)
_releases_table='
bookworm 12 4.6.2
trixie   13 4.7.2
'
mapfile -t releases < <(awk 'NF {print $1}' <<<"$_releases_table")
_releases_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

_release_field() {
  local v
  v=$(awk -v r="$1" -v f="$2" '$1 == r {print $f}' <<<"$_releases_table")
  [ -n "$v" ] || { echo "releases.sh: no release called '$1'" >&2; return 1; }
  echo "$v"
}
release_number() { _release_field "$1" 2; }
release_standards() { _release_field "$1" 3; }
host_release() { (. /etc/os-release && echo "${VERSION_CODENAME:-unknown}"); }

# One upstream version built for several releases, as Debian's own stable
# updates do it: 1.0.0~deb12 sorts below 1.0.0~deb13, so upgrading the
# system to 13 replaces the 12 package, and both sort below a plain 1.0.0.
release_version() {
  local n
  n=$(release_number "$1") || return 1
  echo "$(dpkg-parsechangelog -l "$_releases_top/debian/changelog" -S Version)~deb$n"
}

release_source() {
  local release=$1 dir=$2 version standards
  version=$(release_version "$release") || return 1
  standards=$(release_standards "$release") || return 1
  mkdir -p "$dir"
  (cd "$_releases_top" && git ls-files -co --exclude-standard -z | tar --null -cf - -T -) | tar -xf - -C "$dir"
  # only the newest entry: it is the one that says what is built
  sed -i "1s/^\([^ ]*\) ([^)]*) [^;]*;/\1 ($version) $release;/" "$dir/debian/changelog"
  sed -i "s/^Standards-Version: .*/Standards-Version: $standards/" "$dir/debian/control"
}
