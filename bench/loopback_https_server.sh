# Sourced by the benchmark scripts: a work folder removed at exit, a private CA
# and a certificate for 127.0.0.1 made for this run only (SSL_CERT_FILE points
# at the CA), and the loopback HTTPS test server, whose commands go to fd 3.
# Sets: work, port.
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

quiet() { "$@" >/dev/null 2>&1; }
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=Quillbox Bench CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
quiet openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=Quillbox Bench Server"
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
quiet openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 1 -out "$work/server.pem" -extfile "$work/server.ext"
export SSL_CERT_FILE="$work/ca.pem"

mkfifo "$work/commands"
python3 tests/support/https_test_server.py --cert "$work/server.pem" --key "$work/server.key" \
  --lifetime 3600 <"$work/commands" >"$work/server.out" &
server_pid=$!
exec 3>"$work/commands"  # holds the server's input open until the script ends
for _ in $(seq 100); do grep -q '^PORT ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$work/server.out")
