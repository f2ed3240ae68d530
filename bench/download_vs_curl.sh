#!/usr/bin/env bash
# Downloads a generated payload (default 1 GiB) from the loopback HTTPS test
# server through InstallerEngine::download and through `curl -o`, in pairs
# whose order alternates, and prints each run, then the throughput ratio of
# the medians (installer / curl, whole processes; the goal is at least 0.9),
# their median CPU times and the installer process's peak memory (the goal is
# under 64 MiB whatever the size). Each side's file is removed, and the
# removal written back, after its timing. The server is Python, so it may
# bound both clients' wall time; the CPU times compare the clients themselves.
# Usage: bench/download_vs_curl.sh [build dir] [bytes] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bytes=${2:-1073741824}
runs=${3:-5}
downloader="$build/bench/download_payload"
[ -x "$downloader" ] || { echo "build $downloader first (scripts/build $build)" >&2; exit 1; }

. bench/loopback_https_server.sh
calc() { awk "BEGIN { print $* }"; }
url="https://127.0.0.1:$port/bytes?size=$bytes"

mkdir -p "$work/home/tmp"
TIMEFORMAT='%R %U %S'  # wall, user and system seconds of the whole process

# Untimed for both sides: the downloaded file goes, and its removal reaches the disk.
clean_up() { rm -f "$1"; sync; }

run_curl() {
  read -r curl_wall curl_user curl_sys < <({ time curl -sS --fail --cacert "$work/ca.pem" -o "$work/curl.out" "$url"; } 2>&1)
  [ "$(stat -c %s "$work/curl.out")" = "$bytes" ] || { echo "curl got a short file" >&2; exit 1; }
  clean_up "$work/curl.out"
}

run_installer() {
  { time HOME="$work/home" TMPDIR="$work/home/tmp" "$downloader" "$url" "$bytes" >"$work/line"; } 2>"$work/time"
  read -r wall user sys <"$work/time"
  line=$(cat "$work/line")
  got=$(sed -n 's/.*bytes=\([0-9]*\).*/\1/p' <<<"$line")
  rss=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
  file=$(sed -n 's/.* file=\(.*\)$/\1/p' <<<"$line")
  [ "$got" = "$bytes" ] || { echo "installer got $got bytes" >&2; exit 1; }
  clean_up "$file"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

curl_walls=() curl_cpus=() installer_walls=() installer_cpus=() peak=0
for run in $(seq "$runs"); do
  if ((run % 2)); then first=curl; run_curl; run_installer; else first=installer; run_installer; run_curl; fi
  printf 'run %d (%s first): curl %.3f s (%.0f MB/s, CPU %.2f s) | installer %.3f s (%.0f MB/s, CPU %.2f s, peak RSS %d KiB)\n' \
    "$run" "$first" "$curl_wall" "$(calc "$bytes / $curl_wall / 1000000")" "$(calc "$curl_user + $curl_sys")" \
    "$wall" "$(calc "$bytes / $wall / 1000000")" "$(calc "$user + $sys")" "$rss"
  curl_walls+=("$curl_wall") installer_walls+=("$wall")
  curl_cpus+=("$(calc "$curl_user + $curl_sys")") installer_cpus+=("$(calc "$user + $sys")")
  ((rss > peak)) && peak=$rss
done

curl_median=$(median "${curl_walls[@]}")
installer_median=$(median "${installer_walls[@]}")
printf 'payload %d bytes, %d interleaved runs each; medians: curl %.3f s (CPU %.2f s), installer %.3f s (CPU %.2f s)\n' \
  "$bytes" "$runs" "$curl_median" "$(median "${curl_cpus[@]}")" "$installer_median" "$(median "${installer_cpus[@]}")"
printf 'throughput ratio installer/curl (medians) = %.2f (goal >= 0.90); peak RSS %.1f MiB (goal < 64)\n' \
  "$(calc "$curl_median / $installer_median")" "$(calc "$peak / 1024")"
