"""The runtime's log lines reach the logger "kavio" at mapped levels, and the
runtime's threshold follows the logger's level."""
from __future__ import annotations

import logging
import os

import pytest

import kavio
from kavio import _library
from conftest import fixture


def test_lines_arrive_at_their_levels(caplog):
    with caplog.at_level(logging.DEBUG, logger="kavio"):
        with kavio.Llm(fixture("oracle.gguf"), n_ctx=64, n_threads=os.cpu_count() + 1) as llm:
            assert _library.api().log_level.value == 1  # debug
            llm.generate("Hello", max_tokens=1)
        with pytest.raises(kavio.ModelLoadError):
            kavio.Llm("/nonexistent/model.gguf")
    levels = {record.levelno for record in caplog.records if record.name == "kavio"}
    assert {logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR} <= levels
    assert all(record.getMessage().startswith("[") for record in caplog.records if record.name == "kavio")
    assert any("/nonexistent/model.gguf" in r.getMessage() for r in caplog.records if r.levelno == logging.ERROR)


def test_the_threshold_follows_the_logger(caplog):
    with caplog.at_level(logging.WARNING, logger="kavio"):
        with kavio.Llm(fixture("oracle.gguf"), n_ctx=64) as llm:
            llm.generate("Hello", max_tokens=1)
            assert _library.api().log_level.value == 3  # warn: no info line is even formatted
    assert not [r for r in caplog.records if r.name == "kavio" and r.levelno < logging.WARNING]
    logger = logging.getLogger("kavio")
    logger.disabled = True
    try:
        kavio.version()
        _library.prepare()
        assert _library.api().log_level.value > 4  # nothing at all
    finally:
        logger.disabled = False
