#!/usr/bin/env bash
# Sets the machine up, builds kavio and runs the whole test suite.
#   scripts/test.sh            build in ./build and run every test
#   KAVIO_TSAN=1 scripts/test.sh   also build the runtime's suite in ./build-tsan
#                              with ThreadSanitizer and run it there (CI does this)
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

run_suite build -DKAVIO_BUILD_PLUGIN=ON -DKAVIO_BUILD_TESTS=ON
if [[ "${KAVIO_TSAN:-${CI:-}}" == 1 || "${KAVIO_TSAN:-${CI:-}}" == true ]]; then
  # setarch -R: ThreadSanitizer needs the classic address layout on newer kernels.
  TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
    setarch "$(uname -m)" -R bash -c "$(declare -f run_suite); jobs=$jobs; \
      run_suite build-tsan -DKAVIO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DKAVIO_BUILD_PLUGIN=OFF"
fi
echo "all tests passed"
