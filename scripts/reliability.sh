#!/usr/bin/env bash
# Reliability stages beyond the normal suite (CI runs all of them after it):
#   asan  the whole suite, plugin included, with our code under
#         AddressSanitizer, LeakSanitizer and UBSan (preset asan-ubsan;
#         llama.cpp is not instrumented); the install test is left out, as
#         it builds a plain client against the instrumented library
#   tsan  the runtime's suite with ThreadSanitizer (preset tsan)
#   tsan_plugin   the llama.cpp plugin's end-to-end tests and the HTTP
#         server's tests with our code under ThreadSanitizer (preset
#         tsan-plugin; llama.cpp not instrumented)
#   fuzz  every libFuzzer target for a short run from its seed corpus
#         (preset fuzz; clang)
#   fuzz_plugin   the llama.cpp plugin's fuzz targets (tests/fuzz_plugin:
#         model, projector and KV-cache state files through the C interface,
#         and the plugin's model and projector pre-checks against raw
#         llama.cpp and libmtmd on fixtures with edited metadata) for a short
#         run each, seeded with the normal build's fixtures
#   leaks_plugin  init/deinit cycles with the llama.cpp plugin making and
#         using every kind of model, under LeakSanitizer, plus a check of
#         the resident set across cycles
#   scripts/reliability.sh [asan] [tsan] [tsan_plugin] [fuzz] [fuzz_plugin] [leaks_plugin]
#         default: all of them
# The two plugin stages build clang programs (tests/fuzz_plugin, in
# KAVIO_FUZZ_PLUGIN_DIR) that link the gcc-built libkavio of the normal build
# in KAVIO_BUILD_DIR (default build; configured with the plugin when missing),
# which loads the plugin from next to itself.
# Settings: KAVIO_JOBS (2), KAVIO_FUZZ_SECONDS per target (20, also for the
# plugin targets), KAVIO_LEAK_CYCLES (4), KAVIO_ASAN_DIR, KAVIO_TSAN_DIR,
# KAVIO_TSAN_PLUGIN_DIR, KAVIO_FUZZ_DIR (the presets' directories), KAVIO_BUILD_DIR,
# KAVIO_FUZZ_PLUGIN_DIR (build-fuzz-plugin).
# A fuzz finding is kept under <fuzz dir>/artifacts and fails the stage.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${KAVIO_JOBS:-2}
fuzz_seconds=${KAVIO_FUZZ_SECONDS:-20}
asan_dir=${KAVIO_ASAN_DIR:-build-asan-ubsan}
tsan_dir=${KAVIO_TSAN_DIR:-build-tsan}
tsan_plugin_dir=${KAVIO_TSAN_PLUGIN_DIR:-build-tsan-plugin}
fuzz_dir=${KAVIO_FUZZ_DIR:-build-fuzz}
# Absolute: the plugin programs run in their work directories.
normal_dir=$(realpath -m "${KAVIO_BUILD_DIR:-build}")
fuzz_plugin_dir=$(realpath -m "${KAVIO_FUZZ_PLUGIN_DIR:-build-fuzz-plugin}")
leak_cycles=${KAVIO_LEAK_CYCLES:-4}
stages=("$@")
((${#stages[@]} > 0)) || stages=(asan tsan tsan_plugin fuzz fuzz_plugin leaks_plugin)

# allocator_may_return_null: an allocation over a resource limit fails as it
# does with the C library's allocator, so the tests that cap a child's address
# space see llama.cpp handle the failure instead of ASan ending the process.
# intercept_tls_get_addr=0: the leak check at exit does not walk the threads'
# dynamic TLS blocks (those of libraries loaded at run time, as the plugin and
# its libraries are, and unloaded again); the check crashed now and then right
# after the main thread's TLS ("Tracer caught signal 11"), after a test had
# passed. Memory held only by dynamic TLS would then be reported as a leak,
# never hidden.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1:allocator_may_return_null=1:intercept_tls_get_addr=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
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
  cmake --preset asan-ubsan -B "$asan_dir" >/dev/null
  cmake --build "$asan_dir" -j "$jobs"
  ctest --test-dir "$asan_dir" -j "$jobs" --output-on-failure --timeout 300 -E "$no_leak_check|^install_prefix$"
  ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
    ctest --test-dir "$asan_dir" --output-on-failure --timeout 300 -R "$no_leak_check"
}

stage_tsan() {
  # setarch -R: ThreadSanitizer needs the classic address layout on newer kernels.
  TSAN_OPTIONS="halt_on_error=1 allocator_may_return_null=1 ${TSAN_OPTIONS:-}" \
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

stage_tsan_plugin() {
  # The plugin's end-to-end tests (concurrent calls on one handle and on
  # several, every model kind) and the HTTP server's tests (concurrent
  # clients, streams, a client that hangs up, shutdown) with our code under
  # ThreadSanitizer; llama.cpp and cpp-httplib are not instrumented
  # (tests/sanitizers/tsan-llama.supp says what that costs). One process
  # per run, so the run stays short.
  # The tests that bound a forked child (memory limits, hostile templates)
  # start threads in it, which ThreadSanitizer refuses after a fork of a
  # process with threads unless die_after_fork=0; those children are checked
  # for their outcome, not for races. ThreadSanitizer still mistakes a thread
  # the child starts for one of the parent's (glibc gives it the stack of a
  # parent thread that is gone in the child) when the parent has worker
  # threads at the fork, so the memory-limit tests run first, in a process
  # of their own. The call-safety cases (destroy during calls, calls from
  # callbacks, log hooks under locks) run inference in forked children of a
  # parent that never does, in a program of their own; ThreadSanitizer
  # checks each child, and a report ends it with a failure.
  cmake --preset tsan-plugin -B "$tsan_plugin_dir" >/dev/null
  cmake --build "$tsan_plugin_dir" -j "$jobs" --target llama_plugin_e2e_test call_safety_test serve_test \
    kavio_fixtures
  local failed=0 n=0 run program filter log
  local fork_first='OutOfMemory.*:MemoryLimits.*'
  # The template bounds' table runs one rendering at a time in a child, and
  # under ThreadSanitizer a self-calling macro spends the CPU bound before it
  # reaches the stack bound: its rows are checked by the normal and ASan
  # suites, and the shipped templates' renderings run here.
  local left_out='JinjaChatTemplate.RefusesTemplatesPastTheBounds'
  for run in "tests/llama_plugin/llama_plugin_e2e_test $fork_first" \
             "tests/llama_plugin/llama_plugin_e2e_test -$fork_first:$left_out" \
             "tests/llama_plugin/call_safety_test *" \
             "tests/serve/serve_test *"; do
    read -r program filter <<<"$run"
    log="$tsan_plugin_dir/$(basename "$program")-$((++n)).log"
    if TSAN_OPTIONS="halt_on_error=1 allocator_may_return_null=1 die_after_fork=0 suppressions=$PWD/tests/sanitizers/tsan-llama.supp ${TSAN_OPTIONS:-}" \
         setarch "$(uname -m)" -R "$tsan_plugin_dir/$program" --gtest_filter="$filter" >"$log" 2>&1; then
      grep -a -E '^\[  PASSED  \]' "$log"
    else
      echo "$(basename "$program") --gtest_filter=$filter under ThreadSanitizer: FAILED (log: $log)"
      grep -a -E -A30 'WARNING: ThreadSanitizer|^\[  FAILED  \]|ThreadSanitizer: ' "$log" | head -n 80
      failed=1
    fi
  done
  return "$failed"
}

# The normal build's runtime, plugin and fixtures, and the clang programs
# linked against them.
plugin_programs() {
  [[ -f "$normal_dir/CMakeCache.txt" ]] ||
    cmake -S . -B "$normal_dir" -G Ninja -DKAVIO_BUILD_PLUGIN=ON -DKAVIO_BUILD_TESTS=ON >/dev/null
  cmake --build "$normal_dir" -j "$jobs" --target kavio kavio_plugin kavio_fixtures
  cmake -S tests/fuzz_plugin -B "$fuzz_plugin_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DKAVIO_BUILD_DIR="$normal_dir" >/dev/null
  cmake --build "$fuzz_plugin_dir" -j "$jobs" "$@"
}

# Seed corpus of a plugin fuzz target, made from the fixtures at run time.
plugin_seeds() {  # <target> <seed dir>
  local fixtures="$normal_dir/fixtures" name
  case "$1" in
    fuzz_gguf_llm) name=(oracle random recurrent encdec) ;;
    fuzz_gguf_embedding) name=(bert_mean bert_nopool bert_cls2 reranker llama_embed) ;;
    fuzz_gguf_vlm) name=(mmproj_vision mmproj_audio mmproj_both mmproj_none) ;;
    fuzz_model_check) name=(oracle random recurrent encdec llama_embed bert_mean reranker) ;;
    fuzz_projector_check)  # a recipe's first byte picks the vision, audio or combined fixture
      printf '\x00' >"$2/vision"; printf '\x01' >"$2/audio"; printf '\x02' >"$2/both"
      return ;;
    fuzz_kv_state)  # a state file of the oracle model after a short generation
      (cd "$2" && KAVIO_FUZZ_KV_SEED="$PWD/oracle.session" "$fuzz_plugin_dir/fuzz_kv_state")
      return ;;
  esac
  for n in "${name[@]}"; do cp "$fixtures/$n.gguf" "$2/"; done
}

stage_fuzz_plugin() {
  local targets=(fuzz_gguf_llm fuzz_gguf_embedding fuzz_gguf_vlm fuzz_kv_state fuzz_model_check fuzz_projector_check)
  plugin_programs --target "${targets[@]}"
  mkdir -p "$fuzz_plugin_dir/artifacts"
  local failed=0 target work seeds log execs
  for target in "${targets[@]}"; do
    work="$fuzz_plugin_dir/work/$target"
    seeds="$fuzz_plugin_dir/seeds/$target"
    log="$fuzz_plugin_dir/work/$target.log"
    # The targets write their scratch files into the work directory; the new
    # inputs land in its corpus directory, the seeds stay untouched.
    rm -rf "$work" "$seeds" && mkdir -p "$work/corpus" "$seeds"
    plugin_seeds "$target" "$seeds"
    # Inputs as large as the largest fixture; mutations keep their length.
    # A huge allocation asked for by a file must fail as it does in a
    # normal process (bad_alloc), not stop the run.
    if (cd "$work" && ASAN_OPTIONS="$ASAN_OPTIONS:allocator_may_return_null=1" \
          "$fuzz_plugin_dir/$target" -max_total_time="$fuzz_seconds" \
          -max_len=5000000 -len_control=0 -timeout=60 -print_final_stats=1 \
          -artifact_prefix="$fuzz_plugin_dir/artifacts/$target-" \
          corpus "$seeds") >"$log" 2>&1; then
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

stage_leaks_plugin() {
  plugin_programs --target leak_cycles
  (cd "$fuzz_plugin_dir" && ./leak_cycles "$leak_cycles")
}

for stage in "${stages[@]}"; do
  case "$stage" in
    asan | tsan | tsan_plugin | fuzz | fuzz_plugin | leaks_plugin) ;;
    *) echo "unknown stage: $stage (asan, tsan, tsan_plugin, fuzz, fuzz_plugin, leaks_plugin)" >&2; exit 2 ;;
  esac
  say "$stage"
  start=$SECONDS
  "stage_$stage"
  echo "reliability stage $stage took $((SECONDS - start))s"
done
