"""Packaging of kavio for Python (metadata in pyproject.toml).

With KAVIO_LIBRARY_DIR set to the lib directory of a kavio installation
(``cmake --install build --prefix P`` gives P/lib), the package is built with
the libraries inside it, as ``kavio/lib`` (libkavio and the llama_cpp plugin
directory), where it finds them without KAVIO_LIBRARY. Each library is
copied once, under its SONAME (``libkavio.so.0``), the name the dynamic
loader looks for; the links of the installation are left out.
"""
import os
import re
import shutil
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

_VERSIONED = re.compile(r"\.so\.\d+$")


def copy_libraries(source: Path, target: Path) -> None:
    """Copies the libraries under source (not cmake/ or pkgconfig/) to target,
    each under the shortest of its names that ends in a major version, or
    its own name when nothing links to it."""
    for directory, subdirectories, files in os.walk(source):
        relative = Path(directory).relative_to(source)
        subdirectories[:] = [d for d in subdirectories if not (relative == Path(".") and d in ("cmake", "pkgconfig"))]
        names = {}
        for name in files:
            if ".so" in name:
                names.setdefault(os.path.realpath(os.path.join(directory, name)), []).append(name)
        for real, aliases in names.items():
            versioned = [a for a in aliases if _VERSIONED.search(a)]
            chosen = min(versioned or aliases, key=len)
            (target / relative).mkdir(parents=True, exist_ok=True)
            shutil.copy2(real, target / relative / chosen)


class BuildWithLibraries(build_py):
    def run(self):
        super().run()
        target = Path(self.build_lib) / "kavio" / "lib"
        shutil.rmtree(target, ignore_errors=True)
        source = os.environ.get("KAVIO_LIBRARY_DIR")
        if source:
            if not (Path(source) / "libkavio.so.0").exists() and not (Path(source) / "libkavio.so").exists():
                raise SystemExit(f"KAVIO_LIBRARY_DIR={source} holds no libkavio.so")
            copy_libraries(Path(source), target)


class Distribution_(Distribution):
    def has_ext_modules(self):  # a wheel with libraries is for this platform only
        return bool(os.environ.get("KAVIO_LIBRARY_DIR"))


setup(cmdclass={"build_py": BuildWithLibraries}, distclass=Distribution_)
