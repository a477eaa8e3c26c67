"""Chat with tools and log-probabilities through the package: tool calls whose
arguments keep their schema (whole and streamed), log-probabilities as the C
interface reports them, streams that stop when left, and the runtime's
refusals as exceptions."""
from __future__ import annotations

import ctypes
import json
import math
import re
from typing import Iterator

import pytest

import kavio
from kavio import _library
from kavio import _records as r
from conftest import ENDLESS, HELLO_CONTINUATION, fixture

TOOLS = [
    {"type": "function", "function": {
        "name": "get_weather", "description": "Current weather of a city",
        "parameters": {"type": "object", "properties": {"city": {"type": "string", "enum": ["Paris", "Oslo"]}},
                       "required": ["city"], "additionalProperties": False}}},
    {"type": "function", "function": {
        "name": "get_time", "description": "Current time in a zone",
        "parameters": {"type": "object", "properties": {"utc": {"type": "boolean"}},
                       "required": ["utc"], "additionalProperties": False}}},
]
QUESTION = [{"role": "user", "content": "What is the weather in Paris?"}]


@pytest.fixture(scope="module")
def tools_llm() -> Iterator[kavio.Llm]:
    """The oracle with a chat template that takes tools."""
    with kavio.Llm(fixture("oracle_tools.gguf"), n_ctx=2048, n_threads=1) as llm:
        yield llm


def assert_valid_call(call: kavio.ToolCall) -> None:
    arguments = call.parsed_arguments()
    assert arguments == json.loads(call.arguments)
    if call.name == "get_weather":
        assert list(arguments) == ["city"] and arguments["city"] in ("Paris", "Oslo"), call
    else:
        assert call.name == "get_time", call
        assert list(arguments) == ["utc"] and isinstance(arguments["utc"], bool), call
    assert re.fullmatch(r"[A-Za-z0-9]{9}", call.id), call


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_a_required_tool_call_parses_and_keeps_its_schema(tools_llm, stream):
    answer = tools_llm.chat(QUESTION, tools=TOOLS, tool_choice="required", stream=stream, max_tokens=1024)
    if stream:
        with answer as deltas:
            items = list(deltas)
            answer = deltas.result
        assert all(isinstance(d, kavio.ChatDelta) for d in items)
        assert "".join(items) == answer.content == answer.text
        streamed = {}
        for d in items:
            if d.tool_name:
                streamed[d.tool_call_index] = [d.tool_call_id, d.tool_name, ""]
            if d.tool_call_index is not None:
                streamed[d.tool_call_index][2] += d.tool_arguments
        assert [kavio.ToolCall(*call) for _, call in sorted(streamed.items())] == list(answer.tool_calls)
    assert isinstance(answer, kavio.ChatResult)
    assert answer.finish_reason == "tool_calls" and answer.generation.finish_reason == "eos"
    assert len(answer.tool_calls) == 1, answer.generation.text
    assert_valid_call(answer.tool_calls[0])
    assert "<tool_call>" in answer.generation.text and answer.content == ""
    assert answer.generated_tokens == answer.generation.generated_tokens > 0
    assert answer.as_message() == {"role": "assistant", "content": "", "tool_calls": [
        {"id": answer.tool_calls[0].id, "type": "function",
         "function": {"name": answer.tool_calls[0].name, "arguments": answer.tool_calls[0].arguments}}]}


def c_chat_logprobs(llm: kavio.Llm, messages: str, max_tokens: int, top: int):
    """kavio_llm_chat called directly: (token, text, bytes, logprob) of each
    chosen token and its alternatives."""
    config = r.GenerationConfig(max_tokens=max_tokens)
    request = r.ChatInput(messages=messages.encode(), config=ctypes.pointer(config), logprobs=True,
                          top_logprobs=top)

    def run(call):
        out = r.ChatOutput()
        _library.call(_library.api().llm_chat, llm._address(), ctypes.byref(request), ctypes.byref(out))
        try:
            def entry(e):
                return e.token, e.text.decode(), ctypes.string_at(e.bytes, e.byte_count), e.logprob
            return [(entry(out.logprobs[i].chosen),
                     [entry(out.logprobs[i].top[j]) for j in range(out.logprobs[i].top_count)])
                    for i in range(out.logprob_count)]
        finally:
            for block in (out.content, out.reasoning_content, out.tool_calls, out.logprobs,
                          out.generation.text):
                _library.free(block)

    return llm._run(run)


def test_logprobs_are_sorted_and_those_of_the_c_interface(oracle):
    messages = [{"role": "user", "content": "Hi"}]
    oracle.reset()
    answer = oracle.chat(messages, logprobs=True, top_logprobs=5, max_tokens=4)
    assert answer.text == " Hello world, the" and HELLO_CONTINUATION.startswith(" world, the")
    assert len(answer.logprobs) == answer.generated_tokens == 4
    for step in answer.logprobs:
        assert len(step.top) == 5 and step.top[0] == step.chosen  # greedy: the most likely
        ranked = [(-t.logprob, t.token) for t in step.top]
        assert ranked == sorted(ranked)  # most likely first, ties by lower id
        assert all(t.logprob <= 0 for t in step.top)
        assert sum(math.exp(t.logprob) for t in step.top) <= 1 + 1e-5
    assert "".join(step.chosen.text for step in answer.logprobs) == answer.text
    assert b"".join(step.chosen.bytes for step in answer.logprobs) == answer.text.encode()

    oracle.reset()
    expected = c_chat_logprobs(oracle, json.dumps(messages), 4, 5)
    as_tuples = [((s.chosen.token, s.chosen.text, s.chosen.bytes, s.chosen.logprob),
                  [(t.token, t.text, t.bytes, t.logprob) for t in s.top]) for s in answer.logprobs]
    assert as_tuples == expected

    oracle.reset()
    with oracle.chat(messages, logprobs=True, top_logprobs=5, max_tokens=4, stream=True) as deltas:
        streamed = [step for d in deltas for step in d.logprobs]
    assert tuple(streamed) == answer.logprobs == deltas.result.logprobs


def test_leaving_a_chat_stream_stops_it_and_a_failing_delta_is_raised(oracle, monkeypatch):
    oracle.reset()
    stream = oracle.chat([("user", "Hi")], stream=True, max_tokens=1_000_000, grammar=ENDLESS)
    for count, _ in enumerate(stream, 1):
        if count == 3:
            break
    stream.close()
    assert stream.result.finish_reason == "user" and stream.result.generated_tokens < 1000

    def failing(value):
        raise ValueError("no delta")

    monkeypatch.setattr(kavio.ChatStream, "item", staticmethod(failing))
    with pytest.raises(ValueError, match="no delta"):
        list(oracle.chat([("user", "Hi")], stream=True, max_tokens=1_000_000, grammar=ENDLESS))
    monkeypatch.undo()
    assert oracle.chat([("user", "Hi")], max_tokens=2).generated_tokens == 2


@pytest.mark.parametrize("options, error, text", [
    ({"tools": [{"type": "function"}]}, kavio.InvalidArgumentError,
     'llm.chat: llama_cpp: tools[0] must be {"type": "function", "function": {"name": ...}}'),
    ({"tools": TOOLS, "tool_choice": {"type": "function", "function": {"name": "nope"}}},
     kavio.InvalidArgumentError, "names the function 'nope', which is not among the tools"),
    ({"top_logprobs": 21}, kavio.InvalidArgumentError, "llm.chat: top_logprobs 21 is outside 0..20"),
    ({"messages": [{"role": "robot", "content": "x"}]}, kavio.InvalidArgumentError,
     "has the unknown role 'robot'"),
    ({"reasoning": "loud"}, kavio.InvalidArgumentError, "reasoning must be one of separate, inline, disabled"),
    ({"tools": json.dumps(TOOLS)}, TypeError, "tools must be a list, not str"),
    ({"tools": [{"function": float("nan")}]}, kavio.InvalidArgumentError, "tools cannot be written as JSON"),
    ({"messages": [{"role": "user", "content": object()}]}, TypeError, "messages cannot be written as JSON"),
])
def test_bad_chat_values_raise_with_the_explanation(tools_llm, options, error, text):
    messages = options.pop("messages", QUESTION)
    with pytest.raises(error) as caught:
        tools_llm.chat(messages, **options)
    assert text in str(caught.value)
    if isinstance(caught.value, kavio.Error):
        assert caught.value.code == -1001
