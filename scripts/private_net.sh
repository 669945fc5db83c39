#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Readies the network namespace this runs in (a new one, made by the
# caller): its loopback up, so tests on 127.0.0.1 meet only each other.
# With only the loopback address, the AI_ADDRCONFIG of getaddrinfo (which
# ser2net uses) sees no IPv4 network and resolves not even 127.0.0.1; so
# one address of the documentation range too, reachable from nowhere.
# Needs the machine's ip: a root entered afterwards need not have it.
# Usage: private_net.sh
set -euo pipefail
# without it the loopback would stay down: say so, not a test's refused connection
command -v ip >/dev/null || { echo "private_net.sh: a network of its own needs ip (iproute2)" >&2; exit 1; }
ip link set lo up
ip address add 192.0.2.1/32 dev lo
