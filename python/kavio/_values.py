"""Checks and conversions of the values passed to the package, before any
call starts: texts become NUL-free UTF-8, paths file-system bytes, integers
are kept to the C types' ranges. Failures raise TypeError for a wrong type
and InvalidArgumentError (a ValueError) for a wrong value."""
from __future__ import annotations

import ctypes
import math
import os
from typing import Any, Iterable, Optional, Sequence, Tuple

from .errors import InvalidArgumentError

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


def text(value: Any, name: str) -> bytes:
    """A str as NUL-terminated UTF-8 (a NUL inside would cut it short)."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    try:
        data = value.encode("utf-8")
    except UnicodeEncodeError as e:
        raise InvalidArgumentError(f"{name} cannot be encoded as UTF-8 ({e.reason})") from None
    if b"\0" in data:
        raise InvalidArgumentError(f"{name} contains a NUL character")
    return data


def optional_text(value: Any, name: str) -> Optional[bytes]:
    return None if value is None else text(value, name)


def path(value: Any, name: str) -> bytes:
    """A str, bytes or os.PathLike path as file-system bytes."""
    try:
        data = os.fsencode(value)
    except TypeError:
        raise TypeError(f"{name} must be a path (str, bytes or os.PathLike), not "
                        f"{type(value).__name__}") from None
    if not data:
        raise InvalidArgumentError(f"{name} is empty")
    if b"\0" in data:
        raise InvalidArgumentError(f"{name} contains a NUL character")
    return data


def integer(value: Any, name: str, low: int = INT32_MIN, high: int = INT32_MAX) -> int:
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    number = value.__index__()
    if not low <= number <= high:
        raise InvalidArgumentError(f"{name} must be between {low} and {high}, not {number}")
    return number


def real(value: Any, name: str, low: float = -math.inf, high: float = math.inf) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number) or not low <= number <= high:
        raise InvalidArgumentError(f"{name} must be a finite number between {low} and {high}, "
                                   f"not {value}")
    return number


def texts(values: Iterable[Any], name: str) -> Tuple[bytes, ...]:
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{name} must be a sequence of str, not a single {type(values).__name__}")
    return tuple(text(v, f"{name}[{i}]") for i, v in enumerate(values))


def c_strings(items: Sequence[bytes]):
    """A C array of the byte strings (NULL for none); keeps them alive."""
    if not items:
        return None
    return (ctypes.c_char_p * len(items))(*items)
