"""The life of a model object: its own thread for calls, closing, cancelling.

Every model object (Llm, Vlm, Embedding) makes all of its calls, its create
and destroy included, on one thread of its own: llama.cpp computes with the
thread team of the calling thread, and a handle used from one thread keeps
the machine's cores busy instead of sharing them between teams. The calling
Python thread waits for the call with the interpreter's lock released, so:

- other Python threads run while a call runs;
- Ctrl-C reaches the waiting main thread at once: it cancels the call
  (kavio_*_cancel, repeated until the call has stopped; a create is stopped
  through its progress report) and then raises KeyboardInterrupt;
- calls from several Python threads on one object run one after the other;
- closing runs after the calls already made, never during one, and a
  finalizer only queues the close behind them.

Callbacks run on the object's thread; an exception a callback raises stops
the call and is raised again in the caller once the call has returned.
"""
from __future__ import annotations

import ctypes
import queue
import threading
import warnings
import weakref
from functools import partial
from typing import Any, Callable, List, Optional

from . import _library, errors
from ._progress import ProgressCallback, ProgressKind, Reporting


class Call:
    """One call on a model's thread: the work, its outcome and its callbacks."""

    def __init__(self, work: Callable[["Call"], Any], progress: Optional[ProgressCallback] = None,
                 wants_reports: bool = False) -> None:
        self.work = work
        self.progress = progress
        self.wants_reports = wants_reports or progress is not None
        self.done = threading.Event()
        self.result: Any = None
        self.error: Optional[BaseException] = None
        self.callback_error: Optional[BaseException] = None
        self.interrupted = False  # the caller gave up waiting (Ctrl-C): stop at the next chance

    def stopped_by_callback(self, error: BaseException) -> bool:
        """Records a callback's exception (the first one) and answers False,
        which stops the call."""
        if self.callback_error is None:
            self.callback_error = error
        return False

    def report(self, kind: int, done: int, total: int) -> bool:
        """The progress hook's answer for this call; never raises."""
        if self.interrupted or self.callback_error is not None:
            return False
        if self.progress is None:
            return True
        try:
            kind_value: Any = ProgressKind(kind)
        except ValueError:
            kind_value = kind
        try:
            return self.progress(kind_value, done, total) is not False
        except BaseException as e:  # noqa: BLE001 - nothing may cross into C
            return self.stopped_by_callback(e)


class Worker:
    """A thread that runs submitted functions one after the other."""

    def __init__(self) -> None:
        self._jobs: "queue.SimpleQueue[Optional[Callable[[], None]]]" = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._loop, name="kavio-call", daemon=True)
        self.thread.start()

    def submit(self, job: Callable[[], None]) -> None:
        self._jobs.put(job)

    def stop(self) -> None:
        self._jobs.put(None)

    def _loop(self) -> None:
        while True:
            job = self._jobs.get()
            if job is None:
                return
            job()
            del job  # holds the object it ran for: let it go while the thread waits


# Threads of closed objects, kept for the next object (a thread that has
# computed keeps its team; reusing it saves making another).
_idle: List[Worker] = []
_idle_lock = threading.Lock()
_IDLE_KEPT = 4


def _take_worker() -> Worker:
    with _idle_lock:
        if _idle:
            return _idle.pop()
    return Worker()


def _give_back_worker(worker: Worker) -> None:
    with _idle_lock:
        if len(_idle) < _IDLE_KEPT:
            _idle.append(worker)
            return
    worker.stop()


_open_models: "weakref.WeakSet[Model]" = weakref.WeakSet()


class Model:
    """Base of the model objects: a runtime handle with its own call thread.

    Subclasses name their destroy and cancel entry points in
    ``_destroy_entry`` and ``_cancel_entry`` and pass the create entry point
    and its filled record to ``__init__``.
    """

    _destroy_entry = ""
    _cancel_entry = ""

    def __init__(self, create_entry: str, record: Any, progress: Optional[ProgressCallback]) -> None:
        self._lock = threading.RLock()  # also taken by finalizers, which may run inside a locked block
        self._handle: Optional[int] = None
        self._closed = True  # until created
        self._closing: Optional[Call] = None
        self._current: Optional[Call] = None
        self._progress = progress
        self._streams: "weakref.WeakSet[Any]" = weakref.WeakSet()  # open streams, stopped by close()
        self._worker = _take_worker()
        self._closed = False
        try:
            self._run(partial(self._create, create_entry, record), progress, wants_reports=True)
        except BaseException:
            self._closed = True
            # After the create (which may still be running when Ctrl-C came).
            self._worker.submit(partial(_give_back_worker, self._worker))
            raise
        _open_models.add(self)

    # -- calls ---------------------------------------------------------------

    def _create(self, create_entry: str, record: Any, call: Call) -> None:
        handle = ctypes.c_void_p()
        _library.call(getattr(_library.api(), create_entry), ctypes.byref(record), ctypes.byref(handle))
        with self._lock:
            self._handle = handle.value
        if call.interrupted:  # nobody waits for this handle any more
            self._destroy_handle()

    def _entry(self, name: str, *args: Any) -> None:
        """Calls the entry point ``name(handle, *args)`` on the object's thread."""
        self._run(lambda call: _library.call(getattr(_library.api(), name), self._address(), *args))

    def _query(self, name: str, request: Any, output: Any, convert: Callable[[Any], Any],
               progress: Optional[ProgressCallback] = None) -> Any:
        """Calls ``name(handle, [&request,] &output)`` on the object's thread
        and returns ``convert(output)``; convert also runs after a failure, to
        release what the output holds."""
        arguments = ([ctypes.byref(request)] if request is not None else []) + [ctypes.byref(output)]

        def run(call: Call) -> Any:
            try:
                _library.call(getattr(_library.api(), name), self._address(), *arguments)
            except BaseException:
                convert(output)
                raise
            return convert(output)

        return self._run(run, progress)

    def _run(self, work: Callable[[Call], Any], progress: Optional[ProgressCallback] = None,
             wants_reports: bool = False) -> Any:
        """Runs work(call) on the object's thread and returns its result."""
        call = self._submit(work, progress, wants_reports)
        return self._wait(call)

    def _submit(self, work: Callable[[Call], Any], progress: Optional[ProgressCallback] = None,
                wants_reports: bool = False) -> Call:
        if threading.current_thread() is self._worker.thread:
            raise errors.BusyError(
                f"{type(self).__name__} called from one of its own callbacks: the handle is busy "
                "with the call that runs the callback")
        call = Call(work, progress, wants_reports)
        with self._lock:
            if self._closed:
                raise errors.ClosedError(f"this {type(self).__name__} is closed")
            self._worker.submit(partial(self._execute, call))
        return call

    def _execute(self, call: Call) -> None:
        """On the object's thread: runs one call and records its outcome."""
        with self._lock:
            self._current = call
        try:
            if call.wants_reports:
                with Reporting(call.report):
                    call.result = call.work(call)
            else:
                call.result = call.work(call)
        except BaseException as e:  # noqa: BLE001 - handed to the waiting thread
            call.error = e
        finally:
            with self._lock:
                self._current = None
            if call.callback_error is not None:
                call.result, call.error = None, call.callback_error
            call.done.set()

    def _wait(self, call: Call) -> Any:
        try:
            call.done.wait()
        except KeyboardInterrupt:
            self._stop(call)
            raise
        if call.error is not None:
            raise call.error
        return call.result

    def _stop(self, call: Call) -> None:
        """Cancels a call and waits until it has stopped (a second Ctrl-C
        gives up waiting; the call then ends on its own thread)."""
        call.interrupted = True
        while True:
            self._cancel_call(call)
            if call.done.wait(0.05):
                return

    def _cancel_call(self, call: Call) -> None:
        with self._lock:
            if self._current is call and self._handle is not None:
                getattr(_library.api(), self._cancel_entry)(self._handle)

    def _address(self) -> int:
        """The handle, on the object's thread during a call."""
        assert self._handle is not None
        return self._handle

    # -- lifetime ------------------------------------------------------------

    def cancel(self) -> None:
        """Stops the call running on this object now, from any thread.

        A generation then returns what it generated so far with finish reason
        ``"user"``; an embed or rerank raises :class:`CancelledError`. A cancel
        when no call runs is forgotten, and after ``close()`` it does nothing.
        """
        with self._lock:
            if self._handle is not None and self._current is not None:
                _library.call(getattr(_library.api(), self._cancel_entry), self._handle)

    def close(self) -> None:
        """Releases the model once the calls already made have returned;
        streams still open are stopped first.

        Later calls raise :class:`ClosedError`; closing again does nothing.
        """
        if threading.current_thread() is self._worker.thread:
            raise errors.BusyError(f"{type(self).__name__}.close() from one of its own callbacks")
        for stream in list(self._streams):
            stream.close()
        with self._lock:
            if self._closing is None:
                if self._closed:
                    return
                self._closed = True
                self._closing = Call(self._close_work)
                self._worker.submit(partial(self._execute, self._closing))
            closing = self._closing
        closing.done.wait()
        _open_models.discard(self)
        if closing.error is not None:
            raise closing.error

    @property
    def closed(self) -> bool:
        """True once ``close()`` was called."""
        return self._closed

    def _close_work(self, call: Call) -> None:
        try:
            self._destroy_handle()
        finally:
            _give_back_worker(self._worker)

    def _destroy_handle(self) -> None:
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is not None:
            _library.call(getattr(_library.api(), self._destroy_entry), handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        # Never waits and never destroys on this thread: the close is queued
        # behind the calls already made, on the object's own thread.
        try:
            if self._closed:
                return
            self._closed = True
            warnings.warn(f"unclosed {type(self).__name__}: use 'with' or close()", ResourceWarning,
                          stacklevel=2)
            self._closing = Call(self._close_work)
            self._worker.submit(partial(self._execute, self._closing))
        except Exception:  # noqa: BLE001 - interpreter shutdown
            pass


def close_all(timeout: float = 5.0) -> None:
    """At interpreter exit: cancels what runs and closes every open object."""
    for model in list(_open_models):
        try:
            with model._lock:
                current = model._current
            if current is not None:
                current.interrupted = True
                model._cancel_call(current)
            closer = threading.Thread(target=model.close, daemon=True)
            closer.start()
            closer.join(timeout)
        except Exception:  # noqa: BLE001 - best effort at exit
            pass
