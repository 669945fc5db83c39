#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a private mount namespace whose /dev has no serial nodes
# (scripts/enter_root.sh without a root of its own: this one, its processes
# and its /proc stay). Wine maps /dev/ttyS* to COM ports by default, and
# /dev/ttyS0 on our machines is the console: no test may ever open it. The
# plain character devices stay; the ptys are a devpts instance of its own,
# or with --caller-ptys the caller's (a test that opened its ptys already).
# Needs root (or unshare's rights).
# Usage: sandbox.sh [--caller-ptys] COMMAND [ARGS...]
set -euo pipefail
opts=()
[ "${1:-}" != --caller-ptys ] || { opts=(--caller-ptys); shift; }
exec bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/enter_root.sh" "${opts[@]}" -- "$@"
