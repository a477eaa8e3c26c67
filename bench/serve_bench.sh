#!/usr/bin/env bash
# Compares `kavio serve` with llama.cpp's llama-server built from the same
# pinned tree: aggregate generated tokens/s and median time to first token at
# 1, 2 and 4 concurrent streaming clients, the same model, threads, prompt and
# length, `--parallel`/`-np` equal to the client count; one run each (after
# one untimed request), alternating between the servers. Needs a build configured with
# -DKAVIO_BUILD_LLAMA_SERVER=ON and the targets kavio_cli, serve_bench,
# llama-server and kavio_bench_model:
#   cmake -S . -B build -G Ninja -DKAVIO_BUILD_LLAMA_SERVER=ON
#   cmake --build build -j2 --target kavio_cli kavio_plugin serve_bench llama-server kavio_bench_model
#   bench/serve_bench.sh [build]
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

run_one() {  # <name> <clients> <command...>
  local name=$1 clients=$2
  shift 2
  "$@" >/dev/null 2>"$build/serve_bench_$name.log" &
  local pid=$!
  wait_ready || { echo "$name did not start"; kill "$pid"; exit 1; }
  printf '%-12s ' "$name"
  "$build/bench/serve_bench" --port "$port" --clients "$clients" --max-tokens "$tokens"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  port=$((port + 1))  # a new port each run: the last one may still be held
}

for clients in 1 2 4; do
  run_one kavio "$clients" "$build/bin/kavio" serve -m "$model" --port "$port" --parallel "$clients" \
    --ctx "$ctx" --threads "$threads" --log-level warn
  run_one llama-server "$clients" "$llama_server" -m "$model" --port "$port" -np "$clients" \
    -c $((ctx * clients)) -t "$threads" -tb "$threads" --no-warmup
done
