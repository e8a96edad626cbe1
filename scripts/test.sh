#!/usr/bin/env bash
# Builds and runs every test. SANITIZE=1 builds and runs them under ASan and UBSan in build-asan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
if [ "${SANITIZE:-0}" = "1" ]; then
  dir=${BUILD_DIR:-build-asan}
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
  dir=${BUILD_DIR:-build}
fi
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600
