"""The chat request Llm and Vlm share: the kavio_ChatInput record built and
checked from ``chat()``'s keyword arguments (messages, tools and tool_choice
written as JSON text), and the call itself."""
from __future__ import annotations

import ctypes
import json
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Union

from . import _values
from . import _records as r
from ._generation import GenerationSettings, generation
from ._handle import Model
from ._progress import ProgressCallback
from .chat import ChatResult, ChatStream
from .errors import InvalidArgumentError

REASONING = {"separate": r.REASONING_SEPARATE, "inline": r.REASONING_INLINE,
             "disabled": r.REASONING_DISABLED}

#: What ``tool_choice`` takes: "auto", "none", "required", or
#: ``{"type": "function", "function": {"name": NAME}}``.
ToolChoice = Union[str, Mapping[str, Any], None]


def json_text(value: Any, name: str) -> bytes:
    """A value as JSON text in UTF-8 (TypeError for what JSON cannot hold,
    InvalidArgumentError for NaN, infinities, cycles and runaway nesting)."""
    try:
        written = json.dumps(value, ensure_ascii=False, allow_nan=False)
    except TypeError as e:
        raise TypeError(f"{name} cannot be written as JSON: {e}") from None
    except (ValueError, RecursionError) as e:
        raise InvalidArgumentError(f"{name} cannot be written as JSON: {e}") from None
    return _values.text(written, name)


def message_dict(message: Any, index: int) -> Dict[str, Any]:
    """A chat message as the mapping the runtime reads: a mapping (role
    "user" when it has none) or a (role, content) pair."""
    if isinstance(message, Mapping):
        written = dict(message)
        written["role"] = written.get("role") or "user"
        return written
    if isinstance(message, tuple) and len(message) == 2:
        return {"role": message[0], "content": message[1]}
    raise TypeError(f"messages[{index}] must be a mapping with 'role' and 'content' or a "
                    f"(role, content) pair, not {type(message).__name__}")


def _sequence(value: Any, name: str) -> List[Any]:
    if isinstance(value, (str, bytes, bytearray, Mapping)) or not isinstance(value, Sequence):
        raise TypeError(f"{name} must be a list, not {type(value).__name__}")
    return list(value)


class ChatRequest:
    """The kavio_ChatInput of one chat and what it points to."""

    def __init__(self, messages: Sequence[Mapping[str, Any]], *,
                 tools: Optional[Sequence[Mapping[str, Any]]] = None, tool_choice: ToolChoice = None,
                 parallel_tool_calls: bool = False, reasoning: str = "separate", logprobs: bool = False,
                 top_logprobs: int = 0, **options: Any) -> None:
        self.settings = GenerationSettings(**options)
        self.record = r.ChatInput()
        self.record.messages = json_text(_sequence(messages, "messages"), "messages")
        if tools is not None:
            self.record.tools = json_text(_sequence(tools, "tools"), "tools")
        if isinstance(tool_choice, Mapping):
            self.record.tool_choice = json_text(tool_choice, "tool_choice")
        elif tool_choice is not None:
            self.record.tool_choice = _values.text(tool_choice, "tool_choice")
        if reasoning not in REASONING:
            raise InvalidArgumentError(f"reasoning must be one of {', '.join(REASONING)}, not {reasoning!r}")
        self.record.reasoning = REASONING[reasoning]
        self.record.parallel_tool_calls = bool(parallel_tool_calls)
        self.record.logprobs = bool(logprobs)
        self.record.top_logprobs = _values.integer(top_logprobs, "top_logprobs")
        self.record.config = ctypes.pointer(self.settings.config)

    def run(self, model: Model, entry: str, stream: bool, progress: Optional[ProgressCallback],
            cleanup: Optional[Callable[[], None]] = None) -> Union[ChatResult, ChatStream]:
        """Runs the chat entry point ``entry`` on the model's thread."""
        return generation(model, entry, self.record, r.ChatOutput, stream, progress, cleanup,
                          take=ChatResult.take, stream_type=ChatStream)
