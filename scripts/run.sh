#!/usr/bin/env bash
# Sets the machine up, builds kavio with its llama.cpp plugin, the kavio
# command and the test models, installs the Python package with them into
# build/python-venv (scripts/python_env.sh), and generates text from the small
# oracle model with `kavio generate`, streaming it to the terminal (timings on
# stderr).
#   scripts/run.sh [PROMPT] [MAX_TOKENS]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "${KAVIO_JOBS:-2}" --target kavio_cli kavio_plugin kavio_fixtures
scripts/python_env.sh build
exec build/bin/kavio generate -m build/fixtures/oracle.gguf -p "${1:-Hello}" -n "${2:-64}"
