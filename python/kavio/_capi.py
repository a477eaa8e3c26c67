"""The one table of the C entry points the package calls, with their types.

A new entry point of kavio.h becomes callable as ``api().<name>`` by adding one
row here (``OPTIONAL`` for entry points that an older libkavio may lack: they
are then ``None`` and the caller raises NotSupportedError).
"""
from __future__ import annotations

import ctypes
from ctypes import POINTER, c_char_p, c_int32, c_uint32, c_void_p
from types import SimpleNamespace
from typing import Dict, List, Optional, Tuple

from . import _records as r

_Handle = c_void_p
_HandleOut = POINTER(c_void_p)


def _p(record: type) -> type:
    return POINTER(record)


# name -> (result type, argument types)
SIGNATURES: Dict[str, Tuple[Optional[type], List[type]]] = {
    # Status, errors, memory, version.
    "kavio_get_error_message": (c_char_p, [c_int32]),
    "kavio_last_error_message": (c_char_p, []),
    "kavio_free": (None, [c_void_p]),
    "kavio_version": (c_char_p, []),
    # Logging, lifecycle, progress.
    "kavio_set_log": (c_int32, [r.LogFn]),
    "kavio_init": (c_int32, []),
    "kavio_deinit": (c_int32, []),
    "kavio_set_progress": (c_int32, [r.ProgressFn, c_void_p]),
    # LLM.
    "kavio_llm_create": (c_int32, [_p(r.LlmCreateInput), _HandleOut]),
    "kavio_llm_destroy": (c_int32, [_Handle]),
    "kavio_llm_generate": (c_int32, [_Handle, _p(r.LlmGenerateInput), _p(r.LlmGenerateOutput)]),
    "kavio_llm_apply_chat_template": (
        c_int32, [_Handle, _p(r.LlmApplyChatTemplateInput), _p(r.LlmApplyChatTemplateOutput)]),
    "kavio_llm_load_kv_cache": (c_int32, [_Handle, _p(r.KvCacheLoadInput), _p(r.KvCacheLoadOutput)]),
    "kavio_llm_save_kv_cache": (c_int32, [_Handle, _p(r.KvCacheSaveInput), _p(r.KvCacheSaveOutput)]),
    "kavio_llm_get_model_info": (c_int32, [_Handle, _p(r.LlmModelInfo)]),
    "kavio_llm_get_runtime_stats": (c_int32, [_Handle, _p(r.LlmRuntimeStats)]),
    "kavio_llm_reset": (c_int32, [_Handle]),
    "kavio_llm_tokenize": (c_int32, [_Handle, _p(r.TokenizeInput), _p(r.TokenizeOutput)]),
    "kavio_llm_detokenize": (c_int32, [_Handle, _p(r.DetokenizeInput), _p(r.DetokenizeOutput)]),
    "kavio_llm_cancel": (c_int32, [_Handle]),
    "kavio_llm_chat": (c_int32, [_Handle, _p(r.ChatInput), _p(r.ChatOutput)]),
    # Embedding.
    "kavio_embedding_create": (c_int32, [_p(r.EmbeddingCreateInput), _HandleOut]),
    "kavio_embedding_destroy": (c_int32, [_Handle]),
    "kavio_embedding_encode": (
        c_int32, [_Handle, _p(r.EmbeddingEncodeInput), _p(r.EmbeddingEncodeOutput)]),
    "kavio_embedding_encode_text": (
        c_int32, [_Handle, _p(r.EmbeddingEncodeTextInput), _p(r.EmbeddingEncodeOutput)]),
    "kavio_embedding_rerank": (
        c_int32, [_Handle, _p(r.EmbeddingRerankInput), _p(r.EmbeddingRerankOutput)]),
    "kavio_embedding_tokenize": (c_int32, [_Handle, _p(r.TokenizeInput), _p(r.TokenizeOutput)]),
    "kavio_embedding_get_runtime_stats": (c_int32, [_Handle, _p(r.EmbeddingRuntimeStats)]),
    "kavio_embedding_cancel": (c_int32, [_Handle]),
    # VLM.
    "kavio_vlm_create": (c_int32, [_p(r.VlmCreateInput), _HandleOut]),
    "kavio_vlm_destroy": (c_int32, [_Handle]),
    "kavio_vlm_generate": (c_int32, [_Handle, _p(r.VlmGenerateInput), _p(r.VlmGenerateOutput)]),
    "kavio_vlm_get_capabilities": (c_int32, [_Handle, _p(r.VlmCapabilities)]),
    "kavio_vlm_apply_chat_template": (
        c_int32, [_Handle, _p(r.VlmApplyChatTemplateInput), _p(r.VlmApplyChatTemplateOutput)]),
    "kavio_vlm_get_runtime_stats": (c_int32, [_Handle, _p(r.VlmRuntimeStats)]),
    "kavio_vlm_reset": (c_int32, [_Handle]),
    "kavio_vlm_cancel": (c_int32, [_Handle]),
    "kavio_vlm_chat": (c_int32, [_Handle, _p(r.ChatInput), _p(r.ChatOutput)]),
    # Plugins and devices.
    "kavio_get_plugin_list": (c_int32, [_p(r.PluginList)]),
    "kavio_get_plugin_version": (c_char_p, [c_char_p]),
    "kavio_get_plugin_modalities": (c_int32, [c_char_p, POINTER(c_uint32)]),
    "kavio_get_device_list": (c_int32, [_p(r.GetDeviceListInput), _p(r.GetDeviceListOutput)]),
    "kavio_resolve_device": (c_int32, [_p(r.ResolveDeviceInput), _p(r.ResolveDeviceOutput)]),
}

# Entry points an older libkavio may not export.
OPTIONAL: frozenset = frozenset({"kavio_llm_chat", "kavio_vlm_chat"})


def bind(lib: ctypes.CDLL) -> SimpleNamespace:
    """The entry points of ``lib`` typed as SIGNATURES says, plus the exported
    data ``kavio_log`` and ``kavio_log_level``. Raises AttributeError for a
    missing entry point that is not optional."""
    functions = {}
    for name, (restype, argtypes) in SIGNATURES.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            if name in OPTIONAL:
                functions[name[len("kavio_"):]] = None
                continue
            raise
        function.restype = restype
        function.argtypes = argtypes
        functions[name[len("kavio_"):]] = function
    functions["log_hook"] = c_void_p.in_dll(lib, "kavio_log")
    functions["log_level"] = ctypes.c_int.in_dll(lib, "kavio_log_level")
    return SimpleNamespace(**functions)
