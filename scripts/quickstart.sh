#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs the main job: an inventory of the
# tags in front of the virtual reader module (no hardware needed). Pass a different karvello
# command line to run something else, e.g. `scripts/quickstart.sh info`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target karvello
if (($# == 0)); then set -- inventory; fi
exec build/release/tools/cli/karvello "$@"
