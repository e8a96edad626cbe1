#!/usr/bin/env bash
# Configures and builds the tree.
#   SANITIZE=1 (or address): AddressSanitizer + UBSan, Debug, in build-asan/
#   SANITIZE=thread:         ThreadSanitizer, Debug, in build-tsan/
#   otherwise:               the fast "CI" build type (-O0, no debug information) in build/;
#                            BUILD_TYPE=Release gives the optimised build for users and benchmarks.
# BUILD_DIR picks the folder; extra arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${SANITIZE:-0}" in
  0|"") dir=${BUILD_DIR:-build}; extra=(-DCMAKE_BUILD_TYPE="${BUILD_TYPE:-CI}") ;;
  thread) dir=${BUILD_DIR:-build-tsan}; extra=(-DKESTRUN_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug) ;;
  *) dir=${BUILD_DIR:-build-asan}; extra=(-DKESTRUN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
esac
if command -v ccache >/dev/null 2>&1; then
  # Bounded cache; the limit is kept in ccache's own configuration.
  ccache --max-size="${KESTRUN_CCACHE_SIZE:-8G}" >/dev/null
fi
cmake -G Ninja -S . -B "$dir" "${extra[@]}" "$@" >/dev/null
cmake --build "$dir"
