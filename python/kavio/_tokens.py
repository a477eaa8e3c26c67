"""Token ids and other arrays across the C boundary: checked int32 arrays in,
lists out (the runtime's buffers released)."""
from __future__ import annotations

import ctypes
from typing import Any, Iterable, List

from . import _library, _values
from . import _records as r


def token_array(tokens: Iterable[int], name: str = "tokens") -> "ctypes.Array[ctypes.c_int32]":
    """Token ids as a C array of int32 (each checked to be in 0..2**31-1)."""
    if isinstance(tokens, (str, bytes, bytearray)):
        raise TypeError(f"{name} must be a sequence of token ids, not {type(tokens).__name__}")
    ids = [_values.integer(t, f"{name}[{i}]", 0) for i, t in enumerate(tokens)]
    return (ctypes.c_int32 * len(ids))(*ids)


def tokenize_request(text: str, add_special: bool, parse_special: bool) -> r.TokenizeInput:
    return r.TokenizeInput(_values.text(text, "text"),
                           (r.TOKENIZE_ADD_SPECIAL if add_special else 0)
                           | (r.TOKENIZE_PARSE_SPECIAL if parse_special else 0))


def take_list(pointer: Any, count: int) -> List[Any]:
    """The first count items of a runtime buffer, which is released."""
    try:
        return pointer[:count] if count > 0 else []
    finally:
        _library.free(pointer)


def take_tokens(out: r.TokenizeOutput) -> List[int]:
    return take_list(out.token_ids, out.token_count)
