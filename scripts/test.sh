#!/usr/bin/env bash
# Builds and runs every test: in build-ci/ with the fast "CI" build type; SANITIZE=1 under ASan and
# UBSan in build-asan/, SANITIZE=thread under TSan in build-tsan/ (see scripts/build.sh).
# BUILD_TYPE and BUILD_DIR pick another build type or folder (BUILD_TYPE=Release: build-release/).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${SANITIZE:-0}" in
  0|"") export BUILD_TYPE=${BUILD_TYPE:-CI}; dir=${BUILD_DIR:-build-${BUILD_TYPE,,}} ;;
  thread) dir=${BUILD_DIR:-build-tsan} ;;
  *) dir=${BUILD_DIR:-build-asan} ;;
esac
BUILD_DIR=$dir scripts/build.sh -DKESTRUN_TESTS=ON
# pyenv's shims start every Python program through pyenv itself, about 0.6 s each, and the tests
# start many small servers (moto, WebHDFS): put the real interpreter of moto_server first.
if command -v moto_server >/dev/null 2>&1 && [[ $(command -v moto_server) == */shims/* ]]; then
  for pyenv in pyenv "$HOME/.pyenv/bin/pyenv" "$HOME/.pyenv/libexec/pyenv"; do
    if real=$("$pyenv" which moto_server 2>/dev/null); then
      export PATH="$(dirname "$real"):$PATH"
      break
    fi
  done
fi
case "${SANITIZE:-0}" in
  0|"")
    # Timing tests stretch their delays and time-outs by this factor (see common/tests/time_scale.h).
    export KESTRUN_TEST_TIME_SCALE=${KESTRUN_TEST_TIME_SCALE:-2}
    # Most tests spend their time waiting on peers and timers, so two run per core.
    jobs=${KESTRUN_TEST_JOBS:-$(($(nproc) * 2))}
    ;;
  thread)
    jobs=${KESTRUN_TEST_JOBS:-$(nproc)}
    # Some tests allocate past the allocator's limit on purpose and expect a failed allocation.
    # The system RocksDB is not instrumented (see scripts/tsan-suppressions.txt).
    export KESTRUN_TEST_TIME_SCALE=${KESTRUN_TEST_TIME_SCALE:-5}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1:suppressions=$PWD/scripts/tsan-suppressions.txt}
    ;;
  *)
    jobs=${KESTRUN_TEST_JOBS:-$(nproc)}
    export KESTRUN_TEST_TIME_SCALE=${KESTRUN_TEST_TIME_SCALE:-3}
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ;;
esac
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
