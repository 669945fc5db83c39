#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build's Schannel TLS stream under Wine, against openssl
# s_server on 127.0.0.1 in its -rev mode (each line comes back reversed):
# one row of the table below a case, each with a server of its own and
# certificates made here, fresh. A row passes when the client's output
# matches its pattern (grep -E); "ok" rows also need the reversed line back.
# Runs inside sandbox.sh, like every Wine test.
# Usage: schannel_test.sh WINDOWS_BUILD_DIR
set -uo pipefail
source "$(dirname "$0")/wine_env.sh" "$@"
build=$(cd "$1" && pwd)
client=$build/tests/windows/schannel_wine_test.exe
# The servers started go into $pids, which wine_env.sh's cleanup ends.
die() { echo "FAIL: $*"; exit 1; }
wait_until() {  # wait_until LIMIT COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.1; done
}
limit=120

# --- certificates: two CAs; a server certificate of the first for
# localhost, 127.0.0.1 and ::1, one that names localhost only in its CN, an
# expired one, one for TLS clients only, and a client certificate.
pki=$work/pki
mkdir -p "$pki"
quiet() { "$@" >>"$work/openssl.log" 2>&1 || die "openssl: $* (see below)$(tail -n 5 "$work/openssl.log")"; }
make_ca() {  # make_ca NAME CN
  quiet openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$2" -keyout "$pki/$1.key" -out "$pki/$1.pem" \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
}
make_cert() {  # make_cert NAME CA CN EXTENSIONS [DAYS]  (-1: expired yesterday)
  quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=$3" -keyout "$pki/$1.key" -out "$pki/$1.csr"
  printf '%s\n' "$4" >"$pki/$1.ext"
  quiet openssl x509 -req -in "$pki/$1.csr" -CA "$pki/$2.pem" -CAkey "$pki/$2.key" -CAcreateserial -days "${5:-30}" \
    -extfile "$pki/$1.ext" -out "$pki/$1.pem"
}
make_ca ca "Tolvo Test CA"
make_ca other "Another CA"
make_cert server ca localhost "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
extendedKeyUsage=serverAuth"
make_cert cnonly ca localhost "extendedKeyUsage=serverAuth"
make_cert expired ca localhost "subjectAltName=DNS:localhost" -1
make_cert clientonly ca localhost "subjectAltName=DNS:localhost
extendedKeyUsage=clientAuth"
make_cert client ca "tolvo client" "extendedKeyUsage=clientAuth"
# The client's key both ways OpenSSL writes one: PKCS#8 and PKCS#1.
quiet openssl rsa -in "$pki/client.key" -traditional -out "$pki/client.rsa.key"
win() { echo "Z:$1" | tr / '\\'; }

# The stream brings no DLL of its own: the client imports only Windows' own.
imports=$(x86_64-w64-mingw32-objdump -p "$client" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
echo "imports: $(echo $imports)"
foreign=$(grep -Ev '^(advapi32|crypt32|kernel32|msvcrt|ncrypt|secur32|ws2_32)\.dll$' <<<"$imports")
check "the client imports only system DLLs${foreign:+ (not: $(echo $foreign))}" test -z "$foreign"

wine wineboot -i >/dev/null 2>&1 || die "wineboot"
wineserver -w

# Wine's Schannel (on GnuTLS) has not offered TLS 1.3 in every version:
# where it does not, a TLS 1.3 server must refuse us with a clear alert, and
# the rows that need TLS 1.3 are skipped, named.
if wine "$client" --offers-tls13 2>>"$work/wine.err"; then tls13=1; else tls13=0; fi
echo "this Schannel offers TLS 1.3: $([ $tls13 = 1 ] && echo yes || echo no)"
skipped=0

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
listening() { ss -ltn "sport = :$1" | grep -q LISTEN; }

# name | server's certificate | s_server's options | host named | client's files (CA [CERT KEY]) | pattern
# As the server's certificate, "stall": a listener that takes the connection and never answers;
# "plain": one that greets in plain text, as a Telnet port does, and closes.
cases=(
  "TLS 1.2, right CA and host|server|-tls1_2|localhost|ca|^handshake: ok TLS 1.2$"
  "TLS 1.3, right CA and host|server|-tls1_3|localhost|ca|^handshake: ok TLS 1.3$"
  "without TLS 1.3, a TLS 1.3 server's refusal named|server|-tls1_3|localhost|ca|^handshake: refused: the TLS server refused us with its alert \"protocol version\""
  "the address 127.0.0.1 in the certificate|server||127.0.0.1|ca|^handshake: ok "
  "the address ::1 in the certificate|server||::1|ca|^handshake: ok "
  "the server's own certificate as ca=|server||localhost|server|^handshake: ok "
  "another CA's certificate refused|server||localhost|other|^handshake: refused: the server's certificate was refused: it was not issued by the CA in .*other\.pem \(its issuer: \"CN=Tolvo Test CA\"\)$"
  "a wrong host name refused|server||wrong.invalid|ca|^handshake: refused: the server's certificate was refused: it does not name wrong\.invalid$"
  "a wrong address refused|server||127.0.0.2|ca|^handshake: refused: the server's certificate was refused: it does not hold the address 127\.0\.0\.2$"
  "an expired certificate refused|expired||localhost|ca|^handshake: refused: the server's certificate was refused: \"CN=localhost\": it has expired or is not yet valid$"
  "a certificate for TLS clients only refused|clientonly||localhost|ca|^handshake: refused: the server's certificate was refused: .*it is not for a TLS server$"
  "a name only in the CN refused|cnonly||localhost|ca|^handshake: refused: .*names no host in its subjectAltName"
  "TLS 1.2, client certificate required, none given|server|-tls1_2 -Verify 1 -verify_return_error|localhost|ca|^handshake: refused: the TLS server refused us with its alert \"handshake failure\" \(our client certificate: none configured\)$"
  "TLS 1.3, client certificate required, none given|server|-tls1_3 -Verify 1 -verify_return_error|localhost|ca|^(handshake: refused: .*alert \"certificate required\"|read: failed \(alert: certificate required\))"
  "TLS 1.2, client certificate (PKCS#8 key) taken|server|-tls1_2 -Verify 1 -verify_return_error|localhost|ca client.pem client.key|^handshake: ok TLS 1.2$"
  "TLS 1.2, client certificate (PKCS#1 key) taken|server|-tls1_2 -Verify 1 -verify_return_error|localhost|ca client.pem client.rsa.key|^handshake: ok TLS 1.2$"
  "TLS 1.3, client certificate (PKCS#1 key) taken|server|-tls1_3 -Verify 1 -verify_return_error|localhost|ca client.pem client.rsa.key|^handshake: ok TLS 1.3$"
  "a stalled server ends by the deadline|stall||localhost|ca|^handshake: refused: no TLS handshake within the connect time-out$"
  "a server that is no TLS server refused|plain||localhost|ca|^handshake: refused: (the TLS handshake failed: .*\(0x8009[0-9a-f]{4}\)|the server closed the connection during the TLS handshake)$"
  "a CA file that is no PEM refused|server||localhost|client.ext|^handshake: refused: the CA file .* holds no PEM certificate$"
)
stall_ms=3000
for row in "${cases[@]}"; do
  IFS='|' read -r name cert options host files pattern <<<"$row"
  echo "--- $name"
  if { [ $tls13 = 1 ] && [[ $name == "without TLS 1.3"* ]]; } || { [ $tls13 = 0 ] && [[ $name == "TLS 1.3"* ]]; }; then
    echo "skip: $name (TLS 1.3 offered: $tls13)"
    skipped=$((skipped + 1))
    continue
  fi
  port=$(free_port)
  if [ "$cert" = stall ]; then
    python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
c, _ = s.accept(); time.sleep(3600)' "$port" &
  elif [ "$cert" = plain ]; then
    python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
c, _ = s.accept(); c.sendall(b"login: " * 64); time.sleep(1); c.close(); time.sleep(3600)' "$port" &
  else
    # shellcheck disable=SC2086  # the options are words
    openssl s_server -quiet -rev -4 -accept "127.0.0.1:$port" -cert "$pki/$cert.pem" -key "$pki/$cert.key" \
      -verifyCAfile "$pki/ca.pem" $options </dev/null >"$work/server.out" 2>&1 &
  fi
  server=$!
  pids+=("$server")
  wait_until $limit listening "$port" || die "no server on port $port for \"$name\""
  args=()
  for f in $files; do [ -e "$pki/$f" ] && args+=("$(win "$pki/$f")") || args+=("$(win "$pki/$f.pem")"); done
  timeout $limit wine "$client" "$port" "$host" "${args[@]}" --timeout "$stall_ms" >"$work/client.out" \
    2>>"$work/wine.err"
  code=$?
  tr -d '\r' <"$work/client.out" >"$work/client.txt"
  sed 's/^/  /' "$work/client.txt"
  check "$name" grep -Eq "$pattern" "$work/client.txt"
  if [[ $pattern == "^handshake: ok"* ]]; then
    check "$name: the line comes back reversed (exit $code)" \
      bash -c "test $code = 0 && grep -qx 'reply: lennahcs revo ovlot' '$work/client.txt'"
  fi
  if [ "$cert" = stall ]; then
    elapsed=$(sed -n 's/^elapsed: //p' "$work/client.txt")
    check "$name: not before the deadline of $stall_ms ms (elapsed ${elapsed:-?} ms)" \
      test "${elapsed:-0}" -ge "$stall_ms"
  fi
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
done

# Each open's key container is its own and goes at Close: none is left in
# the user's key store (Wine keeps it in the registry).
containers=$(wine reg query 'HKCU\Software\Wine\Crypto\RSA' 2>>"$work/wine.err" | tr -d '\r' | grep -i 'tolvo-serial-tls')
check "no client key container left behind${containers:+ (left: $containers)}" test -z "$containers"

echo "schannel test: $passes passed, $failures failed, $skipped rows skipped"
[ "$failures" = 0 ]
