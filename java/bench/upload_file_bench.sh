#!/bin/bash
# By-hand figures, not a test: HalvexQor.uploadFile of one large file against the local Qor store
# (in the JVM's process), MB/s and peak-RSS growth, beside qor-cli's multipart upload of the same
# file to the same store. Uses a built test tree (BUILD_TYPE=CI scripts/build.sh).
#   java/bench/upload_file_bench.sh [build-dir] [bytes]
set -euo pipefail
build=${1:-build-ci}
size=${2:-1073741824}
java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
cd "$build/java/halvex"
exec "$java" -Djava.library.path=. -cp test-classes:halvex.jar HalvexQorDirectDriver \
    qordirect_bench "$size" "$(cd ../../tools/qor-cli && pwd)/qor-cli"
