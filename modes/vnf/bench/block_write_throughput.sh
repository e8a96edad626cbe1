#!/usr/bin/env bash
# Sequential write throughput of block-mode files (plain, AES-256-CTR, SM4-CTR; 1 MiB calls, cold
# policy, checksums on) through the writer chain into the local Qor store, beside signed curl PUTs
# of 128 objects of 8 MiB, 5 at a time, and `openssl speed` of both ciphers, in the same run (not
# part of CI).
#   modes/vnf/bench/block_write_throughput.sh [build-dir]
# The build directory must be configured with -DKESTRUN_BENCHMARKS=ON (a Release build for figures
# that mean something). SIZE_MB (default 1024) sets the file size; UPLOAD_THREADS, UPLOAD_QUEUE,
# MAX_PENDING and PASSES are passed to the writer.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build-bench}
size_mb=${SIZE_MB:-1024}
size=$((size_mb * 1024 * 1024))
server="$build/testing/qor_store/qor-store-server"
bench="$build/modes/vnf/modes_vnf_block_write_bench"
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
export QOR_BENCH_KEY_ID=BENCHKEY QOR_BENCH_KEY_SECRET=benchsecret

sign() {  # resource -> header lines of a signed PUT without a content type
  local date sig
  date=$(LC_ALL=C TZ=GMT date '+%a, %d %b %Y %H:%M:%S GMT')
  sig=$(printf 'PUT\n\n\n%s\n%s' "$date" "$1" | openssl dgst -sha1 -hmac benchsecret -binary |
        base64)
  printf 'Date: %s\nAuthorization: QOR BENCHKEY:%s\nContent-Type:\n' "$date" "$sig"
}
head -c 8388608 /dev/urandom > "$work/body"
mkdir "$work/h"
for pass in 1 2; do
  for i in $(seq 0 127); do sign "/bench/curl/p$pass-$i" > "$work/h/$i"; done
  start=$(date +%s.%N)
  cpu=$( { /usr/bin/time -f '%U %S' bash -c "seq 0 127 | xargs -P 5 -I{} \
      curl -s -f -o /dev/null -T '$work/body' -H 'Expect:' -H @'$work/h/{}' \
      'http://127.0.0.1:$port/bench/curl/p$pass-{}'" ; } 2>&1 >/dev/null | tail -1)
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v b=$((128 * 8388608)) -v c="$cpu" -v p="$pass" \
    'BEGIN { split(c, t, " "); printf "curl PUT 5 at a time pass %d: %.0f MB/s (%.2f s, CPU %.2f s)\n", p, b / (e - s) / 1e6, e - s, t[1] + t[2] }'
done

"$bench" "127.0.0.1:$port" bench "$size"
openssl speed -evp aes-256-ctr -bytes 1048576 -seconds 2 2>/dev/null | tail -1
openssl speed -evp sm4-ctr -bytes 1048576 -seconds 2 2>/dev/null | tail -1
