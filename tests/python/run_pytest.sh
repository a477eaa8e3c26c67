#!/usr/bin/env bash
# Runs the Python package's tests against a build whose package is installed
# (scripts/python_env.sh BUILD_DIR):
#   tests/python/run_pytest.sh BUILD_DIR [pytest arguments, e.g. a test module]
# with that build's interpreter, libkavio taken from the build tree
# (KAVIO_LIBRARY) and the build's fixtures; without arguments, all of
# python/tests. A run that collects no test fails (pytest's exit code 5 is
# not a pass).
set -euo pipefail
source_dir=$(realpath "$(dirname "$0")/../..")
build=$(realpath -m "$1")
shift

if [[ ! -x "$build/python-venv/bin/python" ]]; then
  echo "run_pytest: no $build/python-venv: run scripts/python_env.sh $build first" >&2
  exit 1
fi
export KAVIO_LIBRARY="$build/lib/libkavio.so"
export KAVIO_BUILD_DIR="$build"
export KAVIO_FIXTURE_DIR="${KAVIO_FIXTURE_DIR:-$build/fixtures}"
export PYTHONDONTWRITEBYTECODE=1  # nothing written into the source tree
# The attention path is the plugin's choice, tested in its own suite; timing
# both paths at the first create of every process the tests start would cost
# seconds each on a busy machine.
export KAVIO_FLASH_ATTENTION=off
(($# > 0)) || set -- "$source_dir/python/tests"
arguments=()
for argument in "$@"; do  # paths stay valid after the cd below
  if [[ -e "$argument" ]]; then argument=$(realpath "$argument"); fi
  arguments+=("$argument")
done
cd "$build"  # not the source tree: `import kavio` must find the installed package
status=0
"$build/python-venv/bin/python" -P -m pytest -p no:cacheprovider -q "${arguments[@]}" || status=$?
if ((status == 5)); then
  echo "run_pytest: pytest collected no tests" >&2
  exit 1
fi
exit "$status"
