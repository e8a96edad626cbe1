#!/usr/bin/env bash
# Demo of a block-mode namespace: starts the local Qor store and this project's fake namespace
# service (a test peer that keeps its namespace in memory only: everything written is gone when
# the demo stops) announcing namespace "ns1" on the store, and mounts it in the foreground.
#   scripts/demo-vnf-mount.sh [mount-point]        (run as root, after scripts/build.sh)
# BUILD_DIR picks the build folder (default build). Ctrl-C, or SIGINT, SIGTERM or SIGHUP sent to
# this script's process, stops the daemon (which unmounts), then the namespace service and the
# store, and removes the temporary directory; the script then exits 0. If the daemon ends with an
# error or a peer does not start, the logs are kept, the script prints where, and it exits with
# the daemon's status (1 for other failures).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
daemon=$build/fuse/kestrun-fuse
store=$build/testing/qor_store/qor-store-server
nss=$build/testing/fake_services/fake-namespace-server
for p in "$daemon" "$store" "$nss"; do
  [[ -x $p ]] || { echo "missing $p: run scripts/build.sh first" >&2; exit 1; }
done
[[ -e /dev/fuse ]] || { echo "/dev/fuse is missing" >&2; exit 1; }
stop_timeout_s=${DEMO_STOP_TIMEOUT_S:-20}

umask 077
work=$(mktemp -d /tmp/kestrun-vnf-demo-XXXXXX)
mnt=${1:-$work/mnt}
store_pid=""
nss_pid=""
daemon_pid=""
launching=0
stopping=0

cleanup() {
  local rc=$?
  trap '' INT TERM HUP
  [[ -n $daemon_pid ]] && stop_daemon
  if findmnt --mountpoint "$mnt" >/dev/null 2>&1; then
    fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" 2>/dev/null || true
  fi
  local p
  for p in $nss_pid $store_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if ((rc == 0)); then
    rm -rf --one-file-system "$work"
  else
    rm -rf --one-file-system "$work/root" "$work/credentials" "$work/staging" "$work/tmp"
    [[ $mnt != "$work/mnt" ]] || rmdir "$mnt" 2>/dev/null || true
    echo "Logs kept: $work/log (daemon), $work/store.out (store), $work/nss.out (namespace service)" >&2
  fi
  exit "$rc"
}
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
on_signal() {
  stopping=1
  ((launching)) || exit 0
}
trap cleanup EXIT
trap on_signal INT TERM HUP

mkdir -p "$work/root" "$work/log" "$work/staging" "$work/tmp" "$mnt"
# A throw-away key for the demo store and the namespace it announces; both read it from a file,
# never from the command line.
key=DEMO$RANDOM$RANDOM
secret=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
echo "$key $secret" > "$work/credentials"

# Prints the "127.0.0.1:port" a peer announced in its output file, waiting up to 5 s.
address_of() {
  local i
  for ((i = 0; i < 50; i++)); do
    grep -q "listening on" "$1" 2>/dev/null && break
    sleep 0.1
  done
  grep -o '127\.0\.0\.1:[0-9]*' "$1" | head -1 || true
}

"$store" --root "$work/root" --port 0 --credentials "$work/credentials" --bucket demo \
  > "$work/store.out" 2>&1 &
store_pid=$!
endpoint=$(address_of "$work/store.out")
[[ -n $endpoint ]] || { echo "The store did not start:" >&2; cat "$work/store.out" >&2; exit 1; }

"$nss" --port 0 --namespace "ns1=qor://demo.$endpoint/vnf" --credentials "$work/credentials" \
  > "$work/nss.out" 2>&1 &
nss_pid=$!
nss_address=$(address_of "$work/nss.out")
[[ -n $nss_address ]] || {
  echo "The namespace service did not start:" >&2; cat "$work/nss.out" >&2; exit 1
}

cat > "$work/kestrun.cfg" <<CFG
[kestrun]
logger.dir = $work/log
metrics.enable = false
[kestrun-client]
client.temp-data-dirs = $work/tmp
client.data-cache.local.data-dirs = $work/staging
CFG

echo "Qor store on $endpoint, data in $work/root"
echo "Namespace service (memory only) on $nss_address"
echo "Mounting namespace ns1 on $mnt; the namespace is $mnt/ns1"
echo "Try, in another shell:  cp /etc/hosts '$mnt/ns1/'; ls -l '$mnt/ns1'"
echo "Stop with Ctrl-C or kill -INT $$."
launching=1
Q9SDK_CONF_DIR=$work CLIENT_NAMESPACE_RPC_ADDRESS=$nss_address LOGGER_DIR=$work/log \
  "$daemon" -f "$mnt" &
daemon_pid=$!
while ((!stopping)) && kill -0 "$daemon_pid" 2>/dev/null; do
  wait "$daemon_pid" || true
done
((stopping)) && stop_daemon
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
if ((stopping)) && ((status == 0 || status == 8 || status == 128 + 15)); then
  exit 0
fi
((status == 0)) || echo "The daemon ended with status $status" >&2
exit "$status"
