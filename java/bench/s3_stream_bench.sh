#!/bin/bash
# By-hand figures, not a test: the S3 cache-mode writer and reader natives (MB/s for 256 KiB to
# 8 MiB blocks against moto_server and the fake namespace service), each beside the same writer
# and reader driven from C++ in the same process, each figure the best of two alternating passes
# (moto's speed drifts within a run). Uses a built test tree (BUILD_TYPE=CI scripts/build.sh);
# starts a moto_server of its own.
#   java/bench/s3_stream_bench.sh [build-dir] [MiB per file]
set -euo pipefail
build=$(cd "${1:-build-ci}" && pwd)
mib=${2:-64}
java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
cd "$build/java/halvex"
KESTRUN_BINARY_DIR="$build" exec "$java" -Dbench.mib="$mib" -Djava.library.path=. \
  -cp test-classes:halvex.jar HalvexS3Driver s3_bench
