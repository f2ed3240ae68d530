#!/usr/bin/env bash
# Peak memory of oversized manifests: each body is fetched from the loopback
# HTTPS test server through InstallerEngine::manifest and, separately, decoded
# from its file through Manifest::fromJson, each in a process of its own,
# printing the outcome and the process's peak RSS. Bodies: a valid manifest
# with a 300 MB extra string member; one with a 25-million-element extra array
# (50 MB); one just under 8 MiB with a 4-million-element extra array.
# Usage: bench/manifest_memory.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program="$build/bench/manifest_memory"
[ -x "$program" ] || { echo "build $program first" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private CA and a certificate for 127.0.0.1, made for this run only.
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

python3 - "$work" <<'GENERATE'
import sys
head = b'{"schemaVersion":2,"region":"global","kind":"personal","releases":{},'
with open(sys.argv[1] + "/string-300MB.json", "wb") as out:
    out.write(head + b'"padding":"' + b"x" * 300_000_000 + b'"}')
for name, elements in (("array-50MB", 25_000_000), ("array-8MB", 4_000_000)):
    with open(f"{sys.argv[1]}/{name}.json", "wb") as out:
        out.write(head + b'"ignored":[0' + b",0" * (elements - 1) + b"]}")
GENERATE

mkdir -p "$work/home"
for body in string-300MB array-50MB array-8MB; do
  file="$work/$body.json"
  printf '{"cmd":"route","path":"/%s.json","file":"%s"}\n' "$body" "$file" >&3
  printf '%s (%d bytes)\n' "$body" "$(stat -c %s "$file")"
  printf '  fetch:  '
  HOME="$work/home" "$program" fetch "https://127.0.0.1:$port/$body.json" 2>/dev/null || true
  printf '  decode: '
  "$program" decode "$file" || true
done
