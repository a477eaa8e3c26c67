"""What a chat gives back: :class:`ChatResult` with its tool calls and
log-probabilities, and the :class:`ChatDelta` items of a :class:`ChatStream`.

Everything here is copied out of the runtime's records while they are valid
(a result's blocks are released once read; a delta lives only during its
callback).
"""
from __future__ import annotations

import ctypes
import json
from dataclasses import dataclass
from typing import Any, Dict, Optional, Tuple

from . import _library
from . import _records as r
from ._generation import GenerationResult, Stream


def _text(value: Optional[bytes]) -> str:
    return value.decode("utf-8", "replace") if value else ""


def _block_text(address: Optional[int]) -> str:
    """The text at an address of a block the caller releases."""
    return ctypes.string_at(address).decode("utf-8", "replace") if address else ""


@dataclass(frozen=True)
class ToolCall:
    """A call of a tool that the model made.

    Attributes:
        id: the call's id (the model's own, or 9 random letters and digits),
            to give back in the ``tool`` message that answers it.
        name: the function's name.
        arguments: the JSON text of the arguments, as the model wrote it.
    """

    id: str
    name: str
    arguments: str

    def parsed_arguments(self) -> Any:
        """The arguments as Python values (``json.loads`` of ``arguments``)."""
        return json.loads(self.arguments)

    def as_dict(self) -> Dict[str, Any]:
        """The call as an assistant message's ``tool_calls`` entry."""
        return {"id": self.id, "type": "function",
                "function": {"name": self.name, "arguments": self.arguments}}


@dataclass(frozen=True)
class TokenLogprob:
    """One token and its log-probability.

    Attributes:
        text: the token's text (ill-formed bytes read as U+FFFD).
        bytes: the token's own bytes (part of a character when the token is).
        token: its id in the model's vocabulary.
        logprob: the natural log of its probability under the model's raw
            logits at that step (before any sampler, grammar or temperature).
    """

    text: str
    bytes: bytes
    token: int
    logprob: float

    @classmethod
    def of(cls, record: r.TokenLogprob) -> "TokenLogprob":
        count = record.byte_count
        data = ctypes.string_at(record.bytes, count) if count > 0 and record.bytes else b""
        return cls(_text(record.text), data, record.token, record.logprob)


@dataclass(frozen=True)
class TokenLogprobs:
    """A generated token with its most likely alternatives.

    Attributes:
        chosen: the token that was generated.
        top: the alternatives asked for (``top_logprobs``), most likely first
            (ties: lower id first); may include the chosen token.
    """

    chosen: TokenLogprob
    top: Tuple[TokenLogprob, ...]

    @classmethod
    def of(cls, record: r.TokenLogprobs) -> "TokenLogprobs":
        count = record.top_count
        top = tuple(TokenLogprob.of(record.top[i]) for i in range(count)) if count > 0 and record.top else ()
        return cls(TokenLogprob.of(record.chosen), top)


def _logprobs(pointer: Any, count: int) -> Tuple[TokenLogprobs, ...]:
    return tuple(TokenLogprobs.of(pointer[i]) for i in range(count)) if count > 0 and pointer else ()


@dataclass(frozen=True)
class ChatResult(GenerationResult):
    """The assistant's answer. ``text`` (also ``content``, and ``str(result)``)
    is the answer's content; counts and timings are those of the generation.

    Attributes:
        reasoning_content: the model's reasoning, when the template separates
            it ("" otherwise).
        tool_calls: the calls the model made, in order.
        logprobs: one entry per generated token, when asked for.
        finish_reason: ``"tool_calls"`` when calls were made and the model
            ended its turn, else the generation's finish reason.
        generation: the generation as ``generate`` reports it: its text is the
            model's raw output, with the template's markers.
    """

    reasoning_content: str
    tool_calls: Tuple[ToolCall, ...]
    logprobs: Tuple[TokenLogprobs, ...]
    generation: GenerationResult

    @property
    def content(self) -> str:
        """The answer's content (the same as ``text``)."""
        return self.text

    def as_message(self) -> Dict[str, Any]:
        """The answer as the assistant message to append to the conversation
        (with its tool calls and reasoning), for the next ``chat``."""
        message: Dict[str, Any] = {"role": "assistant", "content": self.text}
        if self.reasoning_content:
            message["reasoning_content"] = self.reasoning_content
        if self.tool_calls:
            message["tool_calls"] = [call.as_dict() for call in self.tool_calls]
        return message

    @classmethod
    def take(cls, out: r.ChatOutput) -> "ChatResult":  # type: ignore[override]
        """The result of an output record, whose blocks are all released."""
        try:
            generation = GenerationResult.take(out.generation)
            calls = out.tool_calls
            return cls(
                text=_block_text(out.content),
                finish_reason=_text(out.finish_reason),
                prompt_tokens=generation.prompt_tokens,
                generated_tokens=generation.generated_tokens,
                time_to_first_token=generation.time_to_first_token,
                prompt_time=generation.prompt_time,
                decode_time=generation.decode_time,
                prompt_tokens_per_second=generation.prompt_tokens_per_second,
                decode_tokens_per_second=generation.decode_tokens_per_second,
                reasoning_content=_block_text(out.reasoning_content),
                tool_calls=tuple(ToolCall(_text(calls[i].id), _text(calls[i].name), _text(calls[i].arguments))
                                 for i in range(out.tool_call_count if calls else 0)),
                logprobs=_logprobs(out.logprobs, out.logprob_count),
                generation=generation,
            )
        finally:
            for block in (out.content, out.reasoning_content, out.tool_calls, out.logprobs):
                _library.free(block)


class ChatDelta(str):
    """What one step of a streamed chat adds. The delta is itself a str, the
    piece of the answer's content it adds (so ``"".join(stream)`` is the
    content), with the rest as attributes.

    Attributes:
        content: the content piece, as a plain str.
        reasoning_content: more of the reasoning.
        tool_call_index: the call (0, 1, ...) the three tool fields belong
            to, None when none.
        tool_call_id, tool_name: set on a call's first delta (the whole name).
        tool_arguments: more of the call's arguments text.
        logprobs: the tokens generated since the last delta, when asked for.
    """

    reasoning_content: str
    tool_call_index: Optional[int]
    tool_call_id: str
    tool_name: str
    tool_arguments: str
    logprobs: Tuple[TokenLogprobs, ...]

    def __new__(cls, content: str = "", *, reasoning_content: str = "",
                tool_call_index: Optional[int] = None, tool_call_id: str = "", tool_name: str = "",
                tool_arguments: str = "", logprobs: Tuple[TokenLogprobs, ...] = ()) -> "ChatDelta":
        delta = super().__new__(cls, content)
        delta.reasoning_content = reasoning_content
        delta.tool_call_index = tool_call_index
        delta.tool_call_id = tool_call_id
        delta.tool_name = tool_name
        delta.tool_arguments = tool_arguments
        delta.logprobs = logprobs
        return delta

    @property
    def content(self) -> str:
        return str.__str__(self)

    def __repr__(self) -> str:
        fields = [f"content={self.content!r}"]
        for name in ("reasoning_content", "tool_call_id", "tool_name", "tool_arguments"):
            if getattr(self, name):
                fields.append(f"{name}={getattr(self, name)!r}")
        if self.tool_call_index is not None:
            fields.append(f"tool_call_index={self.tool_call_index}")
        if self.logprobs:
            fields.append(f"logprobs=<{len(self.logprobs)} tokens>")
        return f"ChatDelta({', '.join(fields)})"

    @classmethod
    def of(cls, record: r.ChatDelta) -> "ChatDelta":
        index = record.tool_call_index
        return cls(_text(record.content), reasoning_content=_text(record.reasoning_content),
                   tool_call_index=index if index >= 0 else None, tool_call_id=_text(record.tool_call_id),
                   tool_name=_text(record.tool_name), tool_arguments=_text(record.tool_arguments),
                   logprobs=_logprobs(record.logprobs, record.logprob_count))


class ChatStream(Stream[ChatDelta]):
    """The deltas of a chat as they are parsed; ``result`` is the whole
    :class:`ChatResult`, and the deltas add up to exactly it. See
    :class:`kavio.Stream` for stopping it."""

    callback_field = "on_delta"
    callback_type = r.ChatDeltaCallback

    @staticmethod
    def item(value: Any) -> ChatDelta:
        return ChatDelta.of(value.contents)

    @property
    def result(self) -> ChatResult:
        """The whole result; waits for the generation to end."""
        return self._outcome()
