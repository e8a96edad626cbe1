#!/usr/bin/env bash
# Sequential read throughput of the object-store blocklet reader against the local Qor store,
# beside curl's single-stream GET of the same object in the same run (not part of CI).
#   modes/qor/bench/read_throughput.sh [build-dir]
# The build directory must be configured with -DKESTRUN_BENCHMARKS=ON (a Release build for figures
# that mean something). SIZE_MB (default 1024) sets the object size; READ_BUFFER, READAHEAD_SIZE,
# READAHEAD_COUNT, DOWNLOAD_THREADS, DOWNLOAD_QUEUE and PASSES are passed to the reader.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build-bench}
THEN_RUN="$build/modes/qor/modes_qor_sequential_read_bench" \
  testing/qor_store/throughput_check.sh "$build"
