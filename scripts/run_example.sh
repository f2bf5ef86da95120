#!/usr/bin/env bash
# The main job: install what is missing, build, and run the example host on a
# bundled model.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/setup.sh"
"$repo/scripts/build.sh" "$repo/build" >/dev/null
"$repo/build/examples/kavro_run" "${@:-$repo/examples/models/relu6_chain_int64.tflite}"
