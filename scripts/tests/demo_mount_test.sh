#!/usr/bin/env bash
# scripts/demo-mount.sh as a user runs it: started in the background, a file copied in and out of
# its mount, then stopped by SIGINT (and in a second run SIGTERM) sent to the script's own process.
# Afterwards no mount, daemon, store or temporary directory may remain. A daemon that ends with an
# error leaves its logs, and the script says where.
#   scripts/tests/demo_mount_test.sh BUILD_DIR      (exit 77: skipped, needs root and /dev/fuse)
set -euo pipefail
[[ $(id -u) == 0 && -e /dev/fuse ]] || { echo "skipped: needs root and /dev/fuse"; exit 77; }
build=$(cd "$1" && pwd)
demo=$(cd "$(dirname "$0")/.." && pwd)/demo-mount.sh
scale=${KESTRUN_TEST_TIME_SCALE:-1}
# A user's interactive shell runs background jobs with job control, which leaves them SIGINT; a
# script without it would start the demo with SIGINT ignored.
set -m

tmp=$(mktemp -d /tmp/kestrun-demo-test-XXXXXX)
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

# Waits up to $1 seconds (times the time scale) for the command that follows to succeed.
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

# One run: mount, copy in and out, stop with the signal, then check that nothing remains.
run_with_signal() {
  local sig=$1
  mkdir -p "$tmp/mnt"
  BUILD_DIR=$build "$demo" "$tmp/mnt" > "$tmp/demo.out" 2>&1 &
  demo_pid=$!
  wait_for 30 grep -q "the bucket is" "$tmp/demo.out" || fail "$sig: the demo printed no bucket"
  local bucket work
  bucket=$(sed -n 's/.*; the bucket is //p' "$tmp/demo.out")
  work=$(sed -n 's/^Qor store on .*, data in \(.*\)\/root$/\1/p' "$tmp/demo.out")
  [[ -d $work ]] || fail "$sig: no temporary directory in the demo's output"
  wait_for 30 ls "$bucket" >/dev/null || fail "$sig: the bucket $bucket is not mounted"
  children=$(pgrep -P "$demo_pid" | tr '\n' ' ')
  [[ $(wc -w <<<"$children") == 2 ]] || fail "$sig: not the store and the daemon: $children"

  head -c $((3 * 1024 * 1024 + 17)) /dev/urandom > "$tmp/in"
  cp "$tmp/in" "$bucket/copied"
  cp "$bucket/copied" "$tmp/out"
  cmp "$tmp/in" "$tmp/out" || fail "$sig: the file read back differs"

  kill -"$sig" "$demo_pid"
  wait_for 60 demo_ended || fail "$sig: the demo is still running"
  local status=0
  wait "$demo_pid" || status=$?
  demo_pid=""
  ((status == 0)) || fail "$sig: the demo exited with $status"
  ! findmnt --mountpoint "$tmp/mnt" >/dev/null || fail "$sig: $tmp/mnt is still mounted"
  for p in $children; do
    ! kill -0 "$p" 2>/dev/null || fail "$sig: process $p ($(ps -o args= -p "$p")) still runs"
  done
  children=""
  [[ ! -e $work ]] || fail "$sig: $work was left behind"
  [[ -z $(ls -A "$tmp/mnt") ]] || fail "$sig: the mount point is not empty"
  echo "ok: stopped by SIG$sig"
}

run_with_signal INT
run_with_signal TERM

# A daemon that fails: a stand-in beside the real store writes a log line and ends with status 3.
fake=$tmp/fake-build
mkdir -p "$fake/fuse" "$fake/testing/qor_store"
ln -s "$build/testing/qor_store/qor-store-server" "$fake/testing/qor_store/qor-store-server"
cat > "$fake/fuse/kestrun-fuse" <<'EOF'
#!/usr/bin/env bash
pgrep -P "$PPID" > "$DEMO_TEST_SIBLINGS"
echo "mount failed on purpose" > "$LOGGER_DIR/kestrun-fuse.log"
exit 3
EOF
chmod +x "$fake/fuse/kestrun-fuse"
status=0
DEMO_TEST_SIBLINGS=$tmp/siblings BUILD_DIR=$fake timeout $((60 * scale)) "$demo" "$tmp/mnt" \
  > "$tmp/demo.out" 2>&1 || status=$?
((status == 3)) || fail "failing daemon: the demo exited with $status, not the daemon's 3"
logs=$(sed -n 's/^Logs kept: \(.*\) (daemon), .*/\1/p' "$tmp/demo.out")
[[ -n $logs ]] || fail "failing daemon: the demo did not say where the logs are"
grep -q "mount failed on purpose" "$logs/kestrun-fuse.log" || fail "failing daemon: log not kept"
work=$(dirname "$logs")
[[ -f $work/store.out ]] || fail "failing daemon: the store's output was not kept"
for f in root credentials passwd-qorfs; do
  [[ ! -e $work/$f ]] || fail "failing daemon: $work/$f was left behind"
done
for p in $(cat "$tmp/siblings"); do
  ! kill -0 "$p" 2>/dev/null || fail "failing daemon: $p ($(ps -o args= -p "$p")) still runs"
done
rm -rf "$work"
echo "ok: a failing daemon leaves its logs"
