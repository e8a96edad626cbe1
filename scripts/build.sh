#!/usr/bin/env bash
# Configures and builds the tree.
#   default:                 the optimised Release build of the daemon, the tools, the local store
#                            and the libraries, without the test programs, in build/
#   BUILD_TYPE=CI:           the fast "CI" build type (-O0, no debug information) with the tests,
#                            in build-ci/ (what scripts/test.sh runs); any other BUILD_TYPE builds
#                            the tests too, in build-<type>/
#   SANITIZE=1 (or address): AddressSanitizer + UBSan, Debug, in build-asan/
#   SANITIZE=thread:         ThreadSanitizer, Debug, in build-tsan/
# BUILD_DIR picks the folder; extra arguments go to cmake's configure step (-DKESTRUN_TESTS=ON adds
# the tests to a Release build).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${SANITIZE:-0}" in
  0|"")
    type=${BUILD_TYPE:-Release}
    if [[ $type == Release ]]; then
      dir=${BUILD_DIR:-build}
      extra=(-DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=OFF)
    else
      dir=${BUILD_DIR:-build-${type,,}}
      extra=(-DCMAKE_BUILD_TYPE="$type" -DKESTRUN_TESTS=ON)
    fi
    ;;
  thread) dir=${BUILD_DIR:-build-tsan}; extra=(-DKESTRUN_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug) ;;
  *) dir=${BUILD_DIR:-build-asan}; extra=(-DKESTRUN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
esac
if command -v ccache >/dev/null 2>&1; then
  # Bounded cache; the limit is kept in ccache's own configuration.
  ccache --max-size="${KESTRUN_CCACHE_SIZE:-8G}" >/dev/null
fi
cmake -G Ninja -S . -B "$dir" "${extra[@]}" "$@" >/dev/null
cmake --build "$dir"
