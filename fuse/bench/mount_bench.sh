#!/usr/bin/env bash
# Benchmark of the mounted daemon against the local Qor store (not part of CI; run as root after
# the Release build of scripts/build.sh, in build/ by default).
#   fuse/bench/mount_bench.sh [build-dir]
# RUNS (3): rounds; every figure is printed as min / median / max of the rounds.
# SIZE_MB (1024): size of the sequential read and write; SMALL_FILES (1000): files created, read
# and removed; LS_FILES (10000) and BIG_LS_FILES (100000): entries listed with ls -l (put into the
# store directly, then listed cold through a fresh mount and warm right after); RENAME_FILES
# (1000): files in the renamed directory.
# The store's own speed is measured in the same rounds: curl (one stream each way; the GET once
# after the page cache was dropped and once warm), one multipart upload of the same bytes by the
# SDK's command-line client, small PUTs over one connection, the store's SDK listing of the same
# directories, dd to the store's disk, and a local-disk ls -l of as many files. The daemon's
# resident memory is sampled idle, after the listings, 30 s and 70 s later, with its peak.
# PARTS (io,small,list): what is measured; "io" is the store alone and the sequential read and
# write, "small" the small files, the rm -rf and the rename, "list" the listings and the memory.
# DAEMONS ("label=path ..."): daemon builds to compare; each round measures the sequential write
# and reads through every one of them, in an order that turns round by round, and their figures
# carry the label. The small files and the listings use the first. Default: the build's daemon.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-3}
size_mb=${SIZE_MB:-1024}
small=${SMALL_FILES:-1000}
lsn=${LS_FILES:-10000}
bign=${BIG_LS_FILES:-100000}
renamen=${RENAME_FILES:-1000}
parts=${PARTS:-io,small,list}
part() { [[ ",$parts," == *",$1,"* ]]; }
daemon=$build/fuse/kestrun-fuse
read -r -a daemons <<< "${DAEMONS:-=$daemon}"
server=$build/testing/qor_store/qor-store-server
cli=$build/tools/qor-cli/qor-cli
here=$(cd "$(dirname "$0")" && pwd)

umask 077
work=$(mktemp -d /tmp/kestrun-bench-XXXXXX)
mkdir -p "$work/root" "$work/mnt" "$work/log" "$work/local"
pid=""
dpid=""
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
b="$work/mnt/bench.$endpoint"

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
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
record() { echo "$1|$2|$3" >> "$work/figures"; }  # name, value, unit
get_mbps() {  # key -> MB/s of one curl GET of it
  sign GET "" "/bench/$1" > "$work/h"
  curl -s -o /dev/null -H @"$work/h" -w '%{speed_download}' "http://$endpoint/bench/$1" |
    awk '{ printf "%.0f", $1 / 1e6 }'
}
rss() { awk '/VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$dpid/status"; }
peak() { awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$dpid/status"; }
mount_daemon() {
  KESTRUN_QORFS_PASSWD_FILE=$work/passwd-qorfs LOGGER_DIR=$work/log \
    "$daemon" -f "$work/mnt" -o "bucket=bench,endpoint=$endpoint" > "$work/daemon.out" 2>&1 &
  dpid=$!
  for _ in $(seq 100); do grep -q " $work/mnt " /proc/mounts && break; sleep 0.1; done
}
unmount_daemon() {
  fusermount3 -u "$work/mnt"
  wait "$dpid" 2>/dev/null || true
}
timed() {  # name command... : seconds of the command
  local t0 t1
  t0=$(now); "${@:2}"; t1=$(now)
  record "$1" "$(elapsed "$t0" "$t1")" s
}

bytes=$((size_mb * 1024 * 1024))
if part io; then head -c "$bytes" /dev/urandom > "$work/object"; fi
if part list; then
  python3 "$here/populate_store.py" "$endpoint" BENCHKEY benchsecret bench "many/e" "$lsn"
  python3 "$here/populate_store.py" "$endpoint" BENCHKEY benchsecret bench "big/e" "$bign" 32
  (cd "$work/local" && seq "$bign" | sed 's/^/e/' | xargs touch)
fi

for round in $(seq "$runs"); do
  echo "== round $round of $runs"
  # The store alone.
  if part io; then
  sign PUT application/octet-stream /bench/server-object > "$work/h"
  record "store PUT (curl)" "$(curl -s -o /dev/null -w '%{speed_upload}' -X PUT -T "$work/object" \
    -H 'Content-Type: application/octet-stream' -H @"$work/h" \
    "http://$endpoint/bench/server-object" | awk '{ printf "%.0f", $1 / 1e6 }')" MB/s
  drop
  record "store GET (curl)" "$(get_mbps server-object)" MB/s
  record "store GET (curl), warm" "$(get_mbps server-object)" MB/s
  t0=$(now)
  dd if="$work/object" of="$work/root/dd-probe" bs=1M conv=fdatasync status=none
  t1=$(now); rm -f "$work/root/dd-probe"
  record "dd to the store's disk" "$(mbps "$bytes" "$(elapsed "$t0" "$t1")")" MB/s
  t0=$(now)
  "$cli" --endpoint "$endpoint" --credentials "$work/credentials" mpu bench cli-object \
    "$work/object" > /dev/null
  t1=$(now)
  record "SDK multipart upload (qor-cli mpu)" "$(mbps "$bytes" "$(elapsed "$t0" "$t1")")" MB/s
  fi
  if part list; then
  timed "SDK listing of $lsn" "$cli" --endpoint "$endpoint" --credentials "$work/credentials" \
    ls bench many/ --delimiter / > /dev/null
  timed "SDK listing of $bign" "$cli" --endpoint "$endpoint" --credentials "$work/credentials" \
    ls bench big/ --delimiter / > /dev/null
  drop
  timed "local-disk ls -l of $bign, cold" ls -l "$work/local" > /dev/null
  timed "local-disk ls -l of $bign, warm" ls -l "$work/local" > /dev/null
  fi

  # Through the mount: every daemon build, starting with a different one each round.
  count=${#daemons[@]}
  for k in $(seq 0 $((count - 1))); do
  entry=${daemons[$(((k + round - 1) % count))]}
  label=${entry%%=*}
  daemon=${entry#*=}
  sfx=${label:+ [$label]}
  first=$([[ $entry == "${daemons[0]}" ]] && echo 1 || echo 0)
  mount_daemon
  record "daemon memory, idle$sfx" "$(rss)" MiB
  if part io; then
  t0=$(now); dd if="$work/object" of="$b/written" bs=1M status=none; t1=$(now)
  record "mount sequential write$sfx" "$(mbps "$bytes" "$(elapsed "$t0" "$t1")")" MB/s
  drop
  t0=$(now); dd if="$b/server-object" of=/dev/null bs=1M status=none; t1=$(now)
  record "mount sequential read$sfx" "$(mbps "$bytes" "$(elapsed "$t0" "$t1")")" MB/s
  # Again with the store's file in its page cache, as for the warm GET: only the mount's own
  # cached pages of the file are dropped.
  dd if="$b/server-object" iflag=nocache count=0 status=none
  get_mbps server-object > /dev/null
  t0=$(now); dd if="$b/server-object" of=/dev/null bs=1M status=none; t1=$(now)
  record "mount sequential read, store warm$sfx" "$(mbps "$bytes" "$(elapsed "$t0" "$t1")")" MB/s
  record "daemon memory, peak after the reads$sfx" "$(peak)" MiB
  cmp -s "$work/object" "$b/written" || echo "written object differs" >&2
  fi
  if part small && [[ $first == 1 ]]; then
  t0=$(now)
  python3 "$here/populate_store.py" "$endpoint" BENCHKEY benchsecret bench "r$round-put/f" "$small" 1
  t1=$(now)
  record "store small PUTs (one connection)" "$(awk -v n="$small" -v s="$(elapsed "$t0" "$t1")" \
    'BEGIN { printf "%.0f", n / s }')" files/s
  mkdir -p "$b/small"
  t0=$(now)
  for i in $(seq "$small"); do printf 'x' > "$b/small/f$i"; done
  t1=$(now)
  record "mount small creates" "$(awk -v n="$small" -v s="$(elapsed "$t0" "$t1")" \
    'BEGIN { printf "%.0f", n / s }')" files/s
  drop
  t0=$(now)
  for i in $(seq "$small"); do cat "$b/small/f$i" > /dev/null; done
  t1=$(now)
  record "mount small reads" "$(awk -v n="$small" -v s="$(elapsed "$t0" "$t1")" \
    'BEGIN { printf "%.0f", n / s }')" files/s
  t0=$(now); rm -rf "$b/small"; t1=$(now)
  record "mount rm -rf of $small files" "$(awk -v n="$small" -v s="$(elapsed "$t0" "$t1")" \
    'BEGIN { printf "%.0f", n / s }')" files/s
  mkdir "$b/torename"
  for i in $(seq "$renamen"); do printf 'y' > "$b/torename/r$i"; done
  timed "mount rename of a directory of $renamen files" mv "$b/torename" "$b/renamed"
  rm -rf "$b/renamed"
  fi
  unmount_daemon
  done
  daemon=${daemons[0]#*=}

  if part list; then
  mount_daemon
  timed "mount ls -l of $lsn, cold" ls -l "$b/many" > /dev/null
  timed "mount ls -l of $lsn, warm" ls -l "$b/many" > /dev/null
  timed "mount ls -l of $bign, cold" ls -l "$b/big" > /dev/null
  timed "mount ls -l of $bign, warm" ls -l "$b/big" > /dev/null
  record "daemon memory, after the listings" "$(rss)" MiB
  sleep 30
  record "daemon memory, 30 s later" "$(rss)" MiB
  sleep 40
  record "daemon memory, 70 s later" "$(rss)" MiB
  record "daemon memory, peak" "$(peak)" MiB
  unmount_daemon
  fi
done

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
median() {  # figure name -> its median over the rounds
  awk -F'|' -v k="$1" '$1 == k { print $2 }' "$work/figures" | sort -n |
    awk '{ a[NR] = $1 } END { if (NR) print a[int((NR + 1) / 2)] }'
}
ratio() {  # label, figure a, figure b: the ratio of their medians
  awk -v l="$1" -v a="$(median "$2")" -v b="$(median "$3")" \
    'BEGIN { if (a != "" && b > 0) printf "%-48s %10.2f x\n", l, a / b }'
}
echo "== ratios of the medians"
for entry in "${daemons[@]}"; do
  label=${entry%%=*}
  sfx=${label:+ [$label]}
  ratio "read through the mount / warm GET$sfx" "mount sequential read, store warm$sfx" \
    "store GET (curl), warm"
  ratio "read through the mount / GET, both cold$sfx" "mount sequential read$sfx" \
    "store GET (curl)"
  ratio "write through the mount / curl PUT$sfx" "mount sequential write$sfx" "store PUT (curl)"
done
