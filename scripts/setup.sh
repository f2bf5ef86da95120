#!/usr/bin/env bash
# Installs everything the build and the tests need, on a fresh machine or an
# already prepared one (each step is skipped when its result is there).
#
#   scripts/setup.sh            system packages + the Python environment
#
# The Python environment lives in $KAVRO_VENV (default: .venv in the
# repository). It carries the reference interpreter, numpy, and oneMKL.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${KAVRO_VENV:-$repo/.venv}

apt_packages=(g++ cmake ninja-build libgtest-dev flatbuffers-compiler libflatbuffers-dev libopenblas-dev python3-venv clang libclang-rt-14-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# A Python 3 with venv: the image's own python3 when it has one.
python=${PYTHON:-python3}
stamp="$venv/.kavro-requirements"
if [ ! -x "$venv/bin/python" ]; then
  echo "setup: creating $venv"
  "$python" -m venv "$venv"
fi
if ! cmp -s "$repo/scripts/requirements.txt" "$stamp"; then
  echo "setup: installing Python packages into $venv"
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
  "$venv/bin/python" -m pip install -q -r "$repo/scripts/requirements.txt"
  cp "$repo/scripts/requirements.txt" "$stamp"
fi
echo "setup: ready ($venv)"
