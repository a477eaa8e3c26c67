"""Text generation: :class:`Llm`."""
from __future__ import annotations

import ctypes
import os
from typing import (Any, Iterable, List, Mapping, Optional, Sequence, Tuple, Union)

from . import _library, _values
from . import _records as r
from ._chat import ChatRequest, ToolChoice, message_dict
from ._generation import GenerationResult, GenerationSettings, TextStream, generation
from ._handle import Model
from ._loading import fill_context
from ._progress import ProgressCallback
from ._tokens import take_tokens, token_array, tokenize_request
from .chat import ChatResult, ChatStream
from .errors import InvalidArgumentError
from .stats import ModelInfo, RuntimeStats

#: A chat message: a mapping with "role" (default "user") and "content", or a
#: (role, content) pair.
Message = Union[Mapping[str, Any], Tuple[str, str]]
Prompt = Union[str, Sequence[int]]


def message_parts(message: Message, index: int) -> Tuple[str, Any]:
    """The role and content of a chat message."""
    written = message_dict(message, index)
    return written["role"], written.get("content")


class Llm(Model):
    """A language model loaded for text generation.

    Use it in a ``with`` block (or call ``close()``) to release it::

        with kavio.Llm("model.gguf", n_ctx=2048) as llm:
            print(llm.generate("Hello", max_tokens=32).text)

    Arguments:
        model_path: the GGUF file.
        n_ctx: context length in tokens (0: the model's own, fitted to free memory).
        n_threads, n_threads_batch: threads for decoding and for prompts
            (0: the plugin's default; n_threads_batch defaults to n_threads).
        n_batch, n_ubatch, n_seq_max: llama.cpp's batch sizes and sequences (0: default).
        device: a device name (``kavio.devices()``) or ``"cpu"``, ``"gpu"``,
            ``"npu"``, ``"hybrid"``, ``"auto"`` (the default).
        n_gpu_layers: layers to put on an accelerator (-1: all, the default).
        chat_template, chat_template_path: a chat template to use instead of the model's.
        plugin: the plugin id.
        progress: a callback for progress reports of the load and of later
            calls (see :func:`kavio.progress_bar`).
    """

    _destroy_entry = "llm_destroy"
    _cancel_entry = "llm_cancel"

    def __init__(self, model_path: Union[str, os.PathLike], *, n_ctx: int = 0, n_threads: int = 0,
                 n_threads_batch: Optional[int] = None, n_batch: int = 0, n_ubatch: int = 0,
                 n_seq_max: int = 0, device: Optional[str] = None, n_gpu_layers: int = -1,
                 chat_template: Optional[str] = None,
                 chat_template_path: Union[str, os.PathLike, None] = None, plugin: str = "llama_cpp",
                 progress: Optional[ProgressCallback] = None) -> None:
        record = r.LlmCreateInput()
        record.model_path = _values.path(model_path, "model_path")
        fill_context(record, plugin=plugin, n_ctx=n_ctx, n_threads=n_threads,
                     n_threads_batch=n_threads_batch, n_batch=n_batch, n_ubatch=n_ubatch,
                     n_seq_max=n_seq_max, device=device, n_gpu_layers=n_gpu_layers,
                     chat_template=chat_template, chat_template_path=chat_template_path)
        super().__init__("llm_create", record, progress)

    # -- generation ----------------------------------------------------------

    def generate(self, prompt: Prompt, *, stream: bool = False,
                 progress: Optional[ProgressCallback] = None,
                 **options: Any) -> Union[GenerationResult, TextStream]:
        """Generates text from a prompt (a str, or token ids).

        Keyword arguments: ``max_tokens`` (default 512), ``stop`` (a str or
        strings; the text ends before the first one), ``temperature`` (0, the
        default, is greedy), ``top_p``, ``top_k``, ``min_p``,
        ``repetition_penalty``, ``presence_penalty``, ``frequency_penalty``,
        ``seed``, and at most one of ``grammar`` (GBNF text),
        ``json_schema`` (a str or a dict) and ``json_mode``.

        Returns a :class:`GenerationResult`, or with ``stream=True`` a
        :class:`TextStream` of the text as it is generated. The prefix the
        cache already holds from the previous call is not evaluated again.
        """
        settings = GenerationSettings(**options)
        request = r.LlmGenerateInput()
        request.config = ctypes.pointer(settings.config)
        if isinstance(prompt, str):
            request.prompt = _values.text(prompt, "prompt")
        else:
            if isinstance(prompt, (bytes, bytearray)):
                raise TypeError("prompt must be a str or a sequence of token ids, not bytes")
            tokens = token_array(prompt, "prompt")
            if len(tokens) == 0:
                raise InvalidArgumentError("prompt has no tokens")
            request.tokens = tokens
            request.token_count = len(tokens)

        return generation(self, "llm_generate", request, r.LlmGenerateOutput, stream,
                          progress or self._progress)

    def chat(self, messages: Sequence[Message], *, tools: Optional[Sequence[Mapping[str, Any]]] = None,
             tool_choice: ToolChoice = None, parallel_tool_calls: bool = False,
             reasoning: str = "separate", logprobs: bool = False, top_logprobs: int = 0,
             stream: bool = False, progress: Optional[ProgressCallback] = None,
             **options: Any) -> Union[ChatResult, ChatStream]:
        """Answers a conversation through the model's own chat template, with
        tools, reasoning and log-probabilities.

        Arguments:
            messages: mappings as chat clients send them (``role`` "system",
                "developer", "user", "assistant" or "tool"; ``content`` a str,
                None or a list of ``{"type": "text", "text": ...}`` parts; an
                assistant's ``tool_calls`` and ``reasoning_content``, a tool's
                ``tool_call_id``), or (role, content) pairs.
                ``ChatResult.as_message()`` gives the assistant's turn back.
            tools: functions the model may call: ``[{"type": "function",
                "function": {"name", "description", "parameters": JSON Schema}}]``.
            tool_choice: ``"auto"`` (the default), ``"none"``, ``"required"``,
                or ``{"type": "function", "function": {"name": NAME}}``. With
                "required" or a named function the output is constrained to
                valid calls from its first token; with any choice the
                arguments parse as JSON and match the function's parameters.
            parallel_tool_calls: allow more than one call per answer.
            reasoning: ``"separate"`` (the reasoning goes to
                ``reasoning_content``), ``"inline"`` (it stays in the content)
                or ``"disabled"`` (the template is asked not to reason).
            logprobs: report each generated token's log-probability.
            top_logprobs: alternatives per token, 0 to 20 (reported also
                without ``logprobs``).
            stream, progress and the generation options: as :meth:`generate`
                (a grammar or JSON schema only with ``tool_choice="none"``).

        Returns a :class:`ChatResult`, or with ``stream=True`` a
        :class:`ChatStream` of :class:`ChatDelta` items. The conversation
        continues in the cache as with ``generate``: a prefix the cache holds
        is not evaluated again.
        """
        request = ChatRequest([message_dict(m, i) for i, m in enumerate(messages)], tools=tools,
                              tool_choice=tool_choice, parallel_tool_calls=parallel_tool_calls,
                              reasoning=reasoning, logprobs=logprobs, top_logprobs=top_logprobs,
                              **options)
        return request.run(self, "llm_chat", stream, progress or self._progress)

    def apply_chat_template(self, messages: Sequence[Message], *,
                            add_generation_prompt: bool = True) -> str:
        """The prompt the model's chat template makes of the messages."""
        array = (r.ChatMessage * max(len(messages), 1))()
        for i, message in enumerate(messages):
            role, content = message_parts(message, i)
            array[i].role = _values.text(role, f"messages[{i}] role")
            array[i].content = _values.text(content if content is not None else "",
                                            f"messages[{i}] content")
        request = r.LlmApplyChatTemplateInput(array, len(messages), None, False, add_generation_prompt)
        return self._query("llm_apply_chat_template", request, r.LlmApplyChatTemplateOutput(),
                           lambda out: _library.take_text(out.prompt))

    # -- tokens --------------------------------------------------------------

    def tokenize(self, text: str, *, add_special: bool = True, parse_special: bool = True) -> List[int]:
        """The model's token ids for a text; with the defaults, exactly the
        tokens ``generate`` makes of it as a prompt."""
        return self._query("llm_tokenize", tokenize_request(text, add_special, parse_special),
                           r.TokenizeOutput(), take_tokens)

    def detokenize(self, tokens: Iterable[int], *, render_special: bool = False) -> str:
        """The text of token ids (special tokens dropped unless ``render_special``)."""
        ids = token_array(tokens)
        request = r.DetokenizeInput(ids, len(ids), r.DETOKENIZE_RENDER_SPECIAL if render_special else 0)
        return self._query("llm_detokenize", request, r.DetokenizeOutput(),
                           lambda out: _library.take_text(out.text))

    # -- state ---------------------------------------------------------------

    def save_state(self, path: Union[str, os.PathLike]) -> None:
        """Writes the cache (the conversation so far) to a file, replacing it
        only once the new state is complete."""
        self._entry("llm_save_kv_cache", ctypes.byref(r.KvCacheSaveInput(_values.path(path, "path"))), None)

    def load_state(self, path: Union[str, os.PathLike]) -> None:
        """Restores the cache from a file written by ``save_state``."""
        self._entry("llm_load_kv_cache", ctypes.byref(r.KvCacheLoadInput(_values.path(path, "path"))), None)

    def reset(self) -> None:
        """Forgets the conversation; the model stays loaded."""
        self._entry("llm_reset")

    @property
    def stats(self) -> RuntimeStats:
        """Memory figures of the model and its context."""
        return self._query("llm_get_runtime_stats", None, r.LlmRuntimeStats(), RuntimeStats.of)

    @property
    def info(self) -> ModelInfo:
        """Vocabulary facts of the model."""
        return self._query("llm_get_model_info", None, r.LlmModelInfo(),
                           lambda out: ModelInfo(out.vocab_size, out.bos_token, bool(out.add_bos)))
