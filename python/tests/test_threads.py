"""Calls and threads: cancel from another thread, the interpreter's lock
released during calls, Ctrl-C, callbacks that raise or call back in, and
calls from several threads on one object."""
from __future__ import annotations

import logging
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import kavio
from conftest import ENDLESS, HELLO_CONTINUATION, fixture, long_generation_options


def cancel_from_another_thread(model):
    """A progress callback whose first report waits until another thread
    has called model.cancel(), so that the cancel meets the running call."""
    cancelled = threading.Event()

    def cancel():
        model.cancel()
        cancelled.set()

    def progress(kind, done, total):
        if not cancelled.is_set() and not any(t.name == "canceller" for t in threading.enumerate()):
            threading.Thread(target=cancel, name="canceller").start()
            assert cancelled.wait(30)

    return progress


def test_cancel_from_another_thread_ends_a_generation(random_llm):
    result = random_llm.generate("Hello", progress=cancel_from_another_thread(random_llm),
                                 **long_generation_options())
    assert result.finish_reason == "user" and result.generated_tokens < 1_000_000
    assert random_llm.generate("Hello", max_tokens=2, grammar=ENDLESS).generated_tokens == 2  # usable


def test_cancel_from_another_thread_fails_an_embedding_with_cancelled(embedder):
    rows = np.random.default_rng(1).integers(5, 100, size=(1000, 64))
    with pytest.raises(kavio.CancelledError) as caught:
        embedder.embed(rows, progress=cancel_from_another_thread(embedder))
    assert caught.value.code == -1007 and caught.value.message.startswith("embedding.encode")
    assert embedder.embed(rows[:2]).shape[0] == 2


def test_other_python_threads_run_during_a_call(random_llm):
    options = {"grammar": ENDLESS}
    random_llm.generate("Hello", max_tokens=50, **options)  # warm up, then size a call of about half a second
    began = time.perf_counter()
    random_llm.generate("Hello", max_tokens=200, **options)
    per_token = (time.perf_counter() - began) / 200
    tokens = int(min(max(0.5 / per_token, 200), 50_000))

    gaps = []
    running = threading.Event()
    running.set()

    def tick():
        last = time.perf_counter()
        while running.is_set():
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    ticker = threading.Thread(target=tick)
    ticker.start()
    began = time.perf_counter()
    random_llm.generate("Hello", max_tokens=tokens, **options)
    took = time.perf_counter() - began
    running.clear()
    ticker.join()
    assert took > 0.2
    assert len(gaps) > 1000 and max(gaps) < took / 2, (len(gaps), max(gaps), took)


CTRL_C_CHILD = r"""
import sys, time, kavio
mode, model, endless = sys.argv[1], sys.argv[2], sys.argv[3]
reports = []
def progress(kind, done, total):
    reports.append(done)
    if len(reports) == 1:
        print("started", flush=True)
    if mode == "prompt":
        time.sleep(0.3)
with kavio.Llm(model, n_ctx=256, n_batch=8, n_ubatch=8, n_threads=1) as llm:
    began = time.monotonic()
    try:
        if mode == "stream":
            for i, piece in enumerate(llm.generate("Hello", stream=True, max_tokens=1_000_000, grammar=endless)):
                if i == 0:
                    print("started", flush=True)
        elif mode == "prompt":
            llm.generate(list(range(3, 203)), progress=progress, max_tokens=8)
        else:
            llm.generate("Hello", progress=progress, max_tokens=1_000_000, grammar=endless)
        print("not interrupted", flush=True)
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic() - began:.2f}", flush=True)
    then = llm.generate("Hello", max_tokens=2, grammar=endless).generated_tokens
    print("then", then, len(reports), flush=True)
"""


@pytest.mark.parametrize("mode", ["generate", "prompt", "stream"])
def test_ctrl_c_cancels_the_call_and_raises_keyboard_interrupt(mode):
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, mode, fixture("random.gguf"), ENDLESS],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "started"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        child.kill()
    lines = out.splitlines()
    assert child.returncode == 0, err
    assert lines[0].startswith("interrupted"), out + err
    assert float(lines[0].split()[1]) < 60  # stopped, not run to its end (which never comes)
    then, tokens, reports = lines[1].split()
    assert (then, tokens) == ("then", "2")
    if mode == "prompt":  # 200 tokens in micro-batches of 8: stopped inside the prompt
        assert int(reports) < 25


@pytest.mark.parametrize("raised", [ValueError("boom"), KeyboardInterrupt(), SystemExit(3)])
def test_an_exception_in_a_callback_stops_the_call_and_is_raised_after_it(random_llm, raised):
    def progress(kind, done, total):
        raise raised

    with pytest.raises(type(raised)) as caught:
        random_llm.generate("Hello", progress=progress, **long_generation_options())
    assert caught.value is raised
    with pytest.raises(type(raised)):
        kavio.Llm(fixture("oracle.gguf"), n_ctx=64, progress=progress)
    assert random_llm.generate("Hello", max_tokens=2, grammar=ENDLESS).generated_tokens == 2


def test_a_call_back_into_the_object_from_its_callback_is_refused(oracle):
    def progress(kind, done, total):
        oracle.tokenize("Hello")

    with pytest.raises(kavio.BusyError):
        oracle.generate("Hello", progress=progress)
    assert oracle.tokenize("Hello") == [1, 266]


def test_a_failing_log_handler_does_not_reach_the_runtime(caplog):
    class Refuse(logging.Filter):
        def filter(self, record):
            raise RuntimeError("a broken filter")

    logger = logging.getLogger("kavio")
    refuse = Refuse()
    logger.addFilter(refuse)
    logger.setLevel(logging.DEBUG)
    try:
        with kavio.Llm(fixture("oracle.gguf"), n_ctx=64) as llm:
            assert llm.generate("Hello").text == HELLO_CONTINUATION
    finally:
        logger.removeFilter(refuse)
        logger.setLevel(logging.NOTSET)


def test_calls_from_several_threads_on_one_object_take_turns(oracle):
    results = []

    def ask():
        for _ in range(5):
            results.append(oracle.generate("Hello").text)

    threads = [threading.Thread(target=ask) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert results == [HELLO_CONTINUATION] * 15
