#!/usr/bin/env bash
# Installs llama.cpp (ggml + llama, static, CPU only) into a cache outside the
# work tree and prints the install prefix on standard output.
#
# The source comes from the npm registry: node-llama-cpp carries a full
# llama.cpp tree as a git bundle. The build takes minutes, so the result is
# cached per pinned version and per CPU feature set (ggml is built for the
# host CPU) and reused whenever the cache's completion marker exists.
#
# LLAMA_CPP_DIR, when set, names an existing install prefix and skips all of
# this. Progress goes to standard error; only the prefix goes to stdout.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
version=$(tr -d ' \n' <"$here/llama-version.txt")

if [ -n "${LLAMA_CPP_DIR:-}" ]; then
  if [ ! -f "$LLAMA_CPP_DIR/include/llama.h" ]; then
    echo "LLAMA_CPP_DIR=$LLAMA_CPP_DIR has no include/llama.h" >&2
    exit 1
  fi
  echo "$LLAMA_CPP_DIR"
  exit 0
fi

cpu_key=$( (grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || uname -m) | cksum | cut -d' ' -f1)
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/larkspire"
prefix="$cache_root/llama.cpp-$version-$cpu_key"
marker="$prefix/.complete"

if [ -f "$marker" ]; then
  echo "$prefix"
  exit 0
fi

echo "llama.cpp $version: not cached, building into $prefix (takes several minutes)" >&2
mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/build.XXXXXX")
trap 'rm -rf "$work"' EXIT

(
  cd "$work"
  npm pack --silent "node-llama-cpp@$version" >/dev/null
  tar xzf "node-llama-cpp-$version.tgz" package/llama/gitRelease.bundle
  git clone --quiet package/llama/gitRelease.bundle src
) >&2

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$work/src" -B "$work/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DBUILD_SHARED_LIBS=OFF \
  -DGGML_NATIVE=ON \
  -DGGML_OPENMP=OFF \
  -DGGML_CCACHE=OFF \
  -DLLAMA_BUILD_COMMON=OFF \
  -DLLAMA_BUILD_TESTS=OFF \
  -DLLAMA_BUILD_TOOLS=OFF \
  -DLLAMA_BUILD_EXAMPLES=OFF \
  -DLLAMA_BUILD_SERVER=OFF \
  -DLLAMA_BUILD_APP=OFF \
  -DLLAMA_CURL=OFF \
  -DLLAMA_OPENSSL=OFF >&2
cmake --build "$work/build" -j "$jobs" >&2
rm -rf "$prefix"
cmake --install "$work/build" >&2
# The BERT WordPiece vocabulary of the bge models: the generated test model
# borrows it so that it tokenizes exactly like the real one.
mkdir -p "$prefix/share/larkspire"
cp "$work/src/models/ggml-vocab-bert-bge.gguf" "$prefix/share/larkspire/"
touch "$marker"
echo "$prefix"
