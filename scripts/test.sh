#!/usr/bin/env bash
# Sets the machine up, builds kavio and runs the whole test suite.
#   scripts/test.sh            build in ./build and run every test
#   KAVIO_TSAN=1 scripts/test.sh   also build the runtime's suite in ./build-tsan
#                              with ThreadSanitizer and run it there
#   CI=true scripts/test.sh    then the reliability stages of scripts/reliability.sh
#                              (ASan/UBSan, TSan, short fuzz runs, and the
#                              llama.cpp plugin's fuzz runs and leak cycles
#                              against ./build)
# The first run fetches the pinned llama.cpp into ~/.cache/kavio and builds it
# (a few minutes); later runs reuse it and ccache.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=${KAVIO_JOBS:-2}

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

is_set() { [[ "${1:-}" == 1 || "${1:-}" == true ]]; }

run_suite build -DKAVIO_BUILD_PLUGIN=ON -DKAVIO_BUILD_TESTS=ON
# After the normal suite: in CI every reliability stage (ASan/UBSan, TSan,
# short fuzz runs, the plugin's fuzz runs and leak cycles on ./build; see
# scripts/reliability.sh), with KAVIO_TSAN=1 only TSan.
if is_set "${CI:-}"; then
  KAVIO_JOBS=$jobs KAVIO_BUILD_DIR=build scripts/reliability.sh asan tsan tsan_plugin fuzz fuzz_plugin leaks_plugin
elif is_set "${KAVIO_TSAN:-}"; then
  KAVIO_JOBS=$jobs scripts/reliability.sh tsan
fi
echo "all tests passed"
