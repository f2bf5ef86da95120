#!/usr/bin/env bash
# Installs what the Windows cross build and its tests need: the mingw-w64
# toolchain, Wine, and oneMKL + the Intel OpenMP runtime for Windows from the
# Python package index (win_amd64 wheels, unpacked into the cache).
#
#   scripts/setup_windows.sh        prints the oneMKL prefix on its last line
#
# KAVRO_CACHE (default ~/.cache/kavro_tflite) holds the wheels, the unpacked
# prefix and the Wine prefix, so later runs fetch nothing.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${KAVRO_CACHE:-$HOME/.cache/kavro_tflite}
venv=${KAVRO_VENV:-$repo/.venv}
mkl_version=2026.2.0
prefix=$cache/win-mkl-$mkl_version

apt_packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 unzip libgtest-dev flatbuffers-compiler libflatbuffers-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup_windows: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -f "$prefix/.complete" ]; then
  wheels=$cache/win-wheels
  mkdir -p "$wheels"
  pip=("$venv/bin/python" -m pip)
  [ -x "$venv/bin/python" ] || pip=(python3 -m pip)
  echo "setup_windows: fetching oneMKL $mkl_version for win_amd64" >&2
  "${pip[@]}" download -q --platform win_amd64 --only-binary=:all: --no-deps -d "$wheels" \
    "mkl-static==$mkl_version" "mkl-include==$mkl_version" "intel-openmp==$mkl_version" >&2
  rm -rf "$prefix.tmp"
  mkdir -p "$prefix.tmp"/{include,lib,bin}
  unpack=$(mktemp -d)
  for w in "$wheels"/mkl_static-$mkl_version-*win_amd64.whl "$wheels"/mkl_include-$mkl_version-*win_amd64.whl \
           "$wheels"/intel_openmp-$mkl_version-*win_amd64.whl; do
    unzip -q -o "$w" '*/Library/*' -d "$unpack"
  done
  for f in mkl_intel_lp64.lib mkl_intel_thread.lib mkl_core.lib; do cp "$unpack"/mkl_static-*/data/Library/lib/$f "$prefix.tmp/lib/"; done
  cp "$unpack"/intel_openmp-*/data/Library/lib/libiomp5md.lib "$prefix.tmp/lib/"
  cp "$unpack"/intel_openmp-*/data/Library/bin/libiomp5md.dll "$prefix.tmp/bin/"
  cp -r "$unpack"/mkl_include-*/data/Library/include/. "$prefix.tmp/include/"
  rm -rf "$unpack" "$prefix"
  mv "$prefix.tmp" "$prefix"
  touch "$prefix/.complete"
fi

# A Wine prefix of our own, initialised once (the first start takes seconds).
export WINEPREFIX=${KAVRO_WINEPREFIX:-$cache/wine}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "setup_windows: initialising the Wine prefix $WINEPREFIX" >&2
  WINEDEBUG=-all "$repo/scripts/wine_run.sh" cmd /c exit >/dev/null 2>&1 || true
fi
echo "$prefix"
