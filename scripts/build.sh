#!/usr/bin/env bash
# Configures and builds the tree. BUILD_DIR picks the folder (default: build, or build-asan with
# SANITIZE=1); extra arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SANITIZE:-0}" = "1" ]; then
  dir=${BUILD_DIR:-build-asan}
  extra=(-DKESTRUN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
else
  dir=${BUILD_DIR:-build}
  extra=()
fi
cmake -G Ninja -S . -B "$dir" "${extra[@]}" "$@" >/dev/null
cmake --build "$dir"
