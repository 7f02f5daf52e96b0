#!/usr/bin/env bash
# Installs what building and running the CLI needs (nothing for the tests), builds the library
# and the tools (the "cli" preset) and runs the main job: an inventory of the tags in front of
# the virtual reader module (no hardware needed). Pass a different karvello command line to run
# something else, e.g. `scripts/quickstart.sh info`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build
cmake --preset cli >/dev/null
cmake --build --preset cli -j "$(nproc)"
if (($# == 0)); then set -- inventory; fi
exec build/cli/apps/cli/karvello "$@"
