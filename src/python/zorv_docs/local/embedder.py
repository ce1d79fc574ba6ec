"""A small sentence-embedding model on the processor: what a passage is about, beside its words.

A user describes a situation in their own words (what they want to happen); the page that answers
names it in the docs' words (the option or command that does it). BM25 matches words, so it misses
that page unless they share some; an embedding model places the question and the passage near each
other when they mean the same thing. The index keeps a vector per passage and fuses the two
rankings (tree_index, rank_fusion).

The model is optional: it needs onnxruntime, tokenizers and numpy (the `local-embeddings` extra)
and its two files in the cache (`scripts/local_model.py install` puts them there, checked against
their SHA-256). Without them the index ranks with BM25 alone; `load()` says why.
"""

from __future__ import annotations

from pathlib import Path
from typing import Protocol, Sequence

from .pinned import EMBEDDING_FILES, EMBEDDING_MODEL_NAME, embedder_dir, file_sha256

# Longer passages are cut: the model was trained on sentences and short paragraphs, and a
# passage's first 128 tokens say what it is about.
MAX_TOKENS = 128
DIMENSIONS = 384
# Texts embedded together; they are sorted by length first, so that little goes to padding.
BATCH = 32


class Embedder(Protocol):
    name: str

    def embed(self, texts: Sequence[str]):
        """One unit-length float32 row per text (a numpy array, len(texts) x DIMENSIONS)."""


class MiniLM:
    """The pinned model run with onnxruntime, mean-pooled and normalised as it was trained."""

    def __init__(self, folder: Path, threads: int = 0):
        import numpy
        import onnxruntime
        from tokenizers import Tokenizer

        self.name = EMBEDDING_MODEL_NAME
        self._numpy = numpy
        self._tokenizer = Tokenizer.from_file(str(folder / "tokenizer.json"))
        self._tokenizer.enable_truncation(MAX_TOKENS)
        self._tokenizer.enable_padding()
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = threads
        self._session = onnxruntime.InferenceSession(str(folder / "model.onnx"), options,
                                                     providers=["CPUExecutionProvider"])

    def embed(self, texts: Sequence[str]):
        np = self._numpy
        vectors = np.zeros((len(texts), DIMENSIONS), dtype=np.float32)
        order = sorted(range(len(texts)), key=lambda i: len(texts[i]))
        for start in range(0, len(order), BATCH):
            chosen = order[start:start + BATCH]
            encoded = self._tokenizer.encode_batch([texts[i] for i in chosen])
            ids = np.array([e.ids for e in encoded], dtype=np.int64)
            mask = np.array([e.attention_mask for e in encoded], dtype=np.int64)
            hidden = self._session.run(None, {"input_ids": ids, "attention_mask": mask,
                                              "token_type_ids": np.zeros_like(ids)})[0]
            pooled = (hidden * mask[..., None]).sum(axis=1) / np.maximum(mask.sum(axis=1, keepdims=True), 1)
            vectors[chosen] = pooled / np.maximum(np.linalg.norm(pooled, axis=1, keepdims=True), 1e-12)
        return vectors


def load(folder: Path | None = None) -> tuple[Embedder | None, str]:
    """The pinned model, or None and why it cannot be used (a missing module or file, or a file
    that is not the pinned one)."""
    folder = folder or embedder_dir()
    for pinned in EMBEDDING_FILES:
        path = folder / pinned.file
        if not path.is_file():
            return None, f"{path} is missing (python3 scripts/local_model.py install puts it there)"
        if file_sha256(path) != pinned.sha256:
            return None, f"{path} is not the pinned file (its SHA-256 differs); install it again"
    try:
        return MiniLM(folder), ""
    except ImportError as error:
        return None, f"{error.name or error} is not installed (pip install 'zorv-docs[local-embeddings]')"
    except Exception as error:  # noqa: BLE001 - onnxruntime's own errors: the aid still works by words
        return None, f"the embedding model would not load: {error}"
