"""kavio for Python: run language models on the local machine.

A package over libkavio's C interface. Model objects live in ``with`` blocks::

    import kavio

    with kavio.Llm("model.gguf", n_ctx=2048) as llm:
        print(llm.generate("Hello", max_tokens=32).text)
        for piece in llm.generate("Hello", stream=True):
            print(piece, end="", flush=True)
        answer = llm.chat([{"role": "user", "content": "Hi"}])  # also tools=, logprobs=, stream=
        print(answer.content, answer.tool_calls)

Failures raise subclasses of :class:`kavio.Error`; the runtime's log lines go
to the ``logging`` logger "kavio". The interpreter's lock is released while a
call runs, and Ctrl-C cancels the call before KeyboardInterrupt is raised.
libkavio is taken from ``KAVIO_LIBRARY`` or from the package's own ``lib/``.
"""
from __future__ import annotations

import atexit

from . import _handle
from ._generation import GenerationResult, Stream, TextStream
from ._library import library_path
from ._progress import ProgressCallback, ProgressKind, progress_bar
from .chat import ChatDelta, ChatResult, ChatStream, TokenLogprob, TokenLogprobs, ToolCall
from .embedding import Embedding
from .errors import (BusyError, CancelledError, ClosedError, ContextLengthError, EmbeddingError, Error,
                     FileError, GenerationError, InvalidArgumentError, LibraryError, MediaError,
                     ModelLoadError, NetworkError, NotInitializedError, NotSupportedError,
                     OutOfMemoryError, PluginError, TokenizeError, UnknownError)
from .llm import Llm
from .runtime import Device, Plugin, devices, plugins, version
from .stats import ModelInfo, RuntimeStats
from .vlm import Capabilities, Vlm

__version__ = "0.0.0"

__all__ = [
    "Llm", "Vlm", "Embedding", "GenerationResult", "Stream", "TextStream", "ChatResult", "ChatStream",
    "ChatDelta", "ToolCall", "TokenLogprob", "TokenLogprobs", "RuntimeStats", "ModelInfo",
    "Capabilities", "Device", "Plugin", "ProgressKind", "ProgressCallback", "progress_bar",
    "devices", "plugins", "version", "library_path", "Error", "UnknownError",
    "InvalidArgumentError", "OutOfMemoryError", "FileError", "NotInitializedError", "ClosedError",
    "CancelledError", "NotSupportedError", "BusyError", "NetworkError", "ModelLoadError",
    "PluginError", "TokenizeError", "ContextLengthError", "GenerationError", "MediaError",
    "EmbeddingError", "LibraryError",
]

atexit.register(_handle.close_all)
