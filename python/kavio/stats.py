"""Facts and figures a model object reports."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional


def _known(value: int) -> Optional[int]:
    return None if value < 0 else value


@dataclass(frozen=True)
class RuntimeStats:
    """Memory figures of a model object (None where the plugin cannot tell).

    Attributes:
        model_bytes: the model's weights.
        context_bytes: the context's state (KV cache and related).
        resident_bytes: the whole process's resident memory.
        device: the device the model runs on.
    """

    model_bytes: Optional[int]
    context_bytes: Optional[int]
    resident_bytes: Optional[int]
    device: Optional[str]

    @classmethod
    def of(cls, out: Any) -> "RuntimeStats":
        return cls(_known(out.model_bytes), _known(out.context_bytes), _known(out.resident_bytes),
                   out.device.decode("utf-8", "replace") if out.device else None)


@dataclass(frozen=True)
class ModelInfo:
    """Vocabulary facts of a language model."""

    vocab_size: int
    bos_token: int
    add_bos: bool  #: tokenizing with special tokens adds the BOS token
