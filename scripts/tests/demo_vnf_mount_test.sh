#!/usr/bin/env bash
# scripts/demo-vnf-mount.sh as a user runs it: started in the background, files copied in and out
# of the namespace across the 1 MiB and 8 MiB edges, a directory made, a file renamed and removed,
# then stopped by SIGINT sent to the script's own process. Afterwards no mount, daemon, peer or
# temporary directory may remain.
#   scripts/tests/demo_vnf_mount_test.sh BUILD_DIR      (exit 77: skipped, needs root and /dev/fuse)
set -euo pipefail
[[ $(id -u) == 0 && -e /dev/fuse ]] || { echo "skipped: needs root and /dev/fuse"; exit 77; }
build=$(cd "$1" && pwd)
demo=$(cd "$(dirname "$0")/.." && pwd)/demo-vnf-mount.sh
scale=${KESTRUN_TEST_TIME_SCALE:-1}
set -m

tmp=$(mktemp -d /tmp/kestrun-vnf-demo-test-XXXXXX)
demo_pid=""
children=""
finish() {
  if [[ -n $demo_pid ]] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  for p in $children; do kill -KILL "$p" 2>/dev/null || true; done
  findmnt --mountpoint "$tmp/mnt" >/dev/null 2>&1 && fusermount3 -uz "$tmp/mnt"
  rm -rf --one-file-system "$tmp"
}
trap finish EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ ! -f $tmp/demo.out ]] || sed 's/^/  demo: /' "$tmp/demo.out" >&2
  exit 1
}
wait_for() {
  local limit=$(($1 * scale * 10)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
demo_ended() { ! kill -0 "$demo_pid"; }

mkdir -p "$tmp/mnt"
BUILD_DIR=$build "$demo" "$tmp/mnt" > "$tmp/demo.out" 2>&1 &
demo_pid=$!
wait_for 30 grep -q "the namespace is" "$tmp/demo.out" || fail "the demo printed no namespace"
ns=$(sed -n 's/.*; the namespace is //p' "$tmp/demo.out")
work=$(sed -n 's/^Qor store on .*, data in \(.*\)\/root$/\1/p' "$tmp/demo.out")
[[ -d $work ]] || fail "no temporary directory in the demo's output"
wait_for 30 ls "$ns" >/dev/null || fail "the namespace $ns is not mounted"
children=$(pgrep -P "$demo_pid" | tr '\n' ' ')
[[ $(wc -w <<<"$children") == 3 ]] || fail "not the store, the namespace service and the daemon: $children"

for size in 1 $((1024 * 1024)) $((1024 * 1024 + 1)) $((8 * 1024 * 1024 + 5)); do
  head -c "$size" /dev/urandom > "$tmp/in"
  cp "$tmp/in" "$ns/copied"
  cp "$ns/copied" "$tmp/out"
  cmp "$tmp/in" "$tmp/out" || fail "the file of $size bytes read back differs"
done
# Blocklet objects reached the store.
[[ -n $(find "$work/root" -type f | head -1) ]] || fail "the store holds no object"
mkdir "$ns/dir"
mv "$ns/copied" "$ns/dir/moved"
[[ $(stat -c %s "$ns/dir/moved") == $((8 * 1024 * 1024 + 5)) ]] || fail "ls -l shows another size"
rm "$ns/dir/moved"
rmdir "$ns/dir"
[[ -z $(ls -A "$ns") ]] || fail "the namespace is not empty: $(ls -A "$ns")"

kill -INT "$demo_pid"
wait_for 60 demo_ended || fail "the demo is still running"
status=0
wait "$demo_pid" || status=$?
demo_pid=""
((status == 0)) || fail "the demo exited with $status"
! findmnt --mountpoint "$tmp/mnt" >/dev/null || fail "$tmp/mnt is still mounted"
for p in $children; do
  ! kill -0 "$p" 2>/dev/null || fail "process $p ($(ps -o args= -p "$p")) still runs"
done
children=""
[[ ! -e $work ]] || fail "$work was left behind"
echo "ok: the block-mode demo mounts, serves and stops"
