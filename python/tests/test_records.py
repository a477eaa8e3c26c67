"""The ctypes records and constants agree with kavio.h as a C compiler sees
it: a C program generated from the package's records prints the header's
sizes, alignments, offsets and field sizes, and the status codes."""
from __future__ import annotations

import ctypes
import os
import re
import subprocess
from typing import Dict, Tuple

import pytest

from kavio import _records, errors
from conftest import REPOSITORY

HEADER = REPOSITORY / "include" / "kavio" / "kavio.h"
CONSTANTS = {
    "KAVIO_TOKENIZE_ADD_SPECIAL": _records.TOKENIZE_ADD_SPECIAL,
    "KAVIO_TOKENIZE_PARSE_SPECIAL": _records.TOKENIZE_PARSE_SPECIAL,
    "KAVIO_DETOKENIZE_RENDER_SPECIAL": _records.DETOKENIZE_RENDER_SPECIAL,
    "KAVIO_PROGRESS_MODEL_LOAD": _records.PROGRESS_MODEL_LOAD,
    "KAVIO_PROGRESS_PROMPT": _records.PROGRESS_PROMPT,
    "KAVIO_PROGRESS_EMBEDDING": _records.PROGRESS_EMBEDDING,
    "KAVIO_MODALITY_LLM": _records.MODALITY_LLM,
    "KAVIO_MODALITY_VLM": _records.MODALITY_VLM,
    "KAVIO_MODALITY_EMBEDDING": _records.MODALITY_EMBEDDING,
    "KAVIO_REASONING_SEPARATE": _records.REASONING_SEPARATE,
    "KAVIO_REASONING_INLINE": _records.REASONING_INLINE,
    "KAVIO_REASONING_DISABLED": _records.REASONING_DISABLED,
    "KAVIO_MAX_TOP_LOGPROBS": _records.MAX_TOP_LOGPROBS,
}


def status_names_in_header() -> Dict[str, int]:
    return {name: int(value) for name, value in
            re.findall(r"^\s*(KAVIO_(?:OK|ERROR_\w+)) = (-?\d+),?\s*$", HEADER.read_text(), re.M)}


def c_program() -> str:
    lines = ['#include <stddef.h>', '#include <stdio.h>', '#include "kavio/kavio.h"',
             '#include "kavio/plugin.h"', "int main(void) {"]
    for c_name, record in _records.c_records().items():
        lines.append(f'printf("{c_name} %zu %zu\\n", sizeof({c_name}), _Alignof({c_name}));')
        for field, *_ in record._fields_:
            lines.append(f'printf("{c_name}.{field} %zu %zu\\n", offsetof({c_name}, {field}), '
                         f'sizeof((({c_name}*)0)->{field}));')
    for name in [*status_names_in_header(), *CONSTANTS]:
        lines.append(f'printf("{name} %lld\\n", (long long){name});')
    lines += ["return 0;", "}"]
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def c_layout(tmp_path_factory) -> Dict[str, Tuple[int, ...]]:
    work = tmp_path_factory.mktemp("layout")
    source, program = work / "layout.c", work / "layout"
    source.write_text(c_program())
    compiler = os.environ.get("CC", "cc")
    subprocess.run([compiler, "-std=c11", "-Wall", "-Werror", "-I", str(REPOSITORY / "include"),
                    str(source), "-o", str(program)], check=True)
    output = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    return {name: tuple(int(v) for v in values) for name, *values in
            (line.split() for line in output.splitlines())}


def test_every_record_has_the_headers_layout(c_layout):
    mismatches = []
    for c_name, record in _records.c_records().items():
        if c_layout[c_name] != (ctypes.sizeof(record), ctypes.alignment(record)):
            mismatches.append(f"{c_name}: C size, alignment {c_layout[c_name]}, ctypes "
                              f"{ctypes.sizeof(record)}, {ctypes.alignment(record)}")
        for field, *_ in record._fields_:
            described = getattr(record, field)
            if c_layout[f"{c_name}.{field}"] != (described.offset, described.size):
                mismatches.append(f"{c_name}.{field}: C offset, size {c_layout[f'{c_name}.{field}']}, "
                                  f"ctypes {described.offset}, {described.size}")
    assert not mismatches, "\n".join(mismatches)


def test_every_status_code_has_its_name_and_family(c_layout):
    header = status_names_in_header()
    assert len(header) == 33
    for name in header:
        code = c_layout[name][0]
        assert errors.STATUS_NAMES.get(code) == name
        if code != 0:
            error = errors.error_for(code, "")
            assert (error.code, error.status) == (code, name)
            assert isinstance(error, errors.Error) and error.message  # the runtime's own message
    assert set(errors.STATUS_NAMES.values()) == set(header)


def test_flags_and_kinds_have_the_headers_values(c_layout):
    assert {name: c_layout[name][0] for name in CONSTANTS} == CONSTANTS
