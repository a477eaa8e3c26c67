#!/usr/bin/env bash
# Runs the Python package's tests against a build:
#   tests/python/run_pytest.sh BUILD_DIR [pytest arguments...]
# Installs the package into BUILD_DIR/python-venv (scripts/python_env.sh),
# then runs python/tests with that interpreter, libkavio taken from the build
# tree (KAVIO_LIBRARY) and the build's fixtures. A run that collects no test
# fails (pytest's exit code 5 is not a pass).
set -euo pipefail
source_dir=$(realpath "$(dirname "$0")/../..")
build=$(realpath -m "$1")
shift

"$source_dir/scripts/python_env.sh" "$build"
export KAVIO_LIBRARY="$build/lib/libkavio.so"
export KAVIO_BUILD_DIR="$build"
export KAVIO_FIXTURE_DIR="${KAVIO_FIXTURE_DIR:-$build/fixtures}"
export PYTHONDONTWRITEBYTECODE=1  # nothing written into the source tree
cd "$build"  # not the source tree: `import kavio` must find the installed package
status=0
"$build/python-venv/bin/python" -P -m pytest -p no:cacheprovider -q "$source_dir/python/tests" "$@" || status=$?
if ((status == 5)); then
  echo "run_pytest: pytest collected no tests" >&2
  exit 1
fi
exit "$status"
