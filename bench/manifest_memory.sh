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

. bench/loopback_https_server.sh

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
