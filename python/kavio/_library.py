"""Finding, loading and initialising libkavio, and the call conventions every
wrapper shares: a failed status becomes the exception of its family with the
calling thread's last error text, and texts handed out by the runtime are
copied and released.

libkavio is looked for in this order:
  1. ``KAVIO_LIBRARY``: the path of ``libkavio.so``, or a directory holding it;
  2. ``lib/libkavio.so.0`` inside the package (an installation with the
     libraries, see ``scripts/python_env.sh``).
The plugins are found by libkavio itself, next to it (``llama_cpp/``), or in
``KAVIO_PLUGIN_PATH``.
"""
from __future__ import annotations

import atexit
import ctypes
import os
import threading
from pathlib import Path
from types import SimpleNamespace
from typing import Optional

from . import _capi, _logging, errors

_ALREADY_INITIALIZED = -1006

_load_lock = threading.Lock()
_api: Optional[SimpleNamespace] = None
_path: Optional[Path] = None


def library_path() -> Path:
    """Where libkavio is taken from (see the module's documentation)."""
    configured = os.environ.get("KAVIO_LIBRARY")
    if configured:
        path = Path(configured)
        if path.is_dir():
            path = path / "libkavio.so"
        if not path.is_file():
            raise errors.LibraryError(f"KAVIO_LIBRARY names {configured}, where there is no libkavio.so")
        return path
    bundled = Path(__file__).resolve().parent / "lib"
    path = next((p for p in (bundled / "libkavio.so.0", bundled / "libkavio.so") if p.is_file()),
                bundled / "libkavio.so")
    if not path.is_file():
        raise errors.LibraryError(
            "libkavio.so is not installed with the package and KAVIO_LIBRARY is not set: set "
            "KAVIO_LIBRARY to the libkavio.so of a kavio build or installation, or install the "
            "package with its libraries (scripts/python_env.sh)")
    return path


def api() -> SimpleNamespace:
    """The typed entry points of the loaded, initialised libkavio."""
    if _api is None:
        _load()
    return _api  # type: ignore[return-value]


def _load() -> None:
    global _api, _path
    with _load_lock:
        if _api is not None:
            return
        path = library_path()
        try:
            lib = ctypes.CDLL(str(path))
            capi = _capi.bind(lib)
        except (OSError, AttributeError) as e:
            raise errors.LibraryError(f"cannot use {path}: {e}") from e
        errors._status_message = lambda code: capi.get_error_message(code).decode("utf-8", "replace")
        _logging.install(capi)
        status = capi.init()
        if status not in (0, _ALREADY_INITIALIZED):
            raise errors.error_for(status, _text(capi.last_error_message()))
        _path = path
        _api = capi
        atexit.register(_logging.silence, capi)


def loaded_path() -> Path:
    """The file libkavio was loaded from."""
    api()
    return _path  # type: ignore[return-value]


def _text(value: Optional[bytes]) -> str:
    return value.decode("utf-8", "replace") if value else ""


def check(status: int) -> None:
    """Raises the exception of a failed status, with the thread's last error."""
    if status != 0:
        raise failure(status)


def failure(status: int) -> errors.Error:
    """The exception of a failed status, with the thread's last error text
    (every call that returns a status leaves its own outcome there)."""
    return errors.error_for(status, _text(api().last_error_message()))


def prepare() -> None:
    """Before a call: the runtime's log threshold follows the logger's level."""
    _logging.sync(api())


def call(function, *args) -> None:
    """Calls an entry point that returns a status; raises on failure (and
    NotSupportedError for an optional entry point this libkavio lacks)."""
    if function is None:
        raise errors.NotSupportedError("the loaded libkavio has no entry point for this call")
    prepare()
    check(function(*args))


def take_text(address: Optional[int]) -> str:
    """The text at a malloc'd address handed out by the runtime, which is
    released; "" for NULL."""
    if not address:
        return ""
    try:
        return ctypes.string_at(address).decode("utf-8", "replace")
    finally:
        api().free(address)


def free(pointer) -> None:
    """Releases a buffer the runtime handed out (a ctypes pointer or address)."""
    if pointer:
        api().free(ctypes.cast(pointer, ctypes.c_void_p))
