#!/usr/bin/env bash
# Installs the Python package kavio, with the libraries of a build, into a
# virtual environment of the build directory:
#   scripts/python_env.sh [BUILD_DIR]      (default: build)
# makes BUILD_DIR/python-venv (Debian's python3, with the system's packages
# visible: numpy, pytest) and installs python/ into it with pip, offline and
# without build isolation, together with libkavio and the llama_cpp plugin as
# `cmake --install` lays them out (the component "runtime", staged in
# BUILD_DIR/python-stage; build the targets kavio and kavio_plugin first). Then
#   BUILD_DIR/python-venv/bin/python -c 'import kavio; print(kavio.plugins())'
# works without any environment variable. Run it again after a rebuild.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath -m "${1:-build}")
venv="$build/python-venv"
stage="$build/python-stage"
python=/usr/bin/python3  # Debian's: the one that sees python3-numpy and python3-pytest

if [[ ! -f "$build/lib/llama_cpp/libkavio_plugin.so" ]]; then
  echo "python_env: $build has no libkavio and plugin (build the targets kavio_plugin first)" >&2
  exit 1
fi
if [[ ! -x "$venv/bin/python" ]]; then
  "$python" -m venv --system-site-packages "$venv"
fi
rm -rf "$stage"
cmake --install "$build" --component runtime --prefix "$stage" --strip >/dev/null

# pip builds in the source directory; a copy keeps the worktree clean.
source_copy=$(mktemp -d)
trap 'rm -rf "$source_copy"' EXIT
cp -r python/. "$source_copy"
rm -rf "$source_copy/build" "$source_copy"/*.egg-info
KAVIO_LIBRARY_DIR="$stage/lib" "$venv/bin/python" -m pip install --quiet --no-build-isolation \
  --no-index --disable-pip-version-check "$source_copy"
