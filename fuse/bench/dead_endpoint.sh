#!/usr/bin/env bash
# How long mount operations wait on a store that has gone away (not part of CI; run as root
# after a build): mounts the local Qor store, stops the store, then times operations that must
# reach it. Each must end with an error within BOUND_S seconds (30 by default, the documented
# bound for the default client settings).
#   fuse/bench/dead_endpoint.sh [build-dir]
set -euo pipefail
build=${1:-build}
bound=${BOUND_S:-30}
daemon=$build/fuse/kestrun-fuse
server=$build/testing/qor_store/qor-store-server

umask 077
work=$(mktemp -d /tmp/kestrun-dead-XXXXXX)
mkdir -p "$work/root" "$work/mnt" "$work/log"
spid=""
dpid=""
cleanup() {
  fusermount3 -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt" 2>/dev/null || true
  if [ -n "$dpid" ]; then kill "$dpid" 2>/dev/null || true; wait "$dpid" 2>/dev/null || true; fi
  if [ -n "$spid" ]; then kill "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "BENCHKEY benchsecret" > "$work/credentials"
echo "bench:BENCHKEY:benchsecret" > "$work/passwd-qorfs"
"$server" --root "$work/root" --port 0 --credentials "$work/credentials" --bucket bench \
  > "$work/out" &
spid=$!
for _ in $(seq 50); do grep -q listening "$work/out" 2>/dev/null && break; sleep 0.1; done
endpoint=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/out" | head -1)

KESTRUN_QORFS_PASSWD_FILE=$work/passwd-qorfs LOGGER_DIR=$work/log \
  "$daemon" -f "$work/mnt" -o "bucket=bench,endpoint=$endpoint" > "$work/daemon.out" 2>&1 &
dpid=$!
for _ in $(seq 100); do grep -q " $work/mnt " /proc/mounts && break; sleep 0.1; done
b="$work/mnt/bench.$endpoint"
mkdir "$b/dir"
echo data > "$b/dir/present"

# Nothing listens at the endpoint from here on.
kill "$spid"; wait "$spid" 2>/dev/null || true; spid=""

worst=0
op() {  # name command...
  local name=$1; shift
  local t0 t1 ms
  t0=$(date +%s%N)
  "$@" > /dev/null 2>&1 && status=ok || status=failed
  t1=$(date +%s%N)
  ms=$(( (t1 - t0) / 1000000 ))
  [ "$ms" -gt "$worst" ] && worst=$ms
  printf '%-28s %6d ms  %s\n' "$name" "$ms" "$status"
}
op "stat of a new name" stat "$b/dir/absent"
op "touch" touch "$b/dir/new-file"
op "ls -l of a directory" ls -l "$b/dir"
op "cat of a new file" cat "$b/dir/other"
op "mkdir" mkdir "$b/newdir"
op "write of 1 MiB" dd if=/dev/zero of="$b/dir/written" bs=1M count=1
echo "worst wait: $worst ms (bound ${bound} s)"
[ "$worst" -le $((bound * 1000)) ]
