#!/usr/bin/env bash
# Benchmark of the daemon mounted over a block-mode namespace (not part of CI; run as root after
# the Release build of scripts/build.sh, in build/ by default): the local Qor store holds the
# blocklets and the fake namespace service (memory only) the namespace.
#   fuse/bench/block_mount_bench.sh [build-dir]
# RUNS (3): rounds, every figure printed as min / median / max. SIZE_MB (1024): size of the
# sequential write and read; SMALL_FILES (1000): files created; LS_FILES (10000): entries listed
# with ls -l, cold through a fresh mount and warm right after.
# The store's own speed is measured in the same rounds with signed curl (one stream each way, the
# blocklet size); BLOCK_READ_BENCH=build-dir also runs modes/vnf/bench/block_read_throughput.sh
# (the data path's reader alone; that build needs -DKESTRUN_BENCHMARKS=ON).
set -euo pipefail
build=${1:-build}
runs=${RUNS:-3}
size_mb=${SIZE_MB:-1024}
small=${SMALL_FILES:-1000}
lsn=${LS_FILES:-10000}
daemon=$build/fuse/kestrun-fuse
server=$build/testing/qor_store/qor-store-server
nss=$build/testing/fake_services/fake-namespace-server
here=$(cd "$(dirname "$0")" && pwd)
for p in "$daemon" "$server" "$nss"; do
  [[ -x $p ]] || { echo "missing $p" >&2; exit 1; }
done

umask 077
work=$(mktemp -d /tmp/kestrun-block-bench-XXXXXX)
mkdir -p "$work/root" "$work/mnt" "$work/log" "$work/tmp" "$work/staging"
pids=""
dpid=""
cleanup() {
  fusermount3 -u "$work/mnt" 2>/dev/null || true
  [[ -z $dpid ]] || wait "$dpid" 2>/dev/null || true
  for p in $pids; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "BENCHKEY benchsecret" > "$work/credentials"
address_of() {
  for _ in $(seq 50); do grep -q listening "$1" 2>/dev/null && break; sleep 0.1; done
  grep -o '127\.0\.0\.1:[0-9]*' "$1" | head -1
}
"$server" --root "$work/root" --port 0 --credentials "$work/credentials" --bucket bench \
  > "$work/store.out" 2>&1 &
pids="$pids $!"
endpoint=$(address_of "$work/store.out")
"$nss" --port 0 --namespace "ns1=qor://bench.$endpoint/vnf" --credentials "$work/credentials" \
  > "$work/nss.out" 2>&1 &
pids="$pids $!"
nss_address=$(address_of "$work/nss.out")
cat > "$work/kestrun.cfg" <<CFG
[kestrun]
logger.dir = $work/log
metrics.enable = false
[kestrun-client]
client.temp-data-dirs = $work/tmp
client.data-cache.local.data-dirs = $work/staging
CFG
b=$work/mnt/ns1

sign() {  # method content-type resource -> header lines for curl -H @file
  local date sig
  date=$(LC_ALL=C TZ=GMT date '+%a, %d %b %Y %H:%M:%S GMT')
  sig=$(printf '%s\n\n%s\n%s\n%s' "$1" "$2" "$date" "$3" |
        openssl dgst -sha1 -hmac benchsecret -binary | base64)
  printf 'Date: %s\nAuthorization: QOR BENCHKEY:%s\n' "$date" "$sig"
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
record() { echo "$1|$2|$3" >> "$work/figures"; }
mount_daemon() {
  Q9SDK_CONF_DIR=$work CLIENT_NAMESPACE_RPC_ADDRESS=$nss_address LOGGER_DIR=$work/log \
    "$daemon" -f "$work/mnt" > "$work/daemon.out" 2>&1 &
  dpid=$!
  for _ in $(seq 100); do grep -q " $work/mnt " /proc/mounts && break; sleep 0.1; done
  grep -q " $work/mnt " /proc/mounts || { cat "$work/daemon.out" >&2; exit 1; }
}
unmount_daemon() {
  fusermount3 -u "$work/mnt"
  wait "$dpid" 2>/dev/null || true
  dpid=""
}

bytes=$((size_mb * 1024 * 1024))
head -c "$bytes" /dev/urandom > "$work/object"
head -c $((8 * 1024 * 1024)) "$work/object" > "$work/blocklet"
mount_daemon
mkdir -p "$b/many"
(cd "$b/many" && seq "$lsn" | sed 's/^/e/' | xargs touch)
unmount_daemon

for round in $(seq "$runs"); do
  echo "== round $round of $runs"
  # The store alone, one blocklet-sized object per request, as many as the file has.
  n=$((size_mb / 8))
  t0=$(now)
  for i in $(seq "$n"); do
    sign PUT application/octet-stream "/bench/curl-$i" > "$work/h"
    curl -s -o /dev/null -X PUT -T "$work/blocklet" -H 'Content-Type: application/octet-stream' \
      -H @"$work/h" "http://$endpoint/bench/curl-$i"
  done
  t1=$(now)
  record "store PUT of 8 MiB objects (curl)" "$(mbps "$((n * 8388608))" "$(elapsed "$t0" "$t1")")" MB/s
  drop
  t0=$(now)
  for i in $(seq "$n"); do
    sign GET "" "/bench/curl-$i" > "$work/h"
    curl -s -o /dev/null -H @"$work/h" "http://$endpoint/bench/curl-$i"
  done
  t1=$(now)
  record "store GET of 8 MiB objects (curl)" "$(mbps "$((n * 8388608))" "$(elapsed "$t0" "$t1")")" MB/s

  mount_daemon
  t0=$(now); dd if="$work/object" of="$b/written" bs=1M status=none; t1=$(now)
  record "mount sequential write" "$(mbps "$bytes" "$(elapsed "$t0" "$t1")")" MB/s
  drop
  t0=$(now); dd if="$b/written" of=/dev/null bs=1M status=none; t1=$(now)
  record "mount sequential read" "$(mbps "$bytes" "$(elapsed "$t0" "$t1")")" MB/s
  cmp -s "$work/object" "$b/written" || echo "written file differs" >&2
  rm -f "$b/written"
  mkdir -p "$b/small"
  t0=$(now)
  for i in $(seq "$small"); do printf 'x' > "$b/small/f$i"; done
  t1=$(now)
  record "mount small creates" "$(rate "$small" "$(elapsed "$t0" "$t1")")" files/s
  rm -rf "$b/small"
  unmount_daemon

  mount_daemon
  t0=$(now); ls -l "$b/many" > /dev/null; t1=$(now)
  record "mount ls -l of $lsn, cold" "$(elapsed "$t0" "$t1")" s
  t0=$(now); ls -l "$b/many" > /dev/null; t1=$(now)
  record "mount ls -l of $lsn, warm" "$(elapsed "$t0" "$t1")" s
  unmount_daemon
done

if [[ -n ${BLOCK_READ_BENCH:-} ]]; then
  echo "== the data path's reader (modes/vnf/bench/block_read_throughput.sh)"
  SIZE_MB=$size_mb "$here/../../modes/vnf/bench/block_read_throughput.sh" "$BLOCK_READ_BENCH"
fi

echo "== figures: min / median / max of $runs rounds"
awk -F'|' '
  { key = $1; if (!(key in n)) order[++keys] = key; v[key, ++n[key]] = $2; unit[key] = $3 }
  END {
    for (k = 1; k <= keys; k++) {
      key = order[k]; m = n[key]
      for (i = 1; i <= m; i++) a[i] = v[key, i] + 0
      for (i = 2; i <= m; i++) { x = a[i]; j = i - 1; while (j > 0 && a[j] > x) { a[j+1] = a[j]; j-- } a[j+1] = x }
      printf "%-48s %10s / %10s / %10s %s\n", key, a[1], a[int((m + 1) / 2)], a[m], unit[key]
    }
  }' "$work/figures"
