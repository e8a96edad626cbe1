#!/usr/bin/env bash
# Runs each qor-cli command against a local Qor store started on a free port.
#   qor_cli_smoke.sh QOR_CLI QOR_STORE_SERVER
set -euo pipefail
cli=$1
server=$2
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

umask 077
echo "SMOKEKEY smokesecret" > "$work/credentials"
"$server" --root "$work/root" --port 0 --credentials "$work/credentials" --bucket demo \
  > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/server.out" && break
  sleep 0.05
done
addr=$(sed -n 's/.*listening on \([0-9.]*:[0-9]*\).*/\1/p' "$work/server.out" | head -1)
[[ -n $addr ]] || { echo "server did not start"; cat "$work/server.out"; exit 1; }

q() { "$cli" --endpoint "$addr" --credentials "$work/credentials" "$@"; }
check() {  # check WHAT EXPECTED ACTUAL
  if [[ "$2" != "$3" ]]; then echo "FAIL $1: expected [$2] got [$3]"; exit 1; fi
  echo "ok   $1"
}

printf 'hello world' > "$work/a.txt"
q put demo "dir/a b.txt" "$work/a.txt" > /dev/null
check "get" "hello world" "$(q get demo "dir/a b.txt")"
check "get range" "world" "$(q get demo "dir/a b.txt" --range 6-)"
check "head size" "size 11" "$(q head demo "dir/a b.txt" | head -1)"

head -c 300000 /dev/urandom > "$work/big"
q mpu demo big "$work/big" --part-size 100000 | grep -q "parts 3"
q get demo big "$work/got"
cmp "$work/big" "$work/got"
# Parts in flight together, a last short part, and a piped input read whole.
q mpu demo big7 "$work/big" --part-size 40000 --parallel 3 | grep -q "parts 8"
q get demo big7 "$work/got"
cmp "$work/big" "$work/got"
cat "$work/big" | q mpu demo piped - --part-size 100000 --parallel 2 | grep -q "parts 3"
q get demo piped "$work/got"
cmp "$work/big" "$work/got"
q rm demo big7 piped > /dev/null
echo "ok   mpu"

q cp demo "dir/a b.txt" demo copy.txt > /dev/null
check "cp" "hello world" "$(q get demo copy.txt)"
if q --retries 0 cp demo "dir/a b.txt" demo copy.txt --forbid-overwrite 2>/dev/null; then
  echo "FAIL cp --forbid-overwrite onto an existing key succeeded"; exit 1
fi
echo "ok   cp --forbid-overwrite"

check "ls" "$(printf 'DIR  dir/\nOBJ  big 300000\nOBJ  copy.txt 11')" "$(q ls demo "" --delimiter /)"
check "ls pages" "3" "$(q ls demo --max-keys 1 | wc -l | tr -d ' ')"

q put demo cold "$work/a.txt" --storage-class Archive > /dev/null
q restore demo cold
echo "ok   restore"

q rm demo copy.txt
q rm demo big cold
check "rm" "OBJ  dir/a b.txt 11" "$(q ls demo)"
if q get demo big 2>/dev/null; then echo "FAIL get of a removed key succeeded"; exit 1; fi

# Completed uploads leave none open; an unknown upload cannot be aborted.
id=$(q mpu demo parts "$work/a.txt" --part-size 4 | awk '{print $2}')
[[ -n $id ]]
check "uploads" "" "$(q uploads demo)"
if q --retries 0 abort demo parts "$id" 2>/dev/null; then echo "FAIL abort of a completed upload"; exit 1; fi
if q --retries 0 get demo missing 2>/dev/null; then echo "FAIL get of a missing key"; exit 1; fi
if "$cli" put demo x "$work/a.txt" 2>/dev/null; then echo "FAIL ran without --endpoint"; exit 1; fi
echo "all qor-cli checks passed"
