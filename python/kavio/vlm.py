"""Generation from text with images and audio: :class:`Vlm`."""
from __future__ import annotations

import ctypes
import os
import shutil
import tempfile
from dataclasses import dataclass
from functools import partial
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Union

from . import _library, _values
from . import _records as r
from ._chat import ChatRequest, message_dict
from ._generation import GenerationResult, GenerationSettings, TextStream, generation
from ._handle import Model
from ._loading import fill_context
from ._progress import ProgressCallback
from .chat import ChatResult, ChatStream
from .errors import BusyError, ClosedError, InvalidArgumentError
from .llm import Message, message_parts
from .stats import RuntimeStats

#: An image or audio clip: a path, or the file's bytes.
Media = Union[str, os.PathLike, bytes, bytearray, memoryview]


@dataclass(frozen=True)
class Capabilities:
    """What the loaded projector accepts."""

    vision: bool
    audio: bool


class _MediaFiles:
    """The paths of a request's media; bytes are written to private
    temporary files, removed by ``remove()`` once the call has ended."""

    def __init__(self) -> None:
        self._directory: Optional[str] = None

    def paths(self, items: Sequence[Media], kind: str) -> List[bytes]:
        if isinstance(items, (str, bytes, bytearray, memoryview, os.PathLike)):
            items = [items]
        paths = []
        for i, item in enumerate(items):
            if isinstance(item, (bytes, bytearray, memoryview)):
                if self._directory is None:
                    self._directory = tempfile.mkdtemp(prefix="kavio-media-")
                path = os.path.join(self._directory, f"{kind}{i}")
                with open(path, "xb") as f:
                    f.write(item)
                paths.append(os.fsencode(path))
            else:
                paths.append(_values.path(item, f"{kind}[{i}]"))
        return paths

    def remove(self) -> None:
        if self._directory is not None:
            shutil.rmtree(self._directory, ignore_errors=True)
            self._directory = None


class Vlm(Model):
    """A language model with a projector, for text from images and audio.

    Arguments are those of :class:`kavio.Llm`, plus ``mmproj_path``, the
    projector file.
    """

    _destroy_entry = "vlm_destroy"
    _cancel_entry = "vlm_cancel"

    def __init__(self, model_path: Union[str, os.PathLike], mmproj_path: Union[str, os.PathLike], *,
                 n_ctx: int = 0, n_threads: int = 0, n_threads_batch: Optional[int] = None,
                 n_batch: int = 0, n_ubatch: int = 0, n_seq_max: int = 0, device: Optional[str] = None,
                 n_gpu_layers: int = -1, chat_template: Optional[str] = None,
                 chat_template_path: Union[str, os.PathLike, None] = None, plugin: str = "llama_cpp",
                 progress: Optional[ProgressCallback] = None) -> None:
        record = r.VlmCreateInput()
        record.model_path = _values.path(model_path, "model_path")
        record.mmproj_path = _values.path(mmproj_path, "mmproj_path")
        fill_context(record, plugin=plugin, n_ctx=n_ctx, n_threads=n_threads,
                     n_threads_batch=n_threads_batch, n_batch=n_batch, n_ubatch=n_ubatch,
                     n_seq_max=n_seq_max, device=device, n_gpu_layers=n_gpu_layers,
                     chat_template=chat_template, chat_template_path=chat_template_path)
        super().__init__("vlm_create", record, progress)

    def generate(self, prompt: str, *, images: Sequence[Media] = (), audio: Sequence[Media] = (),
                 stream: bool = False, progress: Optional[ProgressCallback] = None,
                 **options: Any) -> Union[GenerationResult, TextStream]:
        """Generates text from a prompt and media (paths or bytes).

        The prompt's media markers (as ``apply_chat_template`` writes them)
        take the images and clips in order; a prompt without markers gets all
        media in front of its text. Other keyword arguments as
        :meth:`kavio.Llm.generate`.
        """
        def start(image_paths: List[bytes], audio_paths: List[bytes]) -> Callable[..., Any]:
            settings = GenerationSettings(images=image_paths, audio=audio_paths, **options)
            request = r.VlmGenerateInput()
            request.prompt = _values.text(prompt, "prompt")
            request.config = ctypes.pointer(settings.config)
            return partial(generation, self, "vlm_generate", request, r.VlmGenerateOutput, stream,
                           progress or self._progress)

        return self._with_media(images, audio, start)

    def chat(self, messages: Sequence[Message], *, images: Sequence[Media] = (),
             audio: Sequence[Media] = (), stream: bool = False,
             progress: Optional[ProgressCallback] = None,
             **options: Any) -> Union[ChatResult, ChatStream]:
        """Answers a conversation, as :meth:`kavio.Llm.chat` (tools,
        reasoning, log-probabilities and generation options alike). A
        message's content is a str or a list of parts: ``{"type": "text",
        "text": ...}``, ``{"type": "image", "image": path_or_bytes}``,
        ``{"type": "audio", "audio": path_or_bytes}`` (also as "image_url" and
        "input_audio"); the media of the parts come first, in order, then
        ``images`` and ``audio``. Every call starts from an empty context."""
        part_images: List[Media] = []
        part_audio: List[Media] = []
        written = []
        for i, message in enumerate(messages):
            message = message_dict(message, i)
            if isinstance(message.get("content"), list):
                message["content"] = _typed_parts(message["content"], i, part_images, part_audio)
            written.append(message)

        def start(image_paths: List[bytes], audio_paths: List[bytes]) -> Callable[..., Any]:
            request = ChatRequest(written, images=image_paths, audio=audio_paths, **options)
            return partial(request.run, self, "vlm_chat", stream, progress or self._progress)

        return self._with_media([*part_images, *_listed(images)], [*part_audio, *_listed(audio)], start)

    def _with_media(self, images: Sequence[Media], audio: Sequence[Media],
                    start: Callable[[List[bytes], List[bytes]], Callable[..., Any]]) -> Any:
        """Runs a call on the paths of the media: ``start(image_paths,
        audio_paths)`` builds the request and gives the function that runs it
        with a ``cleanup`` keyword, which removes the files written for bytes
        once the call has ended (they are removed here when the call never
        started)."""
        files = _MediaFiles()
        try:
            run = start(files.paths(images, "images"), files.paths(audio, "audio"))
        except BaseException:
            files.remove()
            raise
        try:
            return run(cleanup=files.remove)
        except (ClosedError, BusyError):  # refused before it ran: nothing else removes the files
            files.remove()
            raise

    def apply_chat_template(self, messages: Sequence[Message]) -> str:
        """The prompt (with media markers) the chat template makes of the
        messages (as ``kavio_vlm_apply_chat_template`` renders them; ``chat``
        renders through the template's own chat support)."""
        array = (r.VlmChatMessage * max(len(messages), 1))()
        keep = []
        for i, message in enumerate(messages):
            role, content = message_parts(message, i)
            parts = _typed_parts(content, i, [], [])
            records = (r.VlmContentPart * max(len(parts), 1))()
            for j, part in enumerate(parts):
                records[j].type = part["type"].encode()
                records[j].value = _values.text(part["text"], "text") if "text" in part else None
            keep.append(records)
            array[i].role = _values.text(role, f"messages[{i}] role")
            array[i].contents = records
            array[i].content_count = len(parts)
        request = r.VlmApplyChatTemplateInput(array, len(messages), None, False, False)
        return self._query("vlm_apply_chat_template", request, r.VlmApplyChatTemplateOutput(),
                           lambda out: _library.take_text(out.prompt))

    @property
    def capabilities(self) -> Capabilities:
        """Whether the projector takes images and audio."""
        return self._query("vlm_get_capabilities", None, r.VlmCapabilities(),
                           lambda out: Capabilities(bool(out.supports_vision), bool(out.supports_audio)))

    def reset(self) -> None:
        """Forgets the conversation; the model stays loaded."""
        self._entry("vlm_reset")

    @property
    def stats(self) -> RuntimeStats:
        """Memory figures of the model and its context."""
        return self._query("vlm_get_runtime_stats", None, r.VlmRuntimeStats(), RuntimeStats.of)


def _listed(items: Any) -> List[Any]:
    return [items] if isinstance(items, (str, bytes, bytearray, memoryview, os.PathLike)) else list(items)


_PART_TYPES = {"text": "text", "image": "image", "image_url": "image", "audio": "audio",
               "input_audio": "audio"}


def _typed_parts(content: Any, index: int, images: List[Media], audio: List[Media]) -> List[Dict[str, str]]:
    """The parts of a message's content as ``{"type": "text", "text": ...}``,
    ``{"type": "image"}`` or ``{"type": "audio"}``, collecting the media in
    order."""
    if content is None:
        content = ""
    if isinstance(content, str):
        content = [{"type": "text", "text": content}]
    parts = []
    for j, part in enumerate(content):
        if not isinstance(part, Mapping) or part.get("type") not in _PART_TYPES:
            raise InvalidArgumentError(f"messages[{index}] part {j} must be a mapping with a type of "
                                       f"{', '.join(_PART_TYPES)}")
        kind = part["type"]
        family = _PART_TYPES[kind]
        if family == "text":
            text = part.get("text") or ""
            _values.text(text, f"messages[{index}] part {j} text")
            parts.append({"type": "text", "text": text})
        else:
            media = part.get(kind)
            if media is None:
                raise InvalidArgumentError(f"messages[{index}] part {j} has no '{kind}' (a path or bytes)")
            (images if family == "image" else audio).append(media)
            parts.append({"type": family})
    return parts
