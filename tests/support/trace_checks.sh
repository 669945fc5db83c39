# SPDX-License-Identifier: MIT
# Checks on a file of trace lines (TOLVO_SERIAL_TRACE), for the Linux
# program's trace test and the Windows program's under Wine alike.
# The bytes of FILE in hex, as a trace line shows them.
log_hex() { od -An -tx1 -v "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
# in_order FILE PATTERN...: every line of FILE is a trace line, and with its
# time taken off, a line matches each PATTERN (whole), in this order.
in_order() {
  python3 - "$@" <<'PY'
import re, sys
lines = open(sys.argv[1], "rb").read().decode("utf-8", "replace").splitlines()
stamp = re.compile(r" *[0-9]+\.[0-9]{3} ")
bad = [l for l in lines if not re.match(stamp.pattern + r"(tty|net|-) ", l)]
if bad or not lines:
    print("    not a trace line:", repr(bad[0]) if bad else "(no lines)")
    sys.exit(1)
body = [stamp.sub("", l, count=1) for l in lines]
i = 0
for p in sys.argv[2:]:
    while i < len(body) and not re.fullmatch(p, body[i]):
        i += 1
    if i == len(body):
        print("    no line", repr(p), "(in this order) in:")
        print("\n".join("      " + b for b in body))
        sys.exit(1)
    i += 1
PY
}
# The bytes of every traced write of COM N, in hex, one run of them.
written_hex() { sed -nE "s/^ *[0-9.]+ (tty|net) write COM $2: ([0-9a-f ]+) -> .*/\2/p" "$1" | tr '\n' ' ' | sed 's/ $//'; }
no_escape_byte() { [ -s "$1" ] && ! grep -q $'\e' "$1"; }
