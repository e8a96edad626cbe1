#!/usr/bin/env bash
# Benchmark of the mounted daemon against the local Qor store (not part of CI; run as root after
# the Release build of scripts/build.sh, in build/ by default).
#   fuse/bench/mount_bench.sh [build-dir]
# SIZE_MB (1024): size of the sequential read and write; SMALL_FILES (1000): files created;
# LS_FILES (10000): entries listed with ls -l; RENAME_FILES (1000): files in the renamed directory.
# The store's own speed is measured in the same run: curl (one stream each way) and one multipart
# upload of the same bytes by the SDK's command-line client (8 MiB parts, one after the other).
set -euo pipefail
build=${1:-build}
size_mb=${SIZE_MB:-1024}
small=${SMALL_FILES:-1000}
lsn=${LS_FILES:-10000}
renamen=${RENAME_FILES:-1000}
daemon=$build/fuse/kestrun-fuse
server=$build/testing/qor_store/qor-store-server
cli=$build/tools/qor-cli/qor-cli

umask 077
work=$(mktemp -d /tmp/kestrun-bench-XXXXXX)
mkdir -p "$work/root" "$work/mnt" "$work/log"
pid=""
cleanup() {
  fusermount3 -u "$work/mnt" 2>/dev/null || true
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "BENCHKEY benchsecret" > "$work/credentials"
echo "bench:BENCHKEY:benchsecret" > "$work/passwd-qorfs"
"$server" --root "$work/root" --port 0 --credentials "$work/credentials" --bucket bench \
  > "$work/out" &
pid=$!
for _ in $(seq 50); do grep -q listening "$work/out" 2>/dev/null && break; sleep 0.1; done
endpoint=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/out" | head -1)

sign() {  # method content-type resource -> header lines for curl -H @file
  local date sig
  date=$(LC_ALL=C TZ=GMT date '+%a, %d %b %Y %H:%M:%S GMT')
  sig=$(printf '%s\n\n%s\n%s\n%s' "$1" "$2" "$date" "$3" |
        openssl dgst -sha1 -hmac benchsecret -binary | base64)
  printf 'Date: %s\nAuthorization: QOR BENCHKEY:%s\n' "$date" "$sig"
}
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f MB/s", b / s / 1e6 }'; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

bytes=$((size_mb * 1024 * 1024))
head -c "$bytes" /dev/urandom > "$work/object"

echo "== store alone (curl, one stream)"
sign PUT application/octet-stream /bench/server-object > "$work/h"
curl -s -o /dev/null -w 'PUT %{http_code}: %{speed_upload} bytes/s\n' -X PUT -T "$work/object" \
  -H 'Content-Type: application/octet-stream' -H @"$work/h" \
  "http://$endpoint/bench/server-object" | awk '{ printf "store PUT %.0f MB/s\n", $3 / 1e6 }'
sign GET "" /bench/server-object > "$work/h"
curl -s -o /dev/null -H @"$work/h" -w 'GET %{http_code}: %{speed_download}\n' \
  "http://$endpoint/bench/server-object" | awk '{ printf "store GET %.0f MB/s\n", $3 / 1e6 }'
t0=$(now)
"$cli" --endpoint "$endpoint" --credentials "$work/credentials" mpu bench cli-object "$work/object" \
  > /dev/null
t1=$(now)
echo "SDK multipart upload (qor-cli mpu): $(mbps "$bytes" "$(elapsed "$t0" "$t1")")"

KESTRUN_QORFS_PASSWD_FILE=$work/passwd-qorfs LOGGER_DIR=$work/log \
  "$daemon" -f "$work/mnt" -o "bucket=bench,endpoint=$endpoint" > "$work/daemon.out" 2>&1 &
for _ in $(seq 100); do grep -q " $work/mnt " /proc/mounts && break; sleep 0.1; done
b="$work/mnt/bench.$endpoint"

echo "== through the mount"
t0=$(now); dd if="$work/object" of="$b/written" bs=1M status=none; t1=$(now)
echo "sequential write ${size_mb} MiB: $(mbps "$bytes" "$(elapsed "$t0" "$t1")")"
t0=$(now); dd if="$b/server-object" of=/dev/null bs=1M status=none; t1=$(now)
echo "sequential read ${size_mb} MiB (object put by curl): $(mbps "$bytes" "$(elapsed "$t0" "$t1")")"
# The store's GET once more, right after the mount's read, for a figure of the same moment.
sign GET "" /bench/server-object > "$work/h"
curl -s -o /dev/null -H @"$work/h" -w 'GET %{http_code}: %{speed_download}\n' \
  "http://$endpoint/bench/server-object" | awk '{ printf "store GET again %.0f MB/s\n", $3 / 1e6 }'
cmp "$work/object" "$b/written" && echo "written object compares equal"

mkdir "$b/small"
t0=$(now)
for i in $(seq "$small"); do printf 'x' > "$b/small/f$i"; done
t1=$(now)
awk -v n="$small" -v s="$(elapsed "$t0" "$t1")" \
  'BEGIN { printf "create %d small files: %.1f files/s\n", n, n / s }'

mkdir "$b/many"
for i in $(seq "$lsn"); do : > "$b/many/e$i"; done
fusermount3 -u "$work/mnt"
KESTRUN_QORFS_PASSWD_FILE=$work/passwd-qorfs LOGGER_DIR=$work/log \
  "$daemon" -f "$work/mnt" -o "bucket=bench,endpoint=$endpoint" > "$work/daemon.out" 2>&1 &
for _ in $(seq 100); do grep -q " $work/mnt " /proc/mounts && break; sleep 0.1; done
t0=$(now); ls -l "$b/many" > /dev/null; t1=$(now)
echo "ls -l of $lsn entries, cold: $(elapsed "$t0" "$t1") s"
t0=$(now); ls -l "$b/many" > /dev/null; t1=$(now)
echo "ls -l of $lsn entries, warm: $(elapsed "$t0" "$t1") s"

mkdir "$b/torename"
for i in $(seq "$renamen"); do printf 'y' > "$b/torename/r$i"; done
t0=$(now); mv "$b/torename" "$b/renamed"; t1=$(now)
echo "rename of a directory of $renamen files: $(elapsed "$t0" "$t1") s"
