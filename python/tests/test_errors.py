"""Failures are exceptions of their status family carrying the code and the
runtime's explanation, and bad values are refused before any call."""
from __future__ import annotations

import math
import os

import pytest

import kavio
from kavio import _library
from conftest import fixture, run_python


def test_error_families_follow_the_codes():
    families = {
        -1000: kavio.UnknownError, -1001: kavio.InvalidArgumentError, -1002: kavio.InvalidArgumentError,
        -1003: kavio.OutOfMemoryError, -1004: kavio.FileError, -1005: kavio.NotInitializedError,
        -1007: kavio.CancelledError, -1008: kavio.NotSupportedError, -1009: kavio.NotSupportedError,
        -1010: kavio.BusyError, -1102: kavio.NetworkError, -1200: kavio.ModelLoadError,
        -1201: kavio.ModelLoadError, -1211: kavio.PluginError, -1300: kavio.TokenizeError,
        -1301: kavio.ContextLengthError, -1311: kavio.ContextLengthError, -1310: kavio.GenerationError,
        -1401: kavio.MediaError, -1420: kavio.MediaError, -1500: kavio.EmbeddingError, -4242: kavio.UnknownError,
    }
    for code, family in families.items():
        error = kavio.errors.error_for(code, "frame: detail")
        assert type(error) is family and isinstance(error, kavio.Error)
        assert (error.code, error.message) == (code, "frame: detail")
    assert isinstance(kavio.errors.error_for(-1001), ValueError)
    assert isinstance(kavio.errors.error_for(-1003), MemoryError)


def _load(**options):
    return kavio.Llm(fixture("oracle.gguf"), n_ctx=64, **options)


@pytest.mark.parametrize("action, family, code, text", [
    (lambda: kavio.Llm("/nonexistent/model.gguf"), kavio.ModelLoadError, -1200, "llm.create: "),
    (lambda: _load(plugin="no_such_plugin"), kavio.PluginError, -1211,
     "llm.create: no plugin with this id is registered"),
    (lambda: _load(device="NoSuchDevice"), kavio.InvalidArgumentError, -1002, "llm.create: "),
    (lambda: kavio.Embedding(fixture("bert_mean.gguf"), device="NoSuchDevice"),
     kavio.InvalidArgumentError, -1002, "embedding.create: "),
])
def test_failed_creates_raise_with_code_and_text(action, family, code, text):
    with pytest.raises(family) as caught:
        action()
    assert caught.value.code == code
    assert caught.value.message.startswith(text), caught.value.message


def test_failed_calls_raise_with_code_and_text(oracle, embedder, tmp_path):
    cases = [
        (lambda: oracle.generate([3 + i % 250 for i in range(600)]), kavio.ContextLengthError, -1301,
         "llm.generate: "),
        (lambda: oracle.detokenize([100000]), kavio.InvalidArgumentError, -1001, "llm.detokenize: "),
        (lambda: oracle.generate("Hello", grammar="root ::= ("), kavio.InvalidArgumentError, -1001,
         "llm.generate: "),
        (lambda: oracle.load_state(tmp_path / "missing.state"), kavio.ModelLoadError, -1201,
         "llm.load_kv_cache: "),
        (lambda: embedder.rerank("query", ["a document"]), kavio.NotSupportedError, -1009,
         "embedding.rerank: "),
    ]
    for action, family, code, text in cases:
        with pytest.raises(family) as caught:
            action()
        assert caught.value.code == code and caught.value.message.startswith(text), caught.value
        assert caught.value.status == kavio.errors.STATUS_NAMES[code]
    assert oracle.generate("Hello", max_tokens=1).finish_reason == "length"  # nothing left behind


def test_out_of_memory_is_a_memory_error():
    code = ("import kavio, sys\n"
            "try:\n"
            "    kavio.Llm(sys.argv[1], n_ctx=4_000_000)\n"
            "except kavio.OutOfMemoryError as e:\n"
            "    print(isinstance(e, MemoryError), e.code, e.message.startswith('llm.create'))\n")
    env = dict(os.environ, KAVIO_LLAMA_CPP_TEST_FREE_MEMORY=str(256 << 20))
    done = run_python(code, fixture("oracle_long.gguf"), env=env)
    assert done.stdout.split() == ["True", "-1003", "True"], done.stderr


@pytest.mark.parametrize("options, family", [
    ({"max_tokens": 0}, kavio.InvalidArgumentError),
    ({"max_tokens": 2**31}, kavio.InvalidArgumentError),
    ({"max_tokens": 1.5}, TypeError),
    ({"temperature": math.nan}, kavio.InvalidArgumentError),
    ({"temperature": -1}, kavio.InvalidArgumentError),
    ({"top_p": 1.5}, kavio.InvalidArgumentError),
    ({"top_k": -1}, kavio.InvalidArgumentError),
    ({"stop": ["ok", None]}, TypeError),
    ({"stop": "a\0b"}, kavio.InvalidArgumentError),
    ({"grammar": "root ::= \"x\"", "json_schema": {}}, kavio.InvalidArgumentError),
    ({"json_mode": True, "json_schema": "{}"}, kavio.InvalidArgumentError),
])
def test_bad_generation_settings_are_refused_before_the_call(oracle, options, family):
    with pytest.raises(family):
        oracle.generate("Hello", **options)


@pytest.mark.parametrize("prompt, family", [
    ("Hel\0lo", kavio.InvalidArgumentError),
    ("\ud800", kavio.InvalidArgumentError),
    (b"Hello", TypeError),
    ([], kavio.InvalidArgumentError),
    ([1, -5], kavio.InvalidArgumentError),
    ([1, 2**31], kavio.InvalidArgumentError),
    (None, TypeError),
])
def test_bad_prompts_are_refused_before_the_call(oracle, prompt, family):
    with pytest.raises(family):
        oracle.generate(prompt)


def test_bad_create_arguments_are_refused():
    for action, family in [
        (lambda: kavio.Llm(fixture("oracle.gguf"), n_ctx=-1), kavio.InvalidArgumentError),
        (lambda: kavio.Llm(fixture("oracle.gguf"), n_gpu_layers=-2), kavio.InvalidArgumentError),
        (lambda: kavio.Llm(None), TypeError),
        (lambda: kavio.Llm(""), kavio.InvalidArgumentError),
        (lambda: kavio.Embedding(fixture("bert_mean.gguf"), pooling="max"), kavio.InvalidArgumentError),
    ]:
        with pytest.raises(family):
            action()


def test_bad_embedding_inputs_are_refused(embedder):
    import numpy as np
    for inputs, family in [
        ([], kavio.InvalidArgumentError),
        ([[]], kavio.InvalidArgumentError),
        (["text", [101, 102]], TypeError),
        ([[101, -1]], kavio.InvalidArgumentError),
        (np.zeros((2, 3), dtype=np.float32), kavio.InvalidArgumentError),
        (np.zeros(3, dtype=np.int64), kavio.InvalidArgumentError),
    ]:
        with pytest.raises(family):
            embedder.embed(inputs)
    with pytest.raises(kavio.InvalidArgumentError):
        embedder.embed(np.ones((2, 3), dtype=np.int64), attention_mask=np.ones((2, 2)))


def test_a_missing_library_is_explained():
    done = run_python("import kavio\ntry:\n    kavio.version()\nexcept kavio.LibraryError as e:\n"
                      "    print('LibraryError', e.code)\n",
                      env=dict(os.environ, KAVIO_LIBRARY="/nonexistent/libkavio.so"))
    assert done.stdout.split() == ["LibraryError", "-1005"], done.stderr


def test_a_refused_call_never_shows_an_earlier_failures_text(oracle):
    # A call refused by the runtime's own argument checks carries its own
    # text, not the text the thread's previous failure left.
    with pytest.raises(kavio.InvalidArgumentError) as first:
        oracle.detokenize([100000])
    assert first.value.message.startswith("llm.detokenize: ")
    refuse = lambda call: _library.call(_library.api().llm_tokenize, oracle._address(), None, None)  # noqa: E731
    with pytest.raises(kavio.InvalidArgumentError) as second:
        oracle._run(refuse)
    assert second.value.message.startswith("llm.tokenize: ")
