"""What generation shares between Llm and Vlm: the request records built
from keyword arguments, the result, the streams (text pieces here, chat
deltas in ``chat``) and the call that runs an entry point whole or
streamed."""
from __future__ import annotations

import ctypes
import json
import queue
from dataclasses import dataclass
from functools import partial
from typing import Any, Callable, Iterator, Optional, Sequence, Type, TypeVar, Union

from . import _library, _values
from . import _records as r
from ._handle import Call, Model
from ._progress import ProgressCallback
from .errors import InvalidArgumentError

T = TypeVar("T")


@dataclass(frozen=True)
class GenerationResult:
    """The outcome of a generation. ``str(result)`` is its text.

    Attributes:
        text: the generated text (valid UTF-8, without the stop string).
        finish_reason: ``"eos"``, ``"stop_sequence"``, ``"length"``,
            ``"context_length"`` or ``"user"`` (cancelled, or a stream closed).
        prompt_tokens: the prompt's tokens, those reused from the cache included.
        generated_tokens: tokens generated (an end-of-generation token not counted).
        time_to_first_token, prompt_time, decode_time: seconds.
        prompt_tokens_per_second, decode_tokens_per_second: the runtime's rates.
    """

    text: str
    finish_reason: str
    prompt_tokens: int
    generated_tokens: int
    time_to_first_token: float
    prompt_time: float
    decode_time: float
    prompt_tokens_per_second: float
    decode_tokens_per_second: float

    def __str__(self) -> str:
        return self.text

    @classmethod
    def take(cls, out: Union[r.LlmGenerateOutput, r.VlmGenerateOutput]) -> "GenerationResult":
        """The result of an output record, whose text is released."""
        return cls(
            text=_library.take_text(out.text),
            finish_reason=(out.finish_reason or b"").decode("ascii", "replace"),
            prompt_tokens=out.prompt_tokens,
            generated_tokens=out.generated_tokens,
            time_to_first_token=out.time_to_first_token_us / 1e6,
            prompt_time=out.prompt_time_us / 1e6,
            decode_time=out.decode_time_us / 1e6,
            prompt_tokens_per_second=out.prompt_tokens_per_second,
            decode_tokens_per_second=out.decode_tokens_per_second,
        )


class GenerationSettings:
    """The generation and sampler records of one request, checked and built
    from the keyword arguments of ``generate``; keeps what they point to."""

    def __init__(self, *, max_tokens: Optional[int] = None, stop: Union[str, Sequence[str], None] = None,
                 temperature: Optional[float] = None, top_p: Optional[float] = None,
                 top_k: Optional[int] = None, min_p: Optional[float] = None,
                 repetition_penalty: Optional[float] = None, presence_penalty: Optional[float] = None,
                 frequency_penalty: Optional[float] = None, seed: Optional[int] = None,
                 grammar: Optional[str] = None, json_schema: Union[str, dict, None] = None,
                 json_mode: bool = False, images: Sequence[bytes] = (), audio: Sequence[bytes] = ()
                 ) -> None:
        self.config = r.GenerationConfig()
        if max_tokens is not None:
            self.config.max_tokens = _values.integer(max_tokens, "max_tokens", 1)
        stops = _values.texts([stop] if isinstance(stop, str) else (stop or ()), "stop")
        self._stops = _values.c_strings(stops)
        self.config.stop_sequences = self._stops
        self.config.stop_count = len(stops)
        self._images = _values.c_strings(images)
        self.config.image_paths = self._images
        self.config.image_count = len(images)
        self._audio = _values.c_strings(audio)
        self.config.audio_paths = self._audio
        self.config.audio_count = len(audio)

        sampler = r.SamplerConfig()
        given = False
        for name, value, low, high in (("temperature", temperature, 0.0, float("inf")),
                                       ("top_p", top_p, 0.0, 1.0), ("min_p", min_p, 0.0, 1.0),
                                       ("repetition_penalty", repetition_penalty, 0.0, float("inf")),
                                       ("presence_penalty", presence_penalty, -float("inf"), float("inf")),
                                       ("frequency_penalty", frequency_penalty, -float("inf"), float("inf"))):
            if value is not None:
                setattr(sampler, name, _values.real(value, name, low, high))
                given = True
        for name, value, low in (("top_k", top_k, 0), ("seed", seed, _values.INT32_MIN)):
            if value is not None:
                setattr(sampler, name, _values.integer(value, name, low))
                given = True
        if isinstance(json_schema, (dict, list)):
            json_schema = json.dumps(json_schema)
        constraints = [name for name, value in (("grammar", grammar), ("json_schema", json_schema),
                                                ("json_mode", json_mode or None)) if value is not None]
        if len(constraints) > 1:
            raise InvalidArgumentError(f"use at most one of grammar, json_schema and json_mode, "
                                       f"not {' and '.join(constraints)}")
        if constraints:
            sampler.grammar = _values.optional_text(grammar, "grammar")
            sampler.json_schema = _values.optional_text(json_schema, "json_schema")
            sampler.json_mode = bool(json_mode)
            given = True
        self._sampler = sampler
        if given:
            self.config.sampler = ctypes.pointer(sampler)


class Stream(Iterator[T]):
    """What a streamed call gives, item by item, as it is generated.

    Leaving the loop early, or ``close()``, stops the generation at its next
    token, and the cache keeps what was evaluated for the next call.
    ``result`` is the call's whole result once the generation has ended. Use
    it in a ``with`` block, or iterate it in a ``for`` loop without keeping
    another reference, to stop it deterministically. Other calls on the same
    object wait until the stream's generation has ended.

    Subclasses name the request's callback field and type and turn each
    callback's argument into an item (on the model's thread, during the
    callback: the argument is valid only then).
    """

    _END = object()
    callback_field = ""
    callback_type: Any = None

    @staticmethod
    def item(value: Any) -> Any:
        raise NotImplementedError

    def __init__(self, model: Model, run: Callable[[Call, Any], Any],
                 progress: Optional[ProgressCallback]) -> None:
        self._model = model
        self._pieces: "queue.Queue[Any]" = queue.Queue()
        self._stopping = [False]  # shared with the call, which must not keep the stream alive
        self._ended = False
        self._call = model._submit(partial(_stream_work, run, type(self), self._pieces, self._stopping),
                                   progress)
        model._streams.add(self)

    def __iter__(self) -> "Stream[T]":
        return self

    def __next__(self) -> T:
        if self._ended:
            raise StopIteration
        try:
            piece = self._pieces.get()
        except KeyboardInterrupt:
            self._stopping[0] = True
            self._model._stop(self._call)
            self._ended = True
            raise
        if piece is Stream._END:
            self._ended = True
            self._outcome()  # raises the generation's error, if any
            raise StopIteration
        return piece

    def close(self) -> None:
        """Stops the generation (at its next token, or inside the prompt)."""
        self._ended = True
        if not self._stopping[0]:
            self._stopping[0] = True
            self._model._cancel_call(self._call)

    @property
    def result(self) -> Any:
        """The whole result; waits for the generation to end."""
        return self._outcome()

    def _outcome(self) -> Any:
        return self._model._wait(self._call)

    def __enter__(self) -> "Stream[T]":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if not self._ended:
                self.close()
        except Exception:  # noqa: BLE001 - interpreter shutdown
            pass


class TextStream(Stream[str]):
    """The text of a generation, piece by piece (whole characters), as it is
    generated; ``result`` is the whole :class:`GenerationResult`. See
    :class:`Stream` for stopping it."""

    callback_field = "on_token"
    callback_type = r.TokenCallback

    @staticmethod
    def item(value: Optional[bytes]) -> str:
        return (value or b"").decode("utf-8", "replace")

    @property
    def result(self) -> GenerationResult:
        """The whole result; waits for the generation to end."""
        return self._outcome()


def _stream_work(run: Callable[[Call, Any], Any], kind: Type[Stream], pieces: "queue.Queue[Any]",
                 stopping: list, call: Call) -> Any:
    """On the model's thread: a generation whose items go to the queue."""

    def on_item(value: Any, user_data: Any) -> bool:
        if stopping[0]:
            return False
        try:
            pieces.put(kind.item(value))
        except BaseException as e:  # noqa: BLE001 - nothing may cross into C
            return call.stopped_by_callback(e)
        return not stopping[0]

    callback = kind.callback_type(on_item)
    try:
        return run(call, callback)
    finally:
        pieces.put(Stream._END)


def generation(model: Model, entry: str, request: Any, output_type: type, stream: bool,
               progress: Optional[ProgressCallback],
               cleanup: Optional[Callable[[], None]] = None,
               take: Callable[[Any], Any] = GenerationResult.take,
               stream_type: Type[Stream] = TextStream) -> Any:
    """Runs the entry point ``entry(handle, &request, &output)`` on the
    model's thread, whole or as a ``stream_type`` stream (whose callback goes
    into the request); the result is ``take(output)``, which also releases
    what the output holds, after a failure too. ``cleanup`` runs once the call
    has ended."""
    field, no_callback = stream_type.callback_field, stream_type.callback_type

    def run(call: Call, callback: Any) -> Any:
        setattr(request, field, callback)
        out = output_type()
        try:
            _library.call(getattr(_library.api(), entry), model._address(), ctypes.byref(request),
                          ctypes.byref(out))
        finally:
            setattr(request, field, no_callback())  # the callback holds the call: no cycle left behind
            result = take(out)
            if cleanup is not None:
                cleanup()
        return result

    if stream:
        return stream_type(model, run, progress)
    return model._run(lambda call: run(call, no_callback()), progress)
