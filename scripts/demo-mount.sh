#!/usr/bin/env bash
# Demo: starts the local Qor store on a temporary directory and mounts its bucket "demo".
#   scripts/demo-mount.sh [mount-point]        (run as root, after scripts/build.sh)
# BUILD_DIR picks the build folder that holds the daemon and the store (default build, the Release
# build of scripts/build.sh).
# Ctrl-C, or SIGINT, SIGTERM or SIGHUP sent to this script's process, stops the daemon (which
# unmounts), then the store, and removes the temporary directory; the script then exits 0. If the
# daemon ends with an error or the store does not start, the logs of both are kept, the script
# prints where, and it exits with the daemon's status (1 for other failures).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
daemon=$build/fuse/kestrun-fuse
store=$build/testing/qor_store/qor-store-server
for p in "$daemon" "$store"; do
  [[ -x $p ]] || { echo "missing $p: run scripts/build.sh first" >&2; exit 1; }
done
[[ -e /dev/fuse ]] || { echo "/dev/fuse is missing" >&2; exit 1; }
# How long the daemon may take to stop before it is killed.
stop_timeout_s=${DEMO_STOP_TIMEOUT_S:-20}

umask 077
work=$(mktemp -d /tmp/kestrun-demo-XXXXXX)
mnt=${1:-$work/mnt}
store_pid=""
daemon_pid=""
launching=0
stopping=0

# Unmounts if the daemon left its mount behind, stops the store and removes the temporary
# directory; after a failure the logs stay.
cleanup() {
  local rc=$?
  trap '' INT TERM HUP
  [[ -n $daemon_pid ]] && stop_daemon
  if findmnt --mountpoint "$mnt" >/dev/null 2>&1; then
    fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" 2>/dev/null || true
  fi
  if [[ -n $store_pid ]]; then
    kill "$store_pid" 2>/dev/null || true
    wait "$store_pid" 2>/dev/null || true
  fi
  if ((rc == 0)); then
    rm -rf --one-file-system "$work"
  else
    rm -rf --one-file-system "$work/root" "$work/credentials" "$work/passwd-qorfs"
    [[ $mnt != "$work/mnt" ]] || rmdir "$mnt" 2>/dev/null || true
    echo "Logs kept: $work/log (daemon), $work/store.out (store)" >&2
  fi
  exit "$rc"
}
# Sends the daemon SIGTERM and waits for it, at most stop_timeout_s seconds, then kills it. The
# daemon gets SIGTERM whatever signal this script got: as a background process of a script it
# starts with SIGINT ignored.
stop_daemon() {
  kill -TERM "$daemon_pid" 2>/dev/null || return 0
  local i
  for ((i = 0; i < stop_timeout_s * 10; i++)); do
    kill -0 "$daemon_pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "The daemon did not stop within ${stop_timeout_s} s; killing it" >&2
  kill -KILL "$daemon_pid" 2>/dev/null || true
}
# A stop request before the daemon is launched ends the script at once; afterwards the main loop
# below stops the daemon.
on_signal() {
  stopping=1
  ((launching)) || exit 0
}
trap cleanup EXIT
trap on_signal INT TERM HUP

mkdir -p "$work/root" "$work/log" "$mnt"
# A throw-away key for the demo store; the store reads it from a file, never the command line.
key=DEMO$RANDOM$RANDOM
secret=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
echo "$key $secret" > "$work/credentials"
echo "demo:$key:$secret" > "$work/passwd-qorfs"

"$store" --root "$work/root" --port 0 --credentials "$work/credentials" --bucket demo \
  > "$work/store.out" 2>&1 &
store_pid=$!
for _ in $(seq 50); do
  grep -q "listening on" "$work/store.out" 2>/dev/null && break
  sleep 0.1
done
endpoint=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/store.out" | head -1 || true)
[[ -n $endpoint ]] || { echo "The store did not start:" >&2; cat "$work/store.out" >&2; exit 1; }

echo "Qor store on $endpoint, data in $work/root"
echo "Mounting bucket demo on $mnt; the bucket is $mnt/demo.$endpoint"
echo "Try, in another shell:  cp /etc/hosts '$mnt/demo.$endpoint/'; ls -l '$mnt/demo.$endpoint'"
echo "Stop with Ctrl-C or kill -INT $$."
launching=1
KESTRUN_QORFS_PASSWD_FILE=$work/passwd-qorfs LOGGER_DIR=$work/log \
  "$daemon" -f "$mnt" -o "bucket=demo,endpoint=$endpoint" &
daemon_pid=$!
# wait returns early when a trapped signal arrives; the daemon is then stopped here.
while ((!stopping)) && kill -0 "$daemon_pid" 2>/dev/null; do
  wait "$daemon_pid" || true
done
((stopping)) && stop_daemon
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
# After a stop request the daemon ends with 0, with 8 (libfuse's status when a signal ended its
# loop; it has unmounted) or, if the signal came before libfuse took it over, by SIGTERM.
if ((stopping)) && ((status == 0 || status == 8 || status == 128 + 15)); then
  exit 0
fi
((status == 0)) || echo "The daemon ended with status $status" >&2
exit "$status"
