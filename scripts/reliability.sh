#!/usr/bin/env bash
# Reliability stages beyond the normal suite (CI runs all of them after it):
#   asan  the runtime's suite with AddressSanitizer, LeakSanitizer and UBSan
#         (preset asan-ubsan-runtime; the plugin is left out)
#   tsan  the runtime's suite with ThreadSanitizer (preset tsan)
#   fuzz  every libFuzzer target for a short run from its seed corpus
#         (preset fuzz; clang)
#   scripts/reliability.sh [asan] [tsan] [fuzz]     default: all three
# Settings: KAVIO_JOBS (2), KAVIO_FUZZ_SECONDS per target (20),
# KAVIO_ASAN_DIR, KAVIO_TSAN_DIR, KAVIO_FUZZ_DIR (the presets' directories).
# A fuzz finding is kept under <fuzz dir>/artifacts and fails the stage.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KAVIO_JOBS:-2}
fuzz_seconds=${KAVIO_FUZZ_SECONDS:-20}
asan_dir=${KAVIO_ASAN_DIR:-build-asan-ubsan-runtime}
tsan_dir=${KAVIO_TSAN_DIR:-build-tsan}
fuzz_dir=${KAVIO_FUZZ_DIR:-build-fuzz}
stages=("$@")
((${#stages[@]} > 0)) || stages=(asan tsan fuzz)

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

say() { printf '\n== reliability: %s\n' "$*"; }

suite() {  # <preset> <dir>
  cmake --preset "$1" -B "$2" >/dev/null
  cmake --build "$2" -j "$jobs"
  ctest --test-dir "$2" -j "$jobs" --output-on-failure --timeout 300
}

# Cases that leak on purpose, or whose child process LeakSanitizer cannot
# follow; they run with the leak check off (every other check stays on).
no_leak_check='TablesWithoutDestroyAreLeftAlone|DefaultRootFollowsALinkedLibrary'

stage_asan() {
  cmake --preset asan-ubsan-runtime -B "$asan_dir" >/dev/null
  cmake --build "$asan_dir" -j "$jobs"
  ctest --test-dir "$asan_dir" -j "$jobs" --output-on-failure --timeout 300 -E "$no_leak_check"
  ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
    ctest --test-dir "$asan_dir" --output-on-failure --timeout 300 -R "$no_leak_check"
}

stage_tsan() {
  # setarch -R: ThreadSanitizer needs the classic address layout on newer kernels.
  TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
    setarch "$(uname -m)" -R bash -c "$(declare -f suite); jobs=$jobs; suite tsan $tsan_dir"
}

stage_fuzz() {
  cmake --preset fuzz -B "$fuzz_dir" >/dev/null
  cmake --build "$fuzz_dir" -j "$jobs" --target kavio_fuzzers
  mkdir -p "$fuzz_dir/artifacts"
  local failed=0 target work log dict execs
  # One target per seed corpus directory.
  for target in $(ls tests/fuzz/corpus); do
    work="$fuzz_dir/work/$target"
    log="$fuzz_dir/work/$target.log"
    rm -rf "$work" && mkdir -p "$work"
    dict=()
    [[ -f tests/fuzz/$target.dict ]] && dict=(-dict="tests/fuzz/$target.dict")
    # The new inputs land in the work directory; the seeds stay untouched.
    if "$fuzz_dir/fuzz/$target" "${dict[@]}" -max_total_time="$fuzz_seconds" -max_len=256 \
         -print_final_stats=1 -artifact_prefix="$fuzz_dir/artifacts/$target-" \
         "$work" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
      execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
      echo "$target: ok, ${execs:-?} executions in ${fuzz_seconds}s"
    else
      failed=1
      echo "$target: FAILED (log: $log)"
      grep -E "ERROR|SUMMARY|Test unit written" "$log" || tail -n 30 "$log"
    fi
  done
  return "$failed"
}

for stage in "${stages[@]}"; do
  case "$stage" in
    asan | tsan | fuzz) ;;
    *) echo "unknown stage: $stage (asan, tsan, fuzz)" >&2; exit 2 ;;
  esac
  say "$stage"
  start=$SECONDS
  "stage_$stage"
  echo "reliability stage $stage took $((SECONDS - start))s"
done
