#!/usr/bin/env bash
# The main job: install what is missing, build, and run the example host on a
# bundled model.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/setup.sh"
"$repo/scripts/build.sh" "$repo/build" >/dev/null
if [ $# -eq 0 ]; then
  # The bundled int8 digits classifier on one of its test images (a 3).
  set -- "$repo/examples/models/digits_int8.tflite" "$repo/examples/inputs/digit_3_0.npy"
fi
"$repo/build/examples/kavro_run" "$@"
