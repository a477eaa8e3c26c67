"""kavio's exceptions: one class per family of the runtime's status codes.

Every failure of the runtime reaches Python as an instance of a subclass of
:class:`Error` carrying the status ``code`` (the C interface's number), its
``status`` name (``"KAVIO_ERROR_INVALID_ARGUMENT"``) and ``message``, the
runtime's explanation of what went wrong on the calling thread (the last error
text), or the status's own message when the runtime gave none.
"""
from __future__ import annotations

from typing import Callable, Dict, Optional, Tuple, Type

# Every status code of kavio.h: number -> name. The family classes below are
# assigned per code in _FAMILY.
STATUS_NAMES: Dict[int, str] = {
    0: "KAVIO_OK",
    -1000: "KAVIO_ERROR_UNKNOWN",
    -1001: "KAVIO_ERROR_INVALID_ARGUMENT",
    -1002: "KAVIO_ERROR_UNKNOWN_DEVICE",
    -1003: "KAVIO_ERROR_OUT_OF_MEMORY",
    -1004: "KAVIO_ERROR_FILE_NOT_FOUND",
    -1005: "KAVIO_ERROR_NOT_INITIALIZED",
    -1006: "KAVIO_ERROR_ALREADY_INITIALIZED",
    -1007: "KAVIO_ERROR_CANCELLED",
    -1008: "KAVIO_ERROR_NOT_SUPPORTED",
    -1009: "KAVIO_ERROR_PARAMETER_NOT_SUPPORTED",
    -1010: "KAVIO_ERROR_BUSY",
    -1100: "KAVIO_ERROR_NETWORK",
    -1101: "KAVIO_ERROR_HUB_AUTH_REQUIRED",
    -1102: "KAVIO_ERROR_HUB_MODEL_NOT_FOUND",
    -1103: "KAVIO_ERROR_HUB_RATE_LIMITED",
    -1104: "KAVIO_ERROR_HUB_SERVER",
    -1105: "KAVIO_ERROR_MANIFEST_PARSE",
    -1200: "KAVIO_ERROR_MODEL_LOAD",
    -1201: "KAVIO_ERROR_INVALID_MODEL_FORMAT",
    -1210: "KAVIO_ERROR_PLUGIN_LOAD",
    -1211: "KAVIO_ERROR_INVALID_PLUGIN",
    -1300: "KAVIO_ERROR_TOKENIZE",
    -1301: "KAVIO_ERROR_CONTEXT_LENGTH_EXCEEDED",
    -1310: "KAVIO_ERROR_GENERATION",
    -1311: "KAVIO_ERROR_PROMPT_TOO_LONG",
    -1400: "KAVIO_ERROR_IMAGE_LOAD",
    -1401: "KAVIO_ERROR_UNSUPPORTED_IMAGE_FORMAT",
    -1410: "KAVIO_ERROR_AUDIO_LOAD",
    -1411: "KAVIO_ERROR_UNSUPPORTED_AUDIO_FORMAT",
    -1420: "KAVIO_ERROR_MULTIMODAL_GENERATION",
    -1500: "KAVIO_ERROR_EMBEDDING",
    -1501: "KAVIO_ERROR_INVALID_EMBEDDING_OUTPUT",
}

INVALID_ARGUMENT = -1001
NOT_INITIALIZED = -1005
BUSY = -1010

# Set by the library loader: the runtime's static message of a code.
_status_message: Optional[Callable[[int], str]] = None


class Error(Exception):
    """Base class of every error kavio raises.

    Attributes:
        code: the status code of the C interface (a negative number).
        status: the code's name, e.g. ``"KAVIO_ERROR_MODEL_LOAD"``.
        message: what went wrong, as the runtime explained it.
    """

    default_code = -1000

    def __init__(self, message: str = "", code: Optional[int] = None) -> None:
        self.code: int = self.default_code if code is None else int(code)
        self.status: str = STATUS_NAMES.get(self.code, "KAVIO_ERROR_UNKNOWN")
        self.message: str = message or status_message(self.code)
        super().__init__(f"{self.message} ({self.status})")


class UnknownError(Error):
    """The runtime failed for a reason it could not classify (-1000)."""


class InvalidArgumentError(Error, ValueError):
    """An argument was refused: a bad value, a bound exceeded, an unknown device."""

    default_code = INVALID_ARGUMENT


class OutOfMemoryError(Error, MemoryError):
    """Memory (host or device) ran out or would not fit the request."""

    default_code = -1003


class FileError(Error):
    """A file was not found or could not be read."""

    default_code = -1004


class NotInitializedError(Error):
    """The runtime or the handle is not ready (never created, or already closed)."""

    default_code = NOT_INITIALIZED


class ClosedError(NotInitializedError):
    """The object was used after ``close()``."""


class CancelledError(Error):
    """The call was cancelled (``cancel()``, a progress callback, Ctrl-C)."""

    default_code = -1007


class NotSupportedError(Error):
    """The plugin or model cannot do this, or does not take this parameter."""

    default_code = -1008


class BusyError(Error):
    """The runtime or the handle is busy, e.g. a call from a handle's own callback."""

    default_code = BUSY


class NetworkError(Error):
    """A network or model hub failure."""

    default_code = -1100


class ModelLoadError(Error):
    """The model file could not be loaded or has an invalid format."""

    default_code = -1200


class PluginError(Error):
    """The plugin is unknown or failed to load."""

    default_code = -1211


class TokenizeError(Error):
    """The text could not be tokenized."""

    default_code = -1300


class ContextLengthError(Error):
    """The prompt does not fit the context."""

    default_code = -1301


class GenerationError(Error):
    """Text generation failed."""

    default_code = -1310


class MediaError(Error):
    """An image or audio clip could not be loaded, or multimodal generation failed."""

    default_code = -1420


class EmbeddingError(Error):
    """Embedding inference failed or gave invalid output."""

    default_code = -1500


class LibraryError(NotInitializedError):
    """libkavio could not be found, loaded or initialised."""


_FAMILY: Dict[int, Type[Error]] = {}
for _cls, _codes in (
    (UnknownError, (-1000,)),
    (InvalidArgumentError, (-1001, -1002)),
    (OutOfMemoryError, (-1003,)),
    (FileError, (-1004,)),
    (NotInitializedError, (-1005, -1006)),
    (CancelledError, (-1007,)),
    (NotSupportedError, (-1008, -1009)),
    (BusyError, (-1010,)),
    (NetworkError, (-1100, -1101, -1102, -1103, -1104, -1105)),
    (ModelLoadError, (-1200, -1201)),
    (PluginError, (-1210, -1211)),
    (TokenizeError, (-1300,)),
    (ContextLengthError, (-1301, -1311)),
    (GenerationError, (-1310,)),
    (MediaError, (-1400, -1401, -1410, -1411, -1420)),
    (EmbeddingError, (-1500, -1501)),
):
    for _code in _codes:
        _FAMILY[_code] = _cls
del _cls, _codes, _code


def family_of(code: int) -> Type[Error]:
    """The exception class raised for a status code."""
    return _FAMILY.get(code, UnknownError)


def status_message(code: int) -> str:
    """The runtime's static message of a status code."""
    if _status_message is not None:
        return _status_message(code)
    return STATUS_NAMES.get(code, "Unknown error code")


def error_for(code: int, message: str = "") -> Error:
    """The exception for a failed call's status and last error text."""
    return family_of(code)(message, code)


__all__: Tuple[str, ...] = tuple(
    name for name, value in globals().items()
    if isinstance(value, type) and issubclass(value, Error) and not name.startswith("_")
)
