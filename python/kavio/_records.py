"""The records of kavio.h as ctypes structures.

Field names, order and C types are those of the header, so the layouts agree
with the C compiler's (the test suite compiles a C program that prints the
header's sizes and offsets and compares them with these). Output texts that the
caller must release with kavio_free are ``c_void_p`` here, so their address is
kept; static texts (finish reasons, device labels) are ``c_char_p``.
"""
from __future__ import annotations

import ctypes
from ctypes import (CFUNCTYPE, POINTER, Structure, c_bool, c_char_p, c_double, c_float, c_int32,
                    c_int64, c_uint8, c_uint32, c_void_p)
from typing import Dict, Type

# Callback types.
TokenCallback = CFUNCTYPE(c_bool, c_char_p, c_void_p)
ProgressFn = CFUNCTYPE(c_bool, c_void_p, c_int32, c_void_p, c_int64, c_int64)
LogFn = CFUNCTYPE(None, ctypes.c_int, c_char_p)

# Flags and enumerations of kavio.h.
TOKENIZE_ADD_SPECIAL = 0x1
TOKENIZE_PARSE_SPECIAL = 0x2
DETOKENIZE_RENDER_SPECIAL = 0x1
PROGRESS_MODEL_LOAD = 1
PROGRESS_PROMPT = 2
PROGRESS_EMBEDDING = 3
MODALITY_LLM = 0x1
MODALITY_VLM = 0x2
MODALITY_EMBEDDING = 0x4
REASONING_SEPARATE = 0
REASONING_INLINE = 1
REASONING_DISABLED = 2
MAX_TOP_LOGPROBS = 20


class ChatMessage(Structure):
    _fields_ = [("role", c_char_p), ("content", c_char_p)]


# The fields the LLM and VLM create records share, between their first two
# and their last three.
_CONTEXT_FIELDS = [
    ("n_ctx", c_int32),
    ("n_threads", c_int32),
    ("n_threads_batch", c_int32),
    ("n_batch", c_int32),
    ("n_ubatch", c_int32),
    ("n_seq_max", c_int32),
    ("n_gpu_layers", c_int32),
    ("chat_template_path", c_char_p),
    ("chat_template", c_char_p),
]


class LlmCreateInput(Structure):
    _fields_ = [("model_path", c_char_p), ("reserved0", c_void_p), *_CONTEXT_FIELDS,
                ("reserved1", c_void_p), ("plugin_id", c_char_p), ("device", c_char_p)]


class SamplerConfig(Structure):
    _fields_ = [
        ("temperature", c_float),
        ("top_p", c_float),
        ("top_k", c_int32),
        ("min_p", c_float),
        ("repetition_penalty", c_float),
        ("presence_penalty", c_float),
        ("frequency_penalty", c_float),
        ("seed", c_int32),
        ("grammar_path", c_char_p),
        ("grammar", c_char_p),
        ("json_mode", c_bool),
        ("json_schema", c_char_p),
    ]


class GenerationConfig(Structure):
    _fields_ = [
        ("max_tokens", c_int32),
        ("stop_sequences", POINTER(c_char_p)),
        ("stop_count", c_int32),
        ("n_past", c_int32),
        ("sampler", POINTER(SamplerConfig)),
        ("image_paths", POINTER(c_char_p)),
        ("image_count", c_int32),
        ("reserved0", c_int32),
        ("audio_paths", POINTER(c_char_p)),
        ("audio_count", c_int32),
        ("reserved1", c_bool),
        ("n_keep", c_int32),
    ]


class LlmGenerateInput(Structure):
    _fields_ = [
        ("prompt", c_char_p),
        ("config", POINTER(GenerationConfig)),
        ("on_token", TokenCallback),
        ("user_data", c_void_p),
        ("tokens", POINTER(c_int32)),
        ("token_count", c_int32),
    ]


_GENERATE_OUTPUT_FIELDS = [
    ("text", c_void_p),
    ("time_to_first_token_us", c_int64),
    ("prompt_time_us", c_int64),
    ("decode_time_us", c_int64),
    ("prompt_tokens", c_int64),
    ("generated_tokens", c_int64),
    ("decode_steps", c_int64),
    ("prompt_tokens_per_second", c_double),
    ("decode_tokens_per_second", c_double),
    ("mean_step_us", c_double),
    ("finish_reason", c_char_p),
]


class LlmGenerateOutput(Structure):
    _fields_ = _GENERATE_OUTPUT_FIELDS


class LlmApplyChatTemplateInput(Structure):
    _fields_ = [
        ("messages", POINTER(ChatMessage)),
        ("message_count", c_int32),
        ("tools", c_char_p),
        ("reserved", c_bool),
        ("add_generation_prompt", c_bool),
    ]


class LlmApplyChatTemplateOutput(Structure):
    _fields_ = [("prompt", c_void_p)]


class TokenLogprob(Structure):
    _fields_ = [
        ("text", c_char_p),
        ("bytes", POINTER(c_uint8)),
        ("byte_count", c_int32),
        ("token", c_int32),
        ("logprob", c_float),
    ]


class TokenLogprobs(Structure):
    _fields_ = [("chosen", TokenLogprob), ("top", POINTER(TokenLogprob)), ("top_count", c_int32)]


class ChatToolCall(Structure):
    _fields_ = [("id", c_char_p), ("name", c_char_p), ("arguments", c_char_p)]


class ChatDelta(Structure):
    _fields_ = [
        ("content", c_char_p),
        ("reasoning_content", c_char_p),
        ("tool_call_id", c_char_p),
        ("tool_name", c_char_p),
        ("tool_arguments", c_char_p),
        ("tool_call_index", c_int32),
        ("logprob_count", c_int32),
        ("logprobs", POINTER(TokenLogprobs)),
    ]


ChatDeltaCallback = CFUNCTYPE(c_bool, POINTER(ChatDelta), c_void_p)


class ChatInput(Structure):
    _fields_ = [
        ("messages", c_char_p),
        ("prompt", c_char_p),
        ("tools", c_char_p),
        ("tool_choice", c_char_p),
        ("config", POINTER(GenerationConfig)),
        ("on_delta", ChatDeltaCallback),
        ("user_data", c_void_p),
        ("reasoning", c_int32),
        ("top_logprobs", c_int32),
        ("parallel_tool_calls", c_bool),
        ("logprobs", c_bool),
    ]


class ChatOutput(Structure):
    _fields_ = [
        ("content", c_void_p),
        ("reasoning_content", c_void_p),
        ("tool_calls", POINTER(ChatToolCall)),
        ("tool_call_count", c_int32),
        ("logprob_count", c_int32),
        ("logprobs", POINTER(TokenLogprobs)),
        ("finish_reason", c_char_p),
        ("generation", LlmGenerateOutput),
    ]


class KvCacheSaveInput(Structure):
    _fields_ = [("path", c_char_p)]


class KvCacheLoadInput(Structure):
    _fields_ = [("path", c_char_p)]


class KvCacheSaveOutput(Structure):
    _fields_ = [("reserved", c_int64)]


class KvCacheLoadOutput(Structure):
    _fields_ = [("reserved", c_int64)]


class LlmModelInfo(Structure):
    _fields_ = [("vocab_size", c_int32), ("bos_token", c_int32), ("add_bos", c_int32),
                ("reserved", c_int32)]


_RUNTIME_STATS_FIELDS = [
    ("model_bytes", c_int64),
    ("context_bytes", c_int64),
    ("spare_metric", c_int64),
    ("resident_bytes", c_int64),
    ("device", c_char_p),
]


class LlmRuntimeStats(Structure):
    _fields_ = _RUNTIME_STATS_FIELDS


class TokenizeInput(Structure):
    _fields_ = [("text", c_char_p), ("flags", c_uint32)]


class TokenizeOutput(Structure):
    _fields_ = [("token_ids", POINTER(c_int32)), ("token_count", c_int32)]


class DetokenizeInput(Structure):
    _fields_ = [("token_ids", POINTER(c_int32)), ("token_count", c_int32), ("flags", c_uint32)]


class DetokenizeOutput(Structure):
    _fields_ = [("text", c_void_p)]


class EmbeddingCreateInput(Structure):
    _fields_ = [
        ("model_path", c_char_p),
        ("plugin_id", c_char_p),
        ("device", c_char_p),
        ("pooling", c_uint32),
        ("normalize", c_bool),
        ("output_name", c_char_p),
    ]


class EmbeddingEncodeInput(Structure):
    _fields_ = [
        ("input_ids", POINTER(c_int64)),
        ("attention_mask", POINTER(c_int64)),
        ("reserved", c_void_p),
        ("batch_size", c_int32),
        ("seq_len", c_int32),
    ]


class EmbeddingEncodeOutput(Structure):
    _fields_ = [("embeddings", POINTER(c_float)), ("batch_size", c_int32), ("embedding_dim", c_int32)]


class EmbeddingRerankInput(Structure):
    _fields_ = [("query", c_char_p), ("documents", POINTER(c_char_p)), ("document_count", c_int32)]


class EmbeddingRerankOutput(Structure):
    _fields_ = [("scores", POINTER(c_float)), ("score_count", c_int32)]


class EmbeddingRuntimeStats(Structure):
    _fields_ = [
        ("model_bytes", c_int64),
        ("context_bytes", c_int64),
        ("resident_bytes", c_int64),
        ("device", c_char_p),
    ]


class EmbeddingEncodeTextInput(Structure):
    _fields_ = [("texts", POINTER(c_char_p)), ("text_count", c_int32)]


class VlmCreateInput(Structure):
    _fields_ = [("model_path", c_char_p), ("mmproj_path", c_char_p), *_CONTEXT_FIELDS,
                ("reserved", c_void_p), ("plugin_id", c_char_p), ("device", c_char_p)]


class VlmGenerateInput(Structure):
    _fields_ = [
        ("prompt", c_char_p),
        ("config", POINTER(GenerationConfig)),
        ("on_token", TokenCallback),
        ("user_data", c_void_p),
    ]


class VlmGenerateOutput(Structure):
    _fields_ = _GENERATE_OUTPUT_FIELDS


class VlmContentPart(Structure):
    _fields_ = [("type", c_char_p), ("value", c_char_p)]


class VlmChatMessage(Structure):
    _fields_ = [("role", c_char_p), ("contents", POINTER(VlmContentPart)), ("content_count", c_int64)]


class VlmApplyChatTemplateInput(Structure):
    _fields_ = [
        ("messages", POINTER(VlmChatMessage)),
        ("message_count", c_int32),
        ("tools", c_char_p),
        ("reserved", c_bool),
        ("grounding", c_bool),
    ]


class VlmApplyChatTemplateOutput(Structure):
    _fields_ = [("prompt", c_void_p)]


class VlmCapabilities(Structure):
    _fields_ = [("supports_vision", c_bool), ("supports_audio", c_bool)]


class VlmRuntimeStats(Structure):
    _fields_ = _RUNTIME_STATS_FIELDS


class PluginList(Structure):
    _fields_ = [("plugin_ids", POINTER(c_char_p)), ("plugin_count", c_int32)]


class GetDeviceListInput(Structure):
    _fields_ = [("plugin_id", c_char_p)]


class GetDeviceListOutput(Structure):
    _fields_ = [
        ("device_names", POINTER(c_char_p)),
        ("device_descriptions", POINTER(c_char_p)),
        ("device_count", c_int32),
    ]


class ResolveDeviceInput(Structure):
    _fields_ = [("plugin_id", c_char_p), ("alias", c_char_p), ("n_gpu_layers", c_int32)]


class ResolveDeviceOutput(Structure):
    _fields_ = [("device", c_void_p), ("n_gpu_layers", c_int32), ("note", c_void_p)]


def c_records() -> Dict[str, Type[Structure]]:
    """Every record above under its C name ("kavio_" + class name)."""
    return {
        "kavio_" + name: value
        for name, value in globals().items()
        if isinstance(value, type) and issubclass(value, Structure) and value is not Structure
    }
