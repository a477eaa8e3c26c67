"""Embeddings and reranking: :class:`Embedding`."""
from __future__ import annotations

import ctypes
import os
from typing import Any, List, Optional, Sequence, Union

import numpy as np

from . import _library, _values
from . import _records as r
from ._handle import Model
from ._progress import ProgressCallback
from ._tokens import take_list, take_tokens, tokenize_request
from .errors import InvalidArgumentError
from .stats import RuntimeStats

POOLINGS = {"default": 0, "cls": 1, "mean": 2, "last": 3}

#: What ``embed`` takes: a text, texts, rows of token ids (lists of different
#: lengths are padded), or a 2-D integer array of ids.
Inputs = Union[str, Sequence[str], Sequence[Sequence[int]], np.ndarray]


class Embedding(Model):
    """An embedding or reranking model.

    Arguments:
        model_path: the GGUF file.
        pooling: ``"default"`` (what the model prescribes), ``"cls"``,
            ``"mean"`` or ``"last"``.
        normalize: scale every vector to unit length.
        device: a device name, ``"cpu"``, or None for the plugin's default.
        output_name: a named graph output instead of the usual one.
        plugin: the plugin id.
        progress: a callback for progress reports (see :func:`kavio.progress_bar`).
    """

    _destroy_entry = "embedding_destroy"
    _cancel_entry = "embedding_cancel"

    def __init__(self, model_path: Union[str, os.PathLike], *, pooling: Union[str, int] = "default",
                 normalize: bool = False, device: Optional[str] = None,
                 output_name: Optional[str] = None, plugin: str = "llama_cpp",
                 progress: Optional[ProgressCallback] = None) -> None:
        record = r.EmbeddingCreateInput()
        record.model_path = _values.path(model_path, "model_path")
        record.plugin_id = _values.text(plugin, "plugin")
        record.device = _values.optional_text(device, "device")
        if isinstance(pooling, str):
            if pooling not in POOLINGS:
                raise InvalidArgumentError(f"pooling must be one of {', '.join(POOLINGS)}, not {pooling!r}")
            record.pooling = POOLINGS[pooling]
        else:
            record.pooling = _values.integer(pooling, "pooling", 0, 3)
        record.normalize = bool(normalize)
        record.output_name = _values.optional_text(output_name, "output_name")
        super().__init__("embedding_create", record, progress)

    def embed(self, inputs: Inputs, *, attention_mask: Optional[np.ndarray] = None,
              progress: Optional[ProgressCallback] = None) -> np.ndarray:
        """One vector per input, as a float32 array of shape (rows, dim).

        Texts are tokenized with the model's special tokens; token rows are
        taken as they are (rows of different lengths are padded and masked;
        with a 2-D array ``attention_mask`` may mark tokens to drop with 0).
        """
        if isinstance(inputs, str):
            inputs = [inputs]
        if not isinstance(inputs, np.ndarray) and all(isinstance(x, str) for x in inputs):
            if attention_mask is not None:
                raise InvalidArgumentError("attention_mask goes with token ids, not texts")
            texts = _values.texts(inputs, "inputs")
            if not texts:
                raise InvalidArgumentError("nothing to embed")
            text_request = r.EmbeddingEncodeTextInput(_values.c_strings(texts), len(texts))
            return self._encode("embedding_encode_text", text_request, progress)
        ids, mask = _token_rows(inputs, attention_mask)
        request = r.EmbeddingEncodeInput(ids.ctypes.data_as(ctypes.POINTER(ctypes.c_int64)),
                                         mask.ctypes.data_as(ctypes.POINTER(ctypes.c_int64))
                                         if mask is not None else None,
                                         None, ids.shape[0], ids.shape[1])
        request._keep = (ids, mask)  # type: ignore[attr-defined]
        return self._encode("embedding_encode", request, progress)

    def _encode(self, entry: str, request: Any, progress: Optional[ProgressCallback]) -> np.ndarray:
        return self._query(entry, request, r.EmbeddingEncodeOutput(), _take_vectors,
                           progress or self._progress)

    def rerank(self, query: str, documents: Sequence[str], *,
               progress: Optional[ProgressCallback] = None) -> List[float]:
        """The model's raw relevance score of each document for the query, in
        the documents' order."""
        docs = _values.texts(documents, "documents")
        if not docs:
            raise InvalidArgumentError("no documents to rank")
        request = r.EmbeddingRerankInput(_values.text(query, "query"), _values.c_strings(docs), len(docs))
        return self._query("embedding_rerank", request, r.EmbeddingRerankOutput(),
                           lambda out: take_list(out.scores, out.score_count), progress or self._progress)

    def tokenize(self, text: str, *, add_special: bool = True, parse_special: bool = False) -> List[int]:
        """The model's token ids for a text; with the defaults, the row
        ``embed`` makes of it."""
        return self._query("embedding_tokenize", tokenize_request(text, add_special, parse_special),
                           r.TokenizeOutput(), take_tokens)

    @property
    def stats(self) -> RuntimeStats:
        """Memory figures of the model and its contexts."""
        return self._query("embedding_get_runtime_stats", None, r.EmbeddingRuntimeStats(), RuntimeStats.of)


def _take_vectors(out: r.EmbeddingEncodeOutput) -> np.ndarray:
    """The vectors of an encode output as a float32 array (one copy), the
    runtime's buffer released."""
    try:
        shape = (max(out.batch_size, 0), max(out.embedding_dim, 0))
        if not out.embeddings or 0 in shape:
            return np.empty(shape, dtype=np.float32)
        return np.ctypeslib.as_array(out.embeddings, shape=shape).copy()
    finally:
        _library.free(out.embeddings)


def _token_rows(rows: Any, attention_mask: Optional[np.ndarray]):
    """Rectangular int64 ids (and mask) of token rows, without copying an
    int64 array that is already contiguous."""
    if isinstance(rows, np.ndarray):
        if rows.ndim != 2 or rows.dtype.kind not in "iu":
            raise InvalidArgumentError(f"token ids must be a 2-D integer array, not {rows.ndim}-D {rows.dtype}")
        ids = np.ascontiguousarray(rows, dtype=np.int64)
        mask = None
        if attention_mask is not None:
            mask = np.ascontiguousarray(attention_mask, dtype=np.int64)
            if mask.shape != ids.shape:
                raise InvalidArgumentError(f"attention_mask has shape {mask.shape}, the ids {ids.shape}")
    else:
        if attention_mask is not None:
            raise InvalidArgumentError("attention_mask goes with a 2-D array of ids")
        lists = [list(row) if not isinstance(row, (str, bytes)) else _not_ids(row) for row in rows]
        width = max((len(row) for row in lists), default=0)
        ids = np.zeros((len(lists), width), dtype=np.int64)
        mask = np.zeros((len(lists), width), dtype=np.int64)
        for i, row in enumerate(lists):
            try:
                ids[i, :len(row)] = row
            except (TypeError, ValueError, OverflowError):
                raise TypeError(f"inputs[{i}] must be texts or rows of token ids") from None
            mask[i, :len(row)] = 1
    if ids.shape[0] < 1 or ids.shape[1] < 1:
        raise InvalidArgumentError("nothing to embed")
    if ids.shape[0] > _values.INT32_MAX or ids.shape[1] > _values.INT32_MAX:
        raise InvalidArgumentError(f"too many token ids: {ids.shape}")
    if ids.size and (ids.min() < 0 or ids.max() > _values.INT32_MAX):
        raise InvalidArgumentError("token ids must be between 0 and 2**31-1")
    return ids, mask


def _not_ids(row: Any):
    raise TypeError("inputs must be all texts or all rows of token ids")
