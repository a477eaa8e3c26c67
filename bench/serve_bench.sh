#!/usr/bin/env bash
# Compares `kavio serve` with llama.cpp's llama-server built from the same
# pinned tree: aggregate generated tokens/s, median time to first token and
# resident memory at the end of the run, at 1, 2, 4, 8 and 16 concurrent
# streaming clients (KAVIO_BENCH_CLIENTS), the same model, threads, prompt and
# length, `--parallel`/`-np` equal to the client count; KAVIO_BENCH_RUNS runs
# each (3; one untimed request first), alternating between the servers, then
# the medians. Needs a build configured with -DKAVIO_BUILD_LLAMA_SERVER=ON and
# the targets kavio_cli, serve_bench, llama-server and kavio_bench_model:
#   cmake -S . -B build -G Ninja -DKAVIO_BUILD_LLAMA_SERVER=ON
#   cmake --build build -j2 --target kavio_cli kavio_plugin serve_bench llama-server kavio_bench_model
#   bench/serve_bench.sh [build]
# Run it on a machine left to itself: both servers use every core.
set -euo pipefail
build=${1:-build}
model=$build/fixtures/bench-250m-q8_0.gguf
threads=${KAVIO_BENCH_THREADS:-2}
tokens=${KAVIO_BENCH_TOKENS:-64}
ctx=2048
port=18080
llama_server=$(find "$build" -name llama-server -type f -perm -u+x | head -n1)
[[ -x $llama_server ]] || { echo "llama-server not built (see the header of $0)"; exit 1; }

wait_ready() {
  for _ in $(seq 600); do
    curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

run_one() {  # <name> <clients> <command...>: prints "tokens/s ttft_ms rss_mb"
  local name=$1 clients=$2
  shift 2
  "$@" >/dev/null 2>"$build/serve_bench_$name.log" &
  local pid=$!
  wait_ready || { echo "$name did not start" >&2; kill "$pid"; exit 1; }
  local line rss
  line=$("$build/bench/serve_bench" --port "$port" --clients "$clients" --max-tokens "$tokens")
  rss=$(awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$pid/status")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  sed -E 's/.*tokens_per_s=([0-9.]+) median_ttft_ms=([0-9.]+).*/\1 \2/' <<<"$line" | tr -d '\n'
  echo " $rss"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

runs=${KAVIO_BENCH_RUNS:-3}
printf '| clients | kavio tokens/s | llama-server tokens/s | ratio | kavio TTFT ms | llama-server TTFT ms | kavio RSS MB | llama-server RSS MB |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for clients in ${KAVIO_BENCH_CLIENTS:-1 2 4 8 16}; do
  kavio_runs="" server_runs=""
  for _ in $(seq "$runs"); do
    kavio_runs+=$(run_one kavio "$clients" "$build/bin/kavio" serve -m "$model" --port "$port" --parallel "$clients" \
      --ctx "$ctx" --threads "$threads" --log-level warn)$'\n'
    port=$((port + 1))  # a new port for each run: the last one may still be held
    server_runs+=$(run_one llama-server "$clients" "$llama_server" -m "$model" --port "$port" -np "$clients" \
      -c $((ctx * clients)) -t "$threads" -tb "$threads" --no-warmup)$'\n'
    port=$((port + 1))
  done
  col() { grep . <<<"$1" | awk -v c="$2" '{print $c}' | median; }
  kt=$(col "$kavio_runs" 1) st=$(col "$server_runs" 1)
  printf '| %d | %s | %s | %.2f | %s | %s | %s | %s |\n' "$clients" "$kt" "$st" "$(awk -v a="$kt" -v b="$st" 'BEGIN {print a / b}')" \
    "$(col "$kavio_runs" 2)" "$(col "$server_runs" 2)" "$(col "$kavio_runs" 3)" "$(col "$server_runs" 3)"
done
