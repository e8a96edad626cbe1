#!/usr/bin/env bash
# A pool of moto_server processes shared by the S3 tests of one ctest run, so that each test does
# not pay for starting its own server (about 1.5 s of CPU). CTest hands each S3 test one server
# of the pool at a time (resource "moto"); the test empties it before use.
#   moto_pool.sh start DIR COUNT   start COUNT servers; server I listens on the port in DIR/moto-I.port
#   moto_pool.sh stop DIR          stop them
# Without moto_server the pool stays empty and the tests start their own server or skip.
set -uo pipefail
cmd=$1 dir=$2
here=$(cd "$(dirname "$0")" && pwd)

stop_all() {
  local pidfile pid
  for pidfile in "$dir"/moto-*.pid; do
    [ -e "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    # Only a moto_server of this pool: the number may have been reused since.
    if [ -n "$pid" ] && grep -qE "moto_s3_server|moto_server" "/proc/$pid/cmdline" 2>/dev/null; then
      kill "$pid" 2>/dev/null
    fi
    rm -f "$pidfile"
  done
  rm -f "$dir"/moto-*.port
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts server I on a free port and waits until that server itself reports listening: a port
# another program took in between (or another server of the pool drew) would otherwise pass a mere
# connection check, and two tests would share one server. Such a start is tried again elsewhere.
start_one() {
  local i=$1 attempt port pid deadline
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    # Own session and no inherited output: ctest waits for the output of its tests to close.
    S3_UPLOAD_PART_MIN_SIZE=1024 setsid python3 "$here/moto_s3_server.py" -H 127.0.0.1 -p "$port" \
      </dev/null >"$dir/moto-$i.log" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/moto-$i.pid"
    deadline=$((SECONDS + 120))
    while kill -0 "$pid" 2>/dev/null && ((SECONDS <= deadline)); do
      if grep -q "Running on http://127.0.0.1:$port" "$dir/moto-$i.log"; then
        echo "$port" >"$dir/moto-$i.port"
        return 0
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null
  done
  echo "moto pool: server $i did not start; its last log:"
  cat "$dir/moto-$i.log"
  rm -f "$dir/moto-$i.pid"
}

case $cmd in
  start)
    count=$3
    mkdir -p "$dir"
    stop_all
    if ! command -v moto_server >/dev/null 2>&1; then
      echo "moto pool: moto_server not found; the S3 tests start their own or skip"
      exit 0
    fi
    for ((i = 0; i < count; i++)); do
      start_one "$i" &
    done
    wait
    echo "moto pool: $(ls "$dir"/moto-*.port 2>/dev/null | wc -l) of $count servers ready"
    ;;
  stop)
    stop_all
    ;;
  *)
    echo "usage: moto_pool.sh start DIR COUNT | stop DIR" >&2
    exit 2
    ;;
esac
