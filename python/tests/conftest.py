"""Shared set-up of the package's tests: where the build's fixture models are,
and the loaded models most tests share.

The tests run against a kavio build: KAVIO_LIBRARY names its libkavio and
KAVIO_FIXTURE_DIR its fixture models (tests/python/run_pytest.sh sets both).
"""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Iterator, List

import pytest

import kavio

REPOSITORY = Path(__file__).resolve().parents[2]
FIXTURES = Path(os.environ.get("KAVIO_FIXTURE_DIR", REPOSITORY / "build" / "fixtures"))
BUILD = Path(os.environ.get("KAVIO_BUILD_DIR", REPOSITORY / "build"))

# What the oracle model generates greedily after a prompt ending in "Hello".
HELLO_CONTINUATION = " world, the caf\u00e9 is open. \U0001F600"


def fixture(name: str) -> str:
    path = FIXTURES / name
    assert path.is_file(), f"missing fixture {path} (build the kavio_fixtures target)"
    return str(path)


# The shared models compute on one thread: the machines that run the suite are
# often busy, and a team of threads waiting for each other at every step
# makes a busy machine slower still.
@pytest.fixture(scope="module")
def oracle() -> Iterator[kavio.Llm]:
    with kavio.Llm(fixture("oracle.gguf"), n_ctx=512, n_threads=1) as llm:
        yield llm


@pytest.fixture(scope="module")
def embedder() -> Iterator[kavio.Embedding]:
    with kavio.Embedding(fixture("bert_mean.gguf"), normalize=True) as model:
        yield model


def run_python(code: str, *args: str, timeout: float = 600, **kwargs) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter (this one's, with this environment)."""
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=timeout, **kwargs)


# A grammar no text completes: a generation under it goes on (the context
# shifting when it is full) until it is stopped.
ENDLESS = 'root ::= "x" root'


def long_generation_options() -> dict:
    """Settings of a generation that goes on until it is stopped."""
    return {"max_tokens": 1_000_000, "grammar": ENDLESS}


@pytest.fixture()
def random_llm() -> Iterator[kavio.Llm]:
    with kavio.Llm(fixture("random.gguf"), n_ctx=256, n_threads=1) as llm:
        yield llm


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def pieces_of(stream) -> List[str]:
    return list(stream)
