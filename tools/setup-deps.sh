#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those
# that are missing. Silent when nothing is missing.
#
#   tools/setup-deps.sh          build and tests
#   tools/setup-deps.sh bench    also the references and load tools that only
#                                the benchmarks use (`make bench`); never
#                                needed by `make build` or `make test`
set -euo pipefail

packages=(
  cmake ninja-build g++ make git pkg-config
  libgtest-dev libgmock-dev
  zlib1g-dev libbenchmark-dev rapidjson-dev nlohmann-json3-dev
  nodejs npm curl
  chromium
  # The fuzz targets: clang and its libFuzzer runtime (tools/run-fuzzers.sh).
  clang libclang-rt-14-dev
)
case "${1:-}" in
  "") ;;
  bench)
    # simdjson and libdeflate: the fastest parser and encoder of their kind,
    # shown beside ours as the horizon; wrk and nginx: the static-file load
    # and its reference.
    packages+=(libsimdjson-dev libdeflate-dev wrk nginx python3)
    ;;
  *)
    echo "usage: $0 [bench]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# A program that did not come from Debian's packages is just as good.
provided_elsewhere() {
  case "$1" in
    nodejs|npm) command -v node >/dev/null && command -v npm >/dev/null ;;
    python3|wrk) command -v "$1" >/dev/null ;;
    nginx) command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] ;;
    *) return 1 ;;
  esac
}
filtered=()
for p in "${missing[@]}"; do
  provided_elsewhere "$p" || filtered+=("$p")
done
missing=("${filtered[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then sudo=sudo; else
    echo "missing packages: ${missing[*]} (run as root or install them)" >&2
    exit 1
  fi
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >&2
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
