"""Model objects end deterministically: with blocks and close(), calls after
close raise, finalizers only queue the close, and creating and closing many
objects keeps the process's memory flat."""
from __future__ import annotations

import gc

import pytest

import kavio
from conftest import ENDLESS, fixture, resident_bytes, run_python


def _llm():
    return kavio.Llm(fixture("oracle.gguf"), n_ctx=64, n_threads=1)


def _vlm():
    return kavio.Vlm(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"), n_ctx=64)


def _embedding():
    return kavio.Embedding(fixture("bert_mean.gguf"))


@pytest.mark.parametrize("make, uses", [
    (_llm, [lambda m: m.generate("Hello"), lambda m: m.generate("Hello", stream=True),
            lambda m: m.chat([("user", "Hi")]), lambda m: m.apply_chat_template([]),
            lambda m: m.tokenize("Hello"), lambda m: m.detokenize([1]), lambda m: m.save_state("x"),
            lambda m: m.load_state("x"), lambda m: m.reset(), lambda m: m.stats, lambda m: m.info]),
    (_vlm, [lambda m: m.generate("Hello"), lambda m: m.chat([("user", "Hi")]), lambda m: m.reset(),
            lambda m: m.capabilities, lambda m: m.stats]),
    (_embedding, [lambda m: m.embed(["a"]), lambda m: m.rerank("q", ["d"]), lambda m: m.tokenize("a"),
                  lambda m: m.stats]),
])
def test_use_after_close_raises_closed(make, uses):
    with make() as model:
        assert not model.closed
    assert model.closed
    for use in uses:
        with pytest.raises(kavio.ClosedError) as caught:
            use(model)
        assert caught.value.code == -1005
    model.close()  # again: nothing to do
    model.cancel()  # nothing runs: nothing to do


def test_close_stops_a_stream_left_open():
    llm = kavio.Llm(fixture("random.gguf"), n_ctx=256)
    stream = llm.generate("Hello", stream=True, max_tokens=1_000_000, grammar=ENDLESS)
    next(stream)
    llm.close()  # returns: the stream's generation was stopped
    assert stream.result.finish_reason == "user"
    with pytest.raises(kavio.ClosedError):
        llm.generate("Hello")


def test_an_unclosed_object_is_closed_on_its_own_thread_when_collected():
    code = (
        "import gc, time, warnings, weakref, kavio, sys\n"
        "warnings.simplefilter('always')\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    llm = kavio.Llm(sys.argv[1], n_ctx=64)\n"
        "    stream = llm.generate('Hello', stream=True)\n"
        "    gone = weakref.ref(llm)\n"
        "    del llm, stream\n"
        "    for _ in range(200):\n"
        "        gc.collect()\n"
        "        if gone() is None:\n"
        "            break\n"
        "        time.sleep(0.05)\n"
        "print(gone() is None, any(issubclass(w.category, ResourceWarning) for w in caught))\n"
        "print(kavio._library.api().deinit())\n")
    done = run_python(code, fixture("oracle.gguf"))
    assert done.stdout.split() == ["True", "True", "0"], done.stderr  # deinit found no open handle


@pytest.mark.parametrize("make", [_llm, _embedding])
def test_a_thousand_creates_and_closes_keep_memory_flat(make):
    def cycle(count):
        for _ in range(count):
            make().close()
        gc.collect()

    cycle(100)
    before = resident_bytes()
    cycle(1000)
    grown = resident_bytes() - before
    assert grown < 8 << 20, f"resident memory grew by {grown} bytes over 1000 cycles"


def test_the_interpreter_exits_while_a_call_runs():
    code = (
        "import sys, threading, time, kavio\n"
        "llm = kavio.Llm(sys.argv[1], n_ctx=256, n_threads=1)\n"
        "started = threading.Event()\n"
        "threading.Thread(target=lambda: llm.generate('Hello', max_tokens=1_000_000, grammar=sys.argv[2],\n"
        "                 progress=lambda *report: started.set()), daemon=True).start()\n"
        "started.wait(30)\n"
        "print('exiting', flush=True)\n")
    done = run_python(code, fixture("random.gguf"), ENDLESS)
    assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr
