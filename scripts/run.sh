#!/usr/bin/env bash
# Sets the machine up, builds kavio and runs the smoke host: it starts the
# runtime, discovers the plugins next to libkavio and lists them with their
# devices.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "${KAVIO_JOBS:-2}" --target kavio_smoke
exec build/tools/kavio_smoke
