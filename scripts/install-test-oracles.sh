#!/usr/bin/env bash
# Installs the tests' independent oracles, run with Node.js: epc-tds (GS1 EPC binary encodings)
# and Ajv (JSON Schema), into tests/tags/oracle at the versions its package-lock.json pins.
# Only tests use them; building and running the driver does not. Called by
# `scripts/install-deps.sh --tests`.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "node and npm are missing: install Debian's nodejs and npm (or run this script as root)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

dir=tests/tags/oracle
if npm ls --prefix "$dir" >/dev/null 2>&1; then
  exit 0
fi
npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
