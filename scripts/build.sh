#!/usr/bin/env bash
# Configures and builds one configuration of the library, its tools and tests.
#
#   scripts/build.sh BUILD_DIR [extra cmake arguments...]
#
# e.g. scripts/build.sh build                      (oneMKL, Release)
#      KAVRO_TARGETS="kavro_fuzz_create" scripts/build.sh build-fuzz ...   (those targets only)
#      scripts/build.sh build-openblas -DKAVRO_BLAS=openblas
#      scripts/build.sh build-asan -DKAVRO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${KAVRO_VENV:-$repo/.venv}
dir=$1
shift
cmake -S "$repo" -B "$dir" -G Ninja -DKAVRO_WERROR=ON \
  -DKAVRO_MKL_ROOT="$venv" -DKAVRO_PYTHON="$venv/bin/python" "$@" >/dev/null
# KAVRO_TARGETS (names, space-separated) builds only those targets.
# shellcheck disable=SC2086
cmake --build "$dir" ${KAVRO_TARGETS:+--target $KAVRO_TARGETS}
