#!/usr/bin/env python3
"""Speed of the Python package against the C benchmarks, on the same models
and threads: prompt and decode tokens/s of kavio.Llm against the kavio row of
bench/llm_bench, and embedding rows/s of kavio.Embedding against the kavio
column of bench/embedding_bench. Prints a table with the ratios (the target
is at least 0.98 of the C figures).

    build/python-venv/bin/python bench/python_bench.py [--build DIR] [--model FILE]
        [--embedding-model FILE] [--threads N] [--prompt N] [--generate N] [--runs N]
        [--seconds S] [--rows N]...

The models default to the benchmark models (cmake --build build --target
kavio_bench_model kavio_bench_embedding_model llm_bench embedding_bench).
Without the package installed (scripts/python_env.sh) it takes python/ and
the build's libkavio. Run it on a quiet machine: the two sides alternate,
one run each per round (--runs rounds; for embeddings a run per row count),
the figures are medians and each ratio the median of the rounds' ratios.
"""
from __future__ import annotations

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Tuple

REPOSITORY = Path(__file__).resolve().parents[1]


def import_kavio(build: Path):
    try:
        import kavio
    except ImportError:
        sys.path.insert(0, str(REPOSITORY / "python"))
        os.environ.setdefault("KAVIO_LIBRARY", str(build / "lib" / "libkavio.so"))
        import kavio
    return kavio


def c_llm_rates(build: Path, a) -> Tuple[float, float]:
    """Prompt and decode tokens/s of llm_bench's kavio row."""
    out = subprocess.run([str(build / "bench" / "llm_bench"), a.model, "--threads", str(a.threads),
                          "--prompt", str(a.prompt), "--generate", str(a.generate), "--runs", str(a.runs)],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if fields[:1] == ["kavio"]:
            return float(fields[1]), float(fields[2])
    raise SystemExit(f"llm_bench printed no kavio row:\n{out}")


def c_embedding_rate(build: Path, a, count: int) -> float:
    """Rows/s of embedding_bench's kavio column (ids path) for one row count;
    its rows land in a.rows_dir for the Python side to time the very same
    ones."""
    command = [str(build / "bench" / "embedding_bench"), a.embedding_model, "--seconds", str(a.seconds),
               "--save-rows", a.rows_dir, "--ids-only", "--rows", str(count)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[0] == str(count):
            return float(fields[2])
    raise RuntimeError(f"embedding_bench printed no row for {count}:\n{out}")


def synthetic_prompt(llm, count: int, seed: int) -> List[int]:
    """Ordinary token ids (not special: their text survives detokenizing)."""
    rng = random.Random(seed)
    vocab = llm.info.vocab_size
    tokens: List[int] = []
    while len(tokens) < count:
        token = rng.randrange(vocab)
        if llm.detokenize([token]):
            tokens.append(token)
    return tokens


def python_llm_rates(kavio, a) -> Dict[str, Tuple[float, float]]:
    """Medians of the runtime's prompt and decode rates through the package,
    whole results and streams, measured as llm_bench measures them."""
    with kavio.Llm(a.model, n_ctx=2048, n_threads=a.threads, n_threads_batch=a.threads,
                   device="cpu", n_gpu_layers=0) as llm:
        prompt = synthetic_prompt(llm, a.prompt, 1)
        llm.reset()
        llm.generate(prompt, max_tokens=8)  # warm up
        rates: Dict[str, List[Tuple[float, float]]] = {"python": [], "python stream": []}
        for _ in range(a.runs):
            for name in rates:
                llm.reset()
                if name == "python":
                    result = llm.generate(prompt, max_tokens=a.generate)
                else:
                    with llm.generate(prompt, max_tokens=a.generate, stream=True) as stream:
                        for _piece in stream:
                            pass
                        result = stream.result
                rates[name].append((result.prompt_tokens_per_second, result.decode_tokens_per_second))
    return {name: (statistics.median(p for p, _ in values), statistics.median(d for _, d in values))
            for name, values in rates.items()}


def token_rows(rows_dir: str, count: int):
    """The id rows embedding_bench timed for this size (32 to 128 tokens
    each), padded into an id array with its attention mask."""
    import numpy as np
    with open(os.path.join(rows_dir, f"rows-{count}.txt")) as f:
        rows = [[int(t) for t in line.split()] for line in f if line.strip()]
    width = max(len(r) for r in rows)
    ids = np.zeros((len(rows), width), dtype=np.int64)
    mask = np.zeros_like(ids)
    for i, row in enumerate(rows):
        ids[i, :len(row)], mask[i, :len(row)] = row, 1
    return ids, mask


def python_embedding_rate(embedder, a, count: int) -> float:
    """Rows/s of embedder on the rows embedding_bench timed for this count,
    measured as it measures: two halves of a.seconds, each after a warm-up."""
    ids, mask = token_rows(a.rows_dir, count)
    total = 0.0
    for _half in range(2):
        embedder.embed(ids, attention_mask=mask)  # warm-up: the context for this shape
        reps, began = 0, time.perf_counter()
        while True:
            embedder.embed(ids, attention_mask=mask)
            reps += 1
            elapsed = time.perf_counter() - began
            if elapsed >= a.seconds / 2:
                break
        total += count * reps / elapsed
    return total / 2


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=str(REPOSITORY / "build"))
    p.add_argument("--model")
    p.add_argument("--embedding-model")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--prompt", type=int, default=512)
    p.add_argument("--generate", type=int, default=128)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--seconds", type=float, default=4.0)
    p.add_argument("--rows", type=int, action="append")
    a = p.parse_args()
    build = Path(a.build)
    a.model = a.model or str(build / "fixtures" / "bench-250m-q8_0.gguf")
    a.embedding_model = a.embedding_model or str(build / "fixtures" / "bench-bert.gguf")
    a.rows = a.rows or [1, 16, 256]
    kavio = import_kavio(build)
    import logging
    logging.basicConfig(level=logging.ERROR)

    # The two sides alternate, one run each per round (for embeddings, per
    # row count), so that a machine whose speed drifts treats them alike; the
    # figures are medians of rounds, and each ratio the median of the rounds'
    # ratios.
    rounds, a.runs = a.runs, 1
    c_llm: List[Tuple[float, float]] = []
    python_llm: Dict[str, List[Tuple[float, float]]] = {"python": [], "python stream": []}
    c_embedding: Dict[int, List[float]] = {n: [] for n in a.rows}
    python_embedding: Dict[int, List[float]] = {n: [] for n in a.rows}
    # One model object is open at a time, as the C side has one handle: two
    # open objects compute on two threads, whose OpenMP teams together
    # outnumber the cores of a small machine (see the README).
    with tempfile.TemporaryDirectory(prefix="kavio-bench-rows-") as a.rows_dir:
        for _round in range(rounds):
            c_llm.append(c_llm_rates(build, a))
            for name, rates in python_llm_rates(kavio, a).items():
                python_llm[name].append(rates)
            with kavio.Embedding(a.embedding_model, device="cpu") as embedder:
                for n in a.rows:
                    c_embedding[n].append(c_embedding_rate(build, a, n))
                    python_embedding[n].append(python_embedding_rate(embedder, a, n))
    a.runs = rounds

    def paired(c: List[float], py: List[float]) -> Tuple[float, float, float]:
        return statistics.median(c), statistics.median(py), statistics.median(p / q for p, q in zip(py, c))

    rows = []
    for label, index in (("prompt tok/s", 0), ("decode tok/s", 1)):
        for name, suffix in (("python", ""), ("python stream", ", stream")):
            rows.append((label + suffix, *paired([r[index] for r in c_llm], [r[index] for r in python_llm[name]])))
    rows += [(f"embedding rows/s, {n} rows per call", *paired(c_embedding[n], python_embedding[n])) for n in a.rows]

    print(f"model {a.model}, threads {a.threads}, prompt {a.prompt} tokens, {a.generate} generated, "
          f"{a.runs} alternating rounds (medians); embeddings: {a.embedding_model}, {a.seconds} s per size\n")
    print(f"| {'measure':<38} | {'C':>10} | {'Python':>10} | {'ratio':>6} |")
    print(f"|{'-' * 40}|{'-' * 12}|{'-' * 12}|{'-' * 8}|")
    for name, c, py, ratio in rows:
        print(f"| {name:<38} | {c:>10.1f} | {py:>10.1f} | {ratio:>6.3f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
