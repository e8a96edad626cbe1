#!/usr/bin/env bash
# Demo: starts the local Qor store on a temporary directory and mounts its bucket "demo" in the
# foreground. Stop with Ctrl-C (the mount is removed and the store stopped).
#   scripts/demo-mount.sh [mount-point]        (run as root, after scripts/build.sh)
# BUILD_DIR picks the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
daemon=$build/fuse/kestrun-fuse
store=$build/testing/qor_store/qor-store-server
for p in "$daemon" "$store"; do
  [[ -x $p ]] || { echo "missing $p: run scripts/build.sh first" >&2; exit 1; }
done
[[ -e /dev/fuse ]] || { echo "/dev/fuse is missing" >&2; exit 1; }

umask 077
work=$(mktemp -d /tmp/kestrun-demo-XXXXXX)
mnt=${1:-$work/mnt}
mkdir -p "$work/root" "$work/log" "$mnt"
# A throw-away key for the demo store; the store reads it from a file, never the command line.
key=DEMO$RANDOM$RANDOM
secret=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
echo "$key $secret" > "$work/credentials"
echo "demo:$key:$secret" > "$work/passwd-qorfs"

"$store" --root "$work/root" --port 0 --credentials "$work/credentials" --bucket demo \
  > "$work/store.out" 2>&1 &
store_pid=$!
cleanup() {
  fusermount3 -u "$mnt" 2>/dev/null || true
  kill "$store_pid" 2>/dev/null || true
  wait "$store_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 50); do
  grep -q "listening on" "$work/store.out" 2>/dev/null && break
  sleep 0.1
done
endpoint=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/store.out" | head -1)
[[ -n $endpoint ]] || { cat "$work/store.out" >&2; exit 1; }

echo "Qor store on $endpoint, data in $work/root"
echo "Mounting bucket demo on $mnt; the bucket is $mnt/demo.$endpoint"
echo "Try, in another shell:  cp /etc/hosts '$mnt/demo.$endpoint/'; ls -l '$mnt/demo.$endpoint'"
echo "Stop with Ctrl-C."
KESTRUN_QORFS_PASSWD_FILE=$work/passwd-qorfs LOGGER_DIR=$work/log \
  "$daemon" -f "$mnt" -o "bucket=demo,endpoint=$endpoint"
