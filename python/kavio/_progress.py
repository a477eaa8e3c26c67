"""Progress reports of long calls, routed to the callback of the call that
runs on the reporting thread, and a ready progress bar for terminals.

The runtime has one process-wide progress hook. The package installs it only
while some call wants reports (a create, or a call given a progress
callback), and each report goes to the call running on the thread that made
it (every model object makes its calls on a thread of its own).
"""
from __future__ import annotations

import enum
import sys
import threading
import time
from typing import Callable, Optional, TextIO, Union

from . import _records as r
from ._library import api


class ProgressKind(enum.IntEnum):
    """What a progress report is about."""

    MODEL_LOAD = r.PROGRESS_MODEL_LOAD  #: loading weights; done/total in thousandths
    PROMPT = r.PROGRESS_PROMPT  #: evaluating a prompt; tokens (those reused from the cache not counted)
    EMBEDDING = r.PROGRESS_EMBEDDING  #: an embed or rerank; rows


#: A progress callback: ``callback(kind, done, total)``; returning False
#: cancels the call (as ``cancel()`` does), anything else lets it go on.
ProgressCallback = Callable[[ProgressKind, int, int], Optional[bool]]

_route = threading.local()  # .report: Callable[[int, int, int], bool] of the running call
_users = 0
_users_lock = threading.Lock()


def _on_report(user_data, kind, handle, done, total) -> bool:
    try:
        report = getattr(_route, "report", None)
        return True if report is None else bool(report(kind, done, total))
    except BaseException:  # noqa: BLE001 - nothing may cross into C (Call.report catches its own)
        return False


_hook = r.ProgressFn(_on_report)  # kept for the life of the process


class Reporting:
    """While entered on a thread: the hook is installed and this thread's
    reports go to ``report`` (which must not raise)."""

    def __init__(self, report: Callable[[int, int, int], bool]) -> None:
        self._report = report

    def __enter__(self) -> "Reporting":
        global _users
        with _users_lock:
            if _users == 0:
                api().set_progress(_hook, None)
            _users += 1
        _route.report = self._report
        return self

    def __exit__(self, *exc) -> None:
        global _users
        _route.report = None
        with _users_lock:
            _users -= 1
            if _users == 0:
                api().set_progress(r.ProgressFn(), None)


def progress_bar(stream: Optional[TextIO] = None) -> ProgressCallback:
    """A progress callback that draws a one-line bar on a terminal.

    It shows model loading in percent, prompts of 256 tokens or more as tokens
    done of total and tokens per second, and embedding rows; it draws nothing
    when ``stream`` (default: standard error) is not a terminal.
    """
    out = stream if stream is not None else sys.stderr
    state = {"kind": None, "first_done": 0, "first_time": 0.0, "last_done": -1}

    def draw(kind: Union[ProgressKind, int], done: int, total: int) -> None:
        now = time.monotonic()
        if kind != state["kind"] or done < state["last_done"]:  # a new operation
            state.update(kind=kind, first_done=done, first_time=now)
        state["last_done"] = done
        if not out.isatty() or (kind == ProgressKind.PROMPT and total < 256):
            return
        if kind == ProgressKind.MODEL_LOAD:
            line = f"kavio: loading model {done * 100 // max(total, 1):3d}%"
        elif kind == ProgressKind.PROMPT:
            line = f"kavio: prompt {done}/{total} tokens"
            seconds = now - state["first_time"]
            if seconds > 0:
                line += f", {(done - state['first_done']) / seconds:.1f} tokens/s"
        else:
            line = f"kavio: embedding {done}/{total} rows"
        out.write("\r\033[K" + (line if done < total else ""))
        out.flush()

    return draw
