"""Generation through the package on the oracle fixture, whose greedy text is
known exactly: whole results, streams, token prompts, stops, chat, grammars,
tokens, state files, and what breaking out of a stream leaves behind."""
from __future__ import annotations

import json
import re

import pytest

import kavio
from conftest import ENDLESS, HELLO_CONTINUATION


def test_generate_gives_the_oracle_text_with_counts_and_timings(oracle):
    oracle.reset()
    result = oracle.generate("Hello")
    assert result.text == HELLO_CONTINUATION and str(result) == HELLO_CONTINUATION
    assert result.finish_reason == "eos"
    assert (result.prompt_tokens, result.generated_tokens) == (2, 14)
    assert 0 < result.time_to_first_token and result.decode_time > 0
    assert result.decode_tokens_per_second > 0


def test_stream_gives_the_same_text_in_pieces(oracle):
    oracle.reset()
    with oracle.generate("Hello", stream=True) as stream:
        pieces = list(stream)
        result = stream.result
    assert "".join(pieces) == HELLO_CONTINUATION == result.text
    assert len(pieces) >= 10 and all(pieces)
    assert "\u00e9" in pieces and "\U0001F600" in pieces  # whole characters, never a lone byte
    assert result.finish_reason == "eos"


@pytest.mark.parametrize("options, text, finish, generated", [
    ({"max_tokens": 3}, " world, the", "length", 3),
    ({"max_tokens": 5}, " world, the caf", "length", 5),  # the lone first byte of "é" is dropped
    ({"stop": "caf\u00e9"}, " world, the ", "stop_sequence", 6),
    ({"stop": ["open", "is"]}, " world, the caf\u00e9 ", "stop_sequence", 7),
    ({"stop": ["closed"]}, HELLO_CONTINUATION, "eos", 14),
])
def test_generation_settings_end_the_text(oracle, options, text, finish, generated):
    oracle.reset()
    result = oracle.generate("Hello", **options)
    assert (result.text, result.finish_reason, result.generated_tokens) == (text, finish, generated)


def test_tokens_round_trip_and_feed_generation(oracle):
    tokens = oracle.tokenize("Hello world")
    assert tokens[0] == oracle.info.bos_token and oracle.info.add_bos
    assert oracle.detokenize(tokens) == " Hello world"  # the first word keeps its space
    assert oracle.tokenize("Hello world", add_special=False) == tokens[1:]
    oracle.reset()
    assert oracle.generate(oracle.tokenize("Hello")).text == HELLO_CONTINUATION
    assert oracle.detokenize([]) == ""


def test_chat_renders_the_template_and_answers(oracle):
    messages = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]
    assert oracle.apply_chat_template(messages) == (
        "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n")
    assert oracle.apply_chat_template([("user", "Hi")], add_generation_prompt=False) == (
        "<|im_start|>user\nHi<|im_end|>\n")
    oracle.reset()
    answer = oracle.chat(messages)
    assert answer.text.endswith("Hello" + HELLO_CONTINUATION) and answer.finish_reason == "eos"
    oracle.reset()
    assert "".join(oracle.chat(messages, stream=True)) == answer.text


def test_json_schema_and_grammar_constrain_the_output(oracle, random_llm):
    schema = {"type": "object", "properties": {"ok": {"type": "boolean"},
                                               "colour": {"enum": ["red", "green", "blue"]}},
              "required": ["ok", "colour"], "additionalProperties": False}
    result = oracle.generate("Hello", json_schema=schema, max_tokens=200)
    assert result.finish_reason == "eos"
    parsed = json.loads(result.text)
    assert isinstance(parsed["ok"], bool) and parsed["colour"] in ("red", "green", "blue")
    answer = random_llm.generate("Hello", grammar='root ::= ("yes" | "no") " " [0-9] [0-9]?\n',
                                 max_tokens=16)
    assert re.fullmatch(r"(yes|no) [0-9][0-9]?", answer.text), answer.text


def test_sampling_is_repeatable_with_a_seed(random_llm):
    options = {"temperature": 1.0, "top_k": 40, "top_p": 0.95, "min_p": 0.01, "seed": 7,
               "repetition_penalty": 1.1, "presence_penalty": 0.1, "frequency_penalty": 0.1,
               "max_tokens": 24}
    prompt = "The quick brown fox"
    first = random_llm.generate(prompt, **options)
    random_llm.reset()
    assert random_llm.generate(prompt, **options).text == first.text
    random_llm.reset()
    assert random_llm.generate(prompt, max_tokens=24).text != first.text  # greedy differs


def test_leaving_a_stream_stops_it_and_the_next_call_reuses_the_cache(random_llm):
    prompt = "Hello world, the caf\u00e9 is open. " * 4
    reports = []
    record = lambda kind, done, total: reports.append((kind, done, total))  # noqa: E731
    stream = random_llm.generate(prompt, stream=True, progress=record, max_tokens=200, grammar=ENDLESS)
    call = stream._call
    for count, _ in enumerate(stream, 1):
        if count == 3:
            break
    del stream  # leaving the loop drops the last reference
    call.done.wait(30)
    assert call.result.finish_reason == "user" and call.result.generated_tokens < 200
    evaluated_first = max(total for kind, _, total in reports if kind == kavio.ProgressKind.PROMPT)
    reports.clear()
    again = random_llm.generate(prompt, max_tokens=1, progress=record)
    evaluated_again = max((total for kind, _, total in reports if kind == kavio.ProgressKind.PROMPT),
                          default=0)
    assert evaluated_first == again.prompt_tokens > 20
    assert evaluated_again <= 1  # the whole prompt came from the cache


def test_a_closed_stream_ends_with_what_it_generated(random_llm):
    with random_llm.generate("Hello", stream=True, max_tokens=200, grammar=ENDLESS) as stream:
        first = next(stream)
    result = stream.result
    assert result.finish_reason == "user" and result.text.startswith(first)
    assert result.generated_tokens < 200
    assert list(stream) == []


def test_state_files_restore_the_cache(oracle, tmp_path):
    oracle.reset()
    oracle.generate("Hello world", max_tokens=1)
    state = tmp_path / "state.bin"
    oracle.save_state(state)
    assert state.stat().st_size > 0
    oracle.reset()
    oracle.load_state(str(state))
    reports = []
    oracle.generate("Hello world", max_tokens=1,
                    progress=lambda kind, done, total: reports.append((kind, total)))
    assert all(total <= 1 for kind, total in reports if kind == kavio.ProgressKind.PROMPT)


def test_stats_and_info(oracle):
    stats = oracle.stats
    assert stats.model_bytes > 0 and stats.resident_bytes > 0 and stats.device
    assert oracle.info.vocab_size == 286
