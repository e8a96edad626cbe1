#!/bin/bash
# By-hand figures, not a test: the block-mode writer and reader natives (MB/s for 64 KiB-8 MiB
# blocks against the local store and the fake namespace service), each beside the same writer and
# reader driven from C++ in the same process. Uses a built test tree (BUILD_TYPE=CI
# scripts/build.sh). MIB sets the bytes written and read per block size (default 256).
#   java/bench/vnf_stream_bench.sh [build-dir]
set -euo pipefail
build=${1:-build-ci}
java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
cd "$build/java/halvex"
exec "$java" -Dbench.mib="${MIB:-256}" -Djava.library.path=. -cp test-classes:halvex.jar \
  HalvexVnfDriver vnf_bench
