#!/usr/bin/env bash
# Sets the machine up, builds kavio with its llama.cpp plugin and the test
# models, and generates text from the small oracle model through the C
# interface, streaming it to the terminal.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "${KAVIO_JOBS:-2}" --target generate_demo kavio_plugin kavio_fixtures
exec build/tools/generate_demo build/fixtures/oracle.gguf "${1:-Hello}" "${2:-64}"
