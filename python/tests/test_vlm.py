"""Generation from text with images and audio, given as paths or bytes, on
the oracle with the fixture projectors: media never change the oracle's text,
and each adds its embeddings to the prompt."""
from __future__ import annotations

import io
import math
import struct
import tempfile
import wave

import pytest

import kavio
from conftest import HELLO_CONTINUATION, fixture


def bmp(width: int, height: int) -> bytes:
    """A 24-bit BMP of a colour gradient."""
    row = bytearray()
    for x in range(width):
        row += bytes((x * 30 % 256, 100, 200))
    row += b"\0" * (-len(row) % 4)
    pixels = bytes(row) * height
    header = b"BM" + (54 + len(pixels)).to_bytes(4, "little") + b"\0\0\0\0" + (54).to_bytes(4, "little")
    info = ((40).to_bytes(4, "little") + width.to_bytes(4, "little") + height.to_bytes(4, "little")
            + (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + b"\0" * 24)
    return header + info + pixels


def wav(seconds: float) -> bytes:
    """A mono 16-bit 16 kHz WAV clip of a 440 Hz tone."""
    out = io.BytesIO()
    with wave.open(out, "wb") as clip:
        clip.setnchannels(1)
        clip.setsampwidth(2)
        clip.setframerate(16000)
        clip.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / 16000)))
                                  for i in range(int(16000 * seconds))))
    return out.getvalue()


@pytest.fixture()
def private_temp(tmp_path, monkeypatch):
    """The temporary directory the package writes media bytes to."""
    directory = tmp_path / "temp"
    directory.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(directory))
    return directory


def test_images_as_paths_or_bytes(tmp_path, private_temp):
    image = tmp_path / "image.bmp"
    image.write_bytes(bmp(8, 8))
    with kavio.Vlm(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"), n_ctx=512, n_threads=1) as vlm:
        assert vlm.capabilities == kavio.Capabilities(vision=True, audio=False)
        from_path = vlm.generate("Hello", images=[image])
        assert from_path.text == HELLO_CONTINUATION
        assert from_path.prompt_tokens == 2 + 16  # the image's 16 embeddings
        vlm.reset()
        streamed = "".join(vlm.generate("Hello", images=[image.read_bytes()], stream=True))
        assert streamed == HELLO_CONTINUATION
        messages = [{"role": "user", "content": [{"type": "image", "image": image.read_bytes()},
                                                 {"type": "text", "text": "Hello"}]}]
        assert "<__kavio_image__>" in vlm.apply_chat_template(messages)
        vlm.reset()
        answer = vlm.chat(messages)
        assert answer.finish_reason == "eos" and answer.prompt_tokens > 16
        assert "".join(vlm.chat(messages, stream=True)) == answer.content  # from an empty context again
        with pytest.raises(kavio.NotSupportedError):
            vlm.chat([{"role": "user", "content": [{"type": "audio", "audio": wav(0.5)}]}])
    assert list(private_temp.iterdir()) == []  # the bytes' files are gone


def test_audio_and_images_together(private_temp):
    with kavio.Vlm(fixture("oracle.gguf"), fixture("mmproj_both.gguf"), n_ctx=512, n_threads=1) as vlm:
        result = vlm.generate("Hello", audio=[wav(1.0)])
        assert result.text == HELLO_CONTINUATION
        assert result.prompt_tokens == 2 + 25 + 18  # 25 embeddings a second, 18 for the clip's marker
        vlm.reset()
        messages = [{"role": "user", "content": [{"type": "audio", "audio": wav(1.0)},
                                                 {"type": "image", "image": bmp(8, 8)},
                                                 {"type": "text", "text": "Hello"}]}]
        answer = vlm.chat(messages)
        assert answer.finish_reason == "eos" and answer.prompt_tokens > 25 + 18 + 16
    assert list(private_temp.iterdir()) == []


@pytest.mark.parametrize("options, code, text", [
    ({"images": [b"not an image"]}, -1401, "vlm.generate: "),
    ({"images": ["/nonexistent/image.png"]}, -1400, "vlm.generate: "),
    ({"images": [bmp(8, 8), bmp(8, 8)], "prompt": "<__media__> one marker, two images"}, -1001, "vlm.generate"),
])
def test_media_failures_raise_with_code_and_text(options, code, text):
    prompt = options.pop("prompt", "Hello")
    with kavio.Vlm(fixture("oracle.gguf"), fixture("mmproj_vision.gguf"), n_ctx=512, n_threads=1) as vlm:
        with pytest.raises(kavio.Error) as caught:
            vlm.generate(prompt, **options)
        assert caught.value.code == code and caught.value.message.startswith(text), caught.value
        assert vlm.generate("Hello").text == HELLO_CONTINUATION
