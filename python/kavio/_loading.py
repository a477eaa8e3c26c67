"""How a language model is loaded: the fields the LLM and VLM create records
share, checked, and where the model runs (a device name, or an alias the
runtime resolves)."""
from __future__ import annotations

import ctypes
import os
from typing import Optional, Tuple, Union

from . import _library, _logging, _values
from . import _records as r

ALIASES = ("cpu", "gpu", "npu", "hybrid", "auto")


def fill_context(record: Union[r.LlmCreateInput, r.VlmCreateInput], *, plugin: str, n_ctx: int,
                 n_threads: int, n_threads_batch: Optional[int], n_batch: int, n_ubatch: int,
                 n_seq_max: int, device: Optional[str], n_gpu_layers: int, chat_template: Optional[str],
                 chat_template_path: Union[str, os.PathLike, None]) -> None:
    """Fills a create record's plugin, context, template and device fields."""
    record.plugin_id = _values.text(plugin, "plugin")
    for name, value in (("n_ctx", n_ctx), ("n_threads", n_threads),
                        ("n_threads_batch", n_threads if n_threads_batch is None else n_threads_batch),
                        ("n_batch", n_batch), ("n_ubatch", n_ubatch), ("n_seq_max", n_seq_max)):
        setattr(record, name, _values.integer(value, name, 0))
    record.chat_template = _values.optional_text(chat_template, "chat_template")
    if chat_template_path is not None:
        record.chat_template_path = _values.path(chat_template_path, "chat_template_path")
    record.device, record.n_gpu_layers = placement(record.plugin_id, device, n_gpu_layers)


def placement(plugin: bytes, device: Optional[str], n_gpu_layers: int) -> Tuple[Optional[bytes], int]:
    """The create record's device and n_gpu_layers for a device name or alias
    (None = "auto"); a fallback the runtime chose is logged at info level."""
    n_gpu_layers = _values.integer(n_gpu_layers, "n_gpu_layers", -1)
    if device is not None and _values.text(device, "device").lower().decode() not in ALIASES:
        return _values.text(device, "device"), n_gpu_layers
    capi = _library.api()
    request = r.ResolveDeviceInput(plugin, (device or "auto").lower().encode(), n_gpu_layers)
    resolved = r.ResolveDeviceOutput()
    try:
        _library.call(capi.resolve_device, ctypes.byref(request), ctypes.byref(resolved))
        name = ctypes.string_at(resolved.device) if resolved.device else None
        if resolved.note:
            _logging.logger.info("%s", ctypes.string_at(resolved.note).decode("utf-8", "replace"))
        return name, resolved.n_gpu_layers
    finally:
        _library.free(resolved.device)
        _library.free(resolved.note)
