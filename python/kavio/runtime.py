"""What the runtime offers besides models: versions, plugins and devices."""
from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import FrozenSet, List, Optional

from . import _library, _values
from . import _records as r
from .errors import Error


@dataclass(frozen=True)
class Device:
    """A device a plugin can run models on; ``name`` is what ``device=`` takes."""

    name: str
    description: str


@dataclass(frozen=True)
class Plugin:
    """A registered plugin: its id, version and model kinds ("llm", "vlm", "embedding")."""

    id: str
    version: Optional[str]
    kinds: FrozenSet[str]


_KINDS = ((r.MODALITY_LLM, "llm"), (r.MODALITY_VLM, "vlm"), (r.MODALITY_EMBEDDING, "embedding"))


def version() -> str:
    """The runtime's version text."""
    return _library.api().version().decode("utf-8", "replace")


def plugins() -> List[Plugin]:
    """The registered plugins, by id."""
    capi = _library.api()
    listing = r.PluginList()
    _library.call(capi.get_plugin_list, ctypes.byref(listing))
    try:
        ids = [listing.plugin_ids[i].decode("utf-8", "replace") for i in range(listing.plugin_count)]
    finally:
        _library.free(listing.plugin_ids)
    found = []
    for plugin_id in ids:
        raw = plugin_id.encode()
        bits = ctypes.c_uint32()
        try:
            _library.call(capi.get_plugin_modalities, raw, ctypes.byref(bits))
        except Error:  # the plugin failed to load: no kinds (the log says why)
            pass
        kinds = frozenset(name for bit, name in _KINDS if bits.value & bit)
        text = capi.get_plugin_version(raw)
        found.append(Plugin(plugin_id, text.decode("utf-8", "replace") if text else None, kinds))
    return found


def devices(plugin: str = "llama_cpp") -> List[Device]:
    """The devices a plugin can run models on."""
    request = r.GetDeviceListInput(_values.text(plugin, "plugin"))
    out = r.GetDeviceListOutput()
    _library.call(_library.api().get_device_list, ctypes.byref(request), ctypes.byref(out))
    try:
        return [Device((out.device_names[i] or b"").decode("utf-8", "replace"),
                       (out.device_descriptions[i] or b"").decode("utf-8", "replace"))
                for i in range(out.device_count)]
    finally:
        _library.free(out.device_names)
        _library.free(out.device_descriptions)
