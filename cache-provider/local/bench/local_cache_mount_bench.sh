#!/bin/sh
# Reads through the mount with the local block cache, beside raw reads of the cache's container
# files on the same disk (see local_cache_mount_bench.cpp). Root only; on the benchmark build:
#   BUILD_TYPE=Release BUILD_DIR=build-bench scripts/build.sh -DKESTRUN_BENCHMARKS=ON
#   sudo cache-provider/local/bench/local_cache_mount_bench.sh [build-dir] [size-MiB] [work-dir]
set -eu
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$here/build-bench}
size=${2:-1024}
work=${3:-/tmp}
if [ "$(id -u)" != 0 ]; then
    echo "local_cache_mount_bench: needs root (a FUSE mount and page-cache drops)" >&2
    exit 2
fi
prog=$build/cache-provider/local/cache_provider_local_local_cache_mount_bench
if [ ! -x "$prog" ] || [ ! -x "$build/fuse/kestrun-fuse" ]; then
    echo "local_cache_mount_bench: build $build with -DKESTRUN_BENCHMARKS=ON first" >&2
    exit 2
fi
KESTRUN_BINARY_DIR=$build exec "$prog" "$size" "$work"
