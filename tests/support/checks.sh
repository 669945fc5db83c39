# SPDX-License-Identifier: MIT
# Sourced by the shell tests: named checks, counted and told one per line.
#   check WHAT COMMAND...   passes when COMMAND succeeds
failures=0 passes=0
pass() { echo "ok:   $*"; passes=$((passes + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
