#!/usr/bin/env bash
# Times .ci/run from a fresh clone pinned to two cores: once cold (empty ccache) and once warm
# (a second fresh clone in another folder, with the cache the cold run filled). Prints both.
#   scripts/ci-time.sh [REV]     (default: HEAD of this repository)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
rev=$(git rev-parse "${1:-HEAD}")
work=$(mktemp -d /tmp/ci-time.XXXXXX)
trap 'rm -rf "$work"' EXIT
export CCACHE_DIR=$work/ccache
cores=${CI_TIME_CORES:-0,1}

run_once() {
  local name=$1 clone=$work/$1
  git clone -q "$repo" "$clone"
  git -C "$clone" checkout -q "$rev"
  [ -d "$repo/../shared" ] && [ ! -e "$work/shared" ] && ln -s "$repo/../shared" "$work/shared"
  local start end
  start=$(date +%s)
  (cd "$clone" && CI=true taskset -c "$cores" bash .ci/run >"$work/$name.log" 2>&1) || {
    echo "$name run failed; last lines of its log:" >&2
    tail -n 30 "$work/$name.log" >&2
    exit 1
  }
  end=$(date +%s)
  echo $((end - start))
}

cold=$(run_once cold)
warm=$(run_once warm)
fmt() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
echo "ci-time: cores $cores, revision $(git rev-parse --short "$rev")"
echo "ci-time: cold (empty ccache): $(fmt "$cold")"
echo "ci-time: warm (filled ccache, fresh clone): $(fmt "$warm")"
for name in cold warm; do
  grep -h "tests passed\|Total Test time" "$work/$name.log" | sed "s/^/ci-time: $name run: /"
done
