#!/usr/bin/env bash
# Throughput check of the local object-store server (not part of CI): uploads an object of
# SIZE_MB (default 1024) with curl, reads it back with curl over loopback and prints MB/s.
#   testing/qor_store/throughput_check.sh [build-dir]
set -euo pipefail
build=${1:-build}
size_mb=${SIZE_MB:-1024}
server="$build/testing/qor_store/qor-store-server"
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

umask 077
echo "BENCHKEY benchsecret" > "$work/credentials"
"$server" --root "$work/root" --port 0 --credentials "$work/credentials" --bucket bench \
  > "$work/out" &
pid=$!
for _ in $(seq 50); do grep -q listening "$work/out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/.*:\([0-9]*\).*/\1/p' "$work/out")

sign() {  # method content-type resource -> header lines for curl -H @file
  local date sig
  date=$(LC_ALL=C TZ=GMT date '+%a, %d %b %Y %H:%M:%S GMT')
  sig=$(printf '%s\n\n%s\n%s\n%s' "$1" "$2" "$date" "$3" |
        openssl dgst -sha1 -hmac benchsecret -binary | base64)
  printf 'Date: %s\nAuthorization: QOR BENCHKEY:%s\n' "$date" "$sig"
}

head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/object"
sign PUT application/octet-stream /bench/object > "$work/put-headers"
curl -s -o /dev/null -w 'PUT %{http_code}: %{speed_upload} bytes/s\n' -X PUT -T "$work/object" \
  -H 'Content-Type: application/octet-stream' -H @"$work/put-headers" \
  "http://127.0.0.1:$port/bench/object"
for i in 1 2 3; do
  sign GET "" /bench/object > "$work/get-headers"
  curl -s -o /dev/null -H @"$work/get-headers" \
    -w "GET $i %{http_code}: %{speed_download} bytes/s\n" "http://127.0.0.1:$port/bench/object"
done | awk '{ printf "%s %s %s %.0f MB/s\n", $1, $2, $3, $4 / 1e6 }'
# THEN_RUN names a program to run against the same object afterwards (the readers' benchmarks): it
# is given the endpoint, the bucket, the key and the size, and the keys in QOR_BENCH_KEY_ID and
# QOR_BENCH_KEY_SECRET.
if [ -n "${THEN_RUN:-}" ]; then
  QOR_BENCH_KEY_ID=BENCHKEY QOR_BENCH_KEY_SECRET=benchsecret \
    "$THEN_RUN" "127.0.0.1:$port" bench object "$((size_mb * 1024 * 1024))"
fi
