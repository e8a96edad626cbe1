#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the daemon need. Safe to run again.
set -euo pipefail

packages=(
  # toolchain and test tools
  build-essential cmake ninja-build pkg-config git python3 curl clang-format ccache mold lld
  # setsid, which detaches the tests' moto_server pool from ctest; findmnt for the demo mount
  util-linux
  # pgrep and ps, with which the demo mount's test finds the processes the demo started
  procps
  libgtest-dev libgmock-dev libbenchmark-dev
  # profiling of the benchmarks (perf record / perf report)
  linux-perf
  # a real Hadoop IPC client for the tests of rpc/hadoop (the `hdfs` command)
  hdfs-cli
  # libraries
  libfuse3-dev fuse3
  libprotobuf-dev protobuf-compiler
  libflatbuffers-dev flatbuffers-compiler
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev
  librocksdb-dev libsqlite3-dev libsqlitecpp-dev
  libzstd-dev libboost-all-dev libtbb-dev
  libspdlog-dev libfmt-dev libgoogle-glog-dev libgflags-dev
  libcctz-dev librapidxml-dev libmxml-dev rapidjson-dev libjemalloc-dev
  openjdk-17-jdk-headless
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
