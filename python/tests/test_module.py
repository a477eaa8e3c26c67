"""The module's own functions, ``python -m kavio`` against the kavio command,
the README's Python examples, and the installation with the libraries."""
from __future__ import annotations

import io
import os
import re
import subprocess
import sys

import pytest

import kavio
from kavio.__main__ import main
from conftest import BUILD, FIXTURES, HELLO_CONTINUATION, REPOSITORY, fixture, run_python


def test_version_plugins_and_devices():
    assert kavio.version() == "v0.0.0"
    plugins = {p.id: p for p in kavio.plugins()}
    assert plugins["llama_cpp"].kinds == {"llm", "vlm", "embedding"} and plugins["llama_cpp"].version
    devices = kavio.devices()
    assert devices and all(d.name and d.description for d in devices)
    assert devices == kavio.devices("llama_cpp")
    assert kavio.library_path().name.startswith("libkavio.so")


def test_python_m_kavio_prints_what_the_kavio_command_prints(capsys):
    arguments = ["-m", fixture("oracle.gguf"), "-p", "Hello", "-n", "5", "--stop", "open"]
    ours = subprocess.run([sys.executable, "-m", "kavio", "generate", *arguments], capture_output=True,
                          text=True, timeout=300)
    theirs = subprocess.run([str(BUILD / "bin" / "kavio"), "generate", *arguments], capture_output=True,
                            text=True, timeout=300)
    assert ours.returncode == theirs.returncode == 0, ours.stderr
    assert ours.stdout == theirs.stdout == " world, the caf\n"
    assert "finish: length" in ours.stderr
    # The rest in this process: main() is what python -m kavio runs.
    assert main(["-m", fixture("oracle.gguf"), "-p", "Hi", "--chat"]) == 0
    assert capsys.readouterr().out.endswith("Hello" + HELLO_CONTINUATION + "\n")
    assert main(["-m", "/nonexistent.gguf", "-p", "Hello"]) == 1
    assert "KAVIO_ERROR_MODEL_LOAD" in capsys.readouterr().err
    with pytest.raises(SystemExit) as usage:
        main(["-p", "Hello"])
    assert usage.value.code == 2 and "--model" in capsys.readouterr().err


def readme_python_blocks():
    text = (REPOSITORY / "README.md").read_text()
    section = re.search(r"^### From Python\n(.*?)^##", text, re.M | re.S)
    assert section, "the README has no Python section"
    return re.findall(r"^```python\n(.*?)^```", section.group(1), re.M | re.S)


def test_readme_python_examples_run(tmp_path, monkeypatch, capsys):
    (tmp_path / "build").mkdir()
    (tmp_path / "build" / "fixtures").symlink_to(FIXTURES)
    monkeypatch.chdir(tmp_path)  # the examples name the models as build/fixtures/...
    blocks = readme_python_blocks()
    assert len(blocks) >= 4
    outputs = []
    for block in blocks:
        exec(compile(block, "README.md", "exec"), {"__name__": "__main__"})
        outputs.append(capsys.readouterr().out)
    assert HELLO_CONTINUATION in outputs[0] and "eos" in outputs[0]
    assert re.match(r"tool_calls get_weather \{'city': '(Paris|Oslo)'\}\n.", outputs[1]), outputs[1]
    assert "(2, " in outputs[2] and "float32" in outputs[2]
    assert "-1200 KAVIO_ERROR_MODEL_LOAD llm.create" in outputs[3]


def test_the_package_finds_the_libraries_installed_with_it():
    environment = {k: v for k, v in os.environ.items() if k != "KAVIO_LIBRARY"}
    done = run_python("import kavio\nprint(kavio.library_path())\nprint([p.id for p in kavio.plugins()])",
                      env=environment, cwd="/")
    assert done.returncode == 0, done.stderr
    path, plugins = done.stdout.splitlines()
    assert path.startswith(os.path.dirname(kavio.__file__)) and "site-packages" in path
    assert plugins == "['llama_cpp']"


def test_progress_bar_draws_on_a_terminal():
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    screen = Terminal()
    bar = kavio.progress_bar(screen)
    with kavio.Llm(fixture("oracle.gguf"), n_ctx=512, n_threads=1, n_batch=64, n_ubatch=64,
                   progress=bar) as llm:
        llm.generate([1] + [266, 271] * 150, max_tokens=1)
    drawn = screen.getvalue()
    assert "kavio: loading model" in drawn and "kavio: prompt " in drawn and "/301 tokens" in drawn
    assert drawn.endswith("\r\033[K")  # the finished bar is cleared
    quiet = io.StringIO()
    with kavio.Embedding(fixture("bert_mean.gguf"), progress=kavio.progress_bar(quiet)) as model:
        model.embed(["hello"])
    assert quiet.getvalue() == ""  # not a terminal
