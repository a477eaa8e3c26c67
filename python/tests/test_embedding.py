"""Embeddings and rerank scores through the package equal those of the C
interface (the kavio command prints them with every float32 digit)."""
from __future__ import annotations

import json
import subprocess

import numpy as np
import pytest

import kavio
from conftest import BUILD, fixture

TEXTS = ["the cat sat on the mat.", "hello world"]
ROWS = [[101, 104, 105, 106, 107, 104, 108, 102], [101, 116, 117, 102]]


def kavio_command(*args: str) -> dict:
    command = BUILD / "bin" / "kavio"
    done = subprocess.run([str(command), *args, "--log-level", "error"], capture_output=True, text=True,
                          timeout=600, check=True)
    return json.loads(done.stdout)


def test_text_vectors_equal_the_c_interfaces(embedder):
    expected = kavio_command("embed", "-m", fixture("bert_mean.gguf"), "--normalize",
                             *[arg for text in TEXTS for arg in ("-t", text)])
    vectors = embedder.embed(TEXTS)
    assert vectors.dtype == np.float32 and vectors.flags.c_contiguous and vectors.flags.owndata
    assert vectors.shape == (2, expected["embedding_dim"])
    np.testing.assert_array_equal(vectors, np.array(expected["embeddings"], dtype=np.float32))
    np.testing.assert_allclose(np.linalg.norm(vectors, axis=1), 1.0, rtol=1e-5)


def test_token_rows_equal_the_c_interfaces(embedder):
    expected = kavio_command("embed", "-m", fixture("bert_mean.gguf"), "--normalize", "--ids",
                             ";".join(" ".join(map(str, row)) for row in ROWS))
    ragged = embedder.embed(ROWS)
    np.testing.assert_array_equal(ragged, np.array(expected["embeddings"], dtype=np.float32))
    padded = np.zeros((2, 8), dtype=np.int32)
    mask = np.zeros((2, 8), dtype=np.int64)
    for i, row in enumerate(ROWS):
        padded[i, :len(row)], mask[i, :len(row)] = row, 1
    np.testing.assert_array_equal(embedder.embed(padded, attention_mask=mask), ragged)
    np.testing.assert_array_equal(embedder.embed(np.array([ROWS[1]])), ragged[1:])


def test_texts_embed_as_their_tokens(embedder):
    rows = [embedder.tokenize(text) for text in TEXTS]
    assert rows[0][0] == 101 and rows[0][-1] == 102  # [CLS] ... [SEP]
    np.testing.assert_array_equal(embedder.embed(TEXTS), embedder.embed(rows))
    np.testing.assert_array_equal(embedder.embed(TEXTS[0]), embedder.embed(TEXTS[:1]))


def test_rerank_scores_equal_the_c_interfaces():
    documents = ["the cat sat on the mat.", "the dog runs in the park.", "hello world"]
    expected = kavio_command("rerank", "-m", fixture("reranker.gguf"), "-q", "what is a cat?",
                             *[arg for d in documents for arg in ("-d", d)])
    with kavio.Embedding(fixture("reranker.gguf")) as reranker:
        scores = reranker.rerank("what is a cat?", documents)
        assert reranker.stats.model_bytes > 0
    assert np.array(scores, dtype=np.float32).tolist() == np.array(expected["scores"], dtype=np.float32).tolist()


@pytest.mark.parametrize("pooling", ["cls", "mean", 3])
def test_pooling_choices_give_vectors(pooling):
    with kavio.Embedding(fixture("bert_mean.gguf"), pooling=pooling) as model:
        assert model.embed(TEXTS).shape[0] == 2
