#!/usr/bin/env bash
# Sequential write and read throughput of the S3 cache-mode writer and reader against a local
# moto_server, beside s3-cli's single-request PUT and ranged GET of an object of the same size in
# the same run (not part of CI).
#   modes/s3/bench/stream_throughput.sh [build-dir]
# The build directory must be configured with -DKESTRUN_BENCHMARKS=ON (a Release build for figures
# that mean something). SIZE_MB (default 256) sets the object size.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build-bench}
size=${SIZE_MB:-256}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 testing/moto/moto_s3_server.py -H 127.0.0.1 -p "$port" >/dev/null 2>&1 &
moto=$!
work=$(mktemp -d)
trap 'kill $moto 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  (echo > /dev/tcp/127.0.0.1/$port) 2>/dev/null && break
  sleep 0.2
done
export AWS_ACCESS_KEY_ID=BENCH AWS_SECRET_ACCESS_KEY=benchsecret
export S3_BENCH_KEY_ID=BENCH S3_BENCH_KEY_SECRET=benchsecret
cli=("$build/tools/s3-cli/s3-cli" --endpoint "127.0.0.1:$port" --path-style)
"${cli[@]}" mb bench >/dev/null
head -c $((size * 1048576)) /dev/urandom > "$work/object"
rate() { python3 -c "import sys; print(f'{$size * 1048576 / 1e6 / (float(sys.argv[2]) - float(sys.argv[1])):.1f}')" "$1" "$2"; }
t0=$(date +%s.%N); "${cli[@]}" put bench cli-object "$work/object" >/dev/null; t1=$(date +%s.%N)
echo "s3-cli put (one request): $(rate "$t0" "$t1") MB/s"
t0=$(date +%s.%N); "${cli[@]}" get bench cli-object "$work/back" >/dev/null; t1=$(date +%s.%N)
echo "s3-cli get: $(rate "$t0" "$t1") MB/s"
cmp -s "$work/object" "$work/back" || echo "s3-cli get returned other bytes"
${BENCH_WRAP:-} "$build/modes/s3/modes_s3_stream_bench" "127.0.0.1:$port" bench "$size"
