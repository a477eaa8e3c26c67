"""The runtime's log lines in Python's logging, under the logger "kavio".

libkavio and its plugins hand every line to one hook; the package installs a
hook that passes each line to ``logging.getLogger("kavio")`` with the level
mapped (trace -> 5, debug -> DEBUG, info -> INFO, warn -> WARNING, error ->
ERROR), and keeps the runtime's threshold at the logger's effective level, so
that lines nobody would see are never formatted. The hook may run on any
thread, the inference library's own included.
"""
from __future__ import annotations

import _thread
import logging
from types import SimpleNamespace

from . import _records as r

logger = logging.getLogger("kavio")

TRACE = 5
_PYTHON_LEVELS = (TRACE, logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR)
_SILENT = len(_PYTHON_LEVELS)  # a runtime threshold above every level


def _on_line(level: int, line: bytes) -> None:
    try:
        python_level = _PYTHON_LEVELS[level] if 0 <= level < _SILENT else logging.ERROR
        logger.log(python_level, "%s", line.decode("utf-8", "replace") if line else "")
    except KeyboardInterrupt:  # not lost: raised again in the main thread after the call
        _thread.interrupt_main()
    except BaseException:  # nothing may cross into C; logging reports its own handler errors
        pass


_hook = r.LogFn(_on_line)  # kept for the life of the process


def threshold() -> int:
    """The runtime level at which lines start to be seen by the logger."""
    for level, python_level in enumerate(_PYTHON_LEVELS):
        if logger.isEnabledFor(python_level):
            return level
    return _SILENT


def install(capi: SimpleNamespace) -> None:
    """Routes the runtime's lines to the logger."""
    sync(capi)
    capi.set_log(_hook)


def sync(capi: SimpleNamespace) -> None:
    """Brings the runtime's threshold to the logger's current level."""
    level = threshold()
    if capi.log_level.value != level:
        capi.log_level.value = level


def silence(capi: SimpleNamespace) -> None:
    """No more lines reach Python (at interpreter exit)."""
    capi.log_hook.value = None
