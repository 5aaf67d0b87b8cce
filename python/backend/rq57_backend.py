"""The build backend of the rq57 package: builds the extension with the
project's own CMake for the interpreter that runs the build, and packs the
wheel and the source distribution itself.

It needs the standard library, CMake, a C++ compiler, pybind11 and the
interpreter's headers (on Debian: cmake, g++, pybind11-dev, python3-dev), and
nothing that would have to be downloaded, so `pip install ./python` works
offline, isolated build and all.

Settings (pip -C KEY=VALUE, python -m build -C KEY=VALUE):
  build-dir   a CMake build folder to keep and reuse (default: a temporary one)
  parallel    jobs for the compiler (default: CMAKE_BUILD_PARALLEL_LEVEL, else
              the number of processors)
"""

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile
from pathlib import Path
from typing import Dict, Iterator, List, Mapping, Optional, Tuple, Union

try:
    import tomllib
except ModuleNotFoundError:  # before Python 3.11
    tomllib = None  # type: ignore[assignment]

# This file is python/backend/ in the project's tree and in the sdist alike.
PYTHON_DIR = Path(__file__).resolve().parent.parent
ROOT = PYTHON_DIR.parent

# What building the extension needs of the project, for the sdist.
SDIST_PARTS = ("CMakeLists.txt", "README.md", "cmake", "core", "host", "sim", "transport", "python")
SKIPPED = re.compile(r"(^|/)(build|dist|__pycache__|\.[^/]*|[^/]*\.egg-info)(/|$)|\.py[co]$")

Settings = Optional[Mapping[str, Union[str, List[str]]]]


# ---- what the package is -------------------------------------------------------------------
def _version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    m = re.search(r"project\(\s*rq57\s+VERSION\s+([0-9.]+)", text)
    if not m:
        raise RuntimeError(f"{ROOT / 'CMakeLists.txt'}: no project(rq57 VERSION ...)")
    return m.group(1)


def _project() -> Dict[str, object]:
    if tomllib is None:
        raise RuntimeError("building rq57 needs Python 3.11 or later (tomllib)")
    for candidate in (PYTHON_DIR / "pyproject.toml", ROOT / "pyproject.toml"):
        if candidate.is_file():
            with open(candidate, "rb") as f:
                project: Dict[str, object] = tomllib.load(f)["project"]
            return project
    raise RuntimeError("no pyproject.toml beside the package")


def _metadata() -> str:
    p = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {p['name']}", f"Version: {_version()}",
             f"Summary: {p['description']}", f"Requires-Python: {p['requires-python']}"]
    lic = p.get("license")
    if isinstance(lic, dict) and "text" in lic:
        lines.append(f"License: {lic['text']}")
    for extra, requirements in sorted(dict(p.get("optional-dependencies", {})).items()):  # type: ignore[call-overload]
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in requirements]
    return "\n".join(lines) + "\n"


def _name_version() -> str:
    return f"rq57-{_version()}"


def _tag() -> str:
    """The interpreter's own tag: the extension is built for it alone."""
    impl = {"cpython": "cp"}.get(sys.implementation.name, sys.implementation.name)
    version = f"{sys.version_info.major}{sys.version_info.minor}"
    abi = f"{impl}{version}{getattr(sys, 'abiflags', '')}"
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{impl}{version}-{abi}-{platform}"


def _wheel_file() -> str:
    return f"Wheel-Version: 1.0\nGenerator: rq57_backend\nRoot-Is-Purelib: false\nTag: {_tag()}\n"


def _setting(settings: Settings, key: str) -> Optional[str]:
    value = (settings or {}).get(key)
    if isinstance(value, list):
        value = value[-1] if value else None
    return value


# ---- the hooks -----------------------------------------------------------------------------
def get_requires_for_build_wheel(config_settings: Settings = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Settings = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: Settings = None) -> str:
    info = Path(metadata_directory) / f"{_name_version()}.dist-info"
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(_metadata())
    (info / "WHEEL").write_text(_wheel_file())
    return info.name


def build_wheel(wheel_directory: str, config_settings: Settings = None,
                metadata_directory: Optional[str] = None) -> str:
    kept = _setting(config_settings, "build-dir")
    with tempfile.TemporaryDirectory(prefix="rq57-wheel-") as scratch:
        build = Path(kept).resolve() if kept else Path(scratch) / "build"
        stage = Path(scratch) / "stage"
        _cmake_build(build, stage, _setting(config_settings, "parallel"))
        name = f"{_name_version()}-{_tag()}.whl"
        _pack_wheel(Path(wheel_directory) / name, stage)
    return name


def build_sdist(sdist_directory: str, config_settings: Settings = None) -> str:
    base = _name_version()
    name = f"{base}.tar.gz"
    pyproject = (PYTHON_DIR / "pyproject.toml").read_text()
    # At the sdist's top the backend is one folder further down.
    pyproject = re.sub(r'backend-path\s*=\s*\[[^]]*\]', 'backend-path = ["python/backend"]', pyproject)
    with tarfile.open(Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        _add_bytes(tar, f"{base}/pyproject.toml", pyproject.encode())
        _add_bytes(tar, f"{base}/PKG-INFO", _metadata().encode())
        for path in _sdist_files():
            tar.add(ROOT / path, arcname=f"{base}/{path}", recursive=False)
    return name


# ---- building with CMake ------------------------------------------------------------------
def _run(cmd: List[str]) -> None:
    print("rq57_backend:", " ".join(cmd), file=sys.stderr, flush=True)
    subprocess.run(cmd, check=True, stdout=sys.stderr)


# RelWithDebInfo, stripped at install: a Release build of a pybind11 module
# asks for the compiler's link-time optimisation, which another linker (lld)
# cannot read.
def _cmake_build(build: Path, stage: Path, parallel: Optional[str]) -> None:
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("building rq57 needs CMake (Debian: cmake)")
    jobs = parallel or os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    _run([cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=OFF",
          "-DRQ57_BUILD_BRIDGE=OFF", "-DRQ57_BUILD_JAVA=OFF", "-DRQ57_BUILD_TOOLS=OFF",
          "-DRQ57_BUILD_PYTHON=ON", "-DRQ57_PYTHON_REQUIRED=ON", f"-DPython3_EXECUTABLE={sys.executable}",
          "-DRQ57_PYTHON_INSTALL_DIR=site", "-DCMAKE_INSTALL_DATADIR=data/share"])
    _run([cmake, "--build", str(build), "--target", "_rq57", "--parallel", jobs])
    _run([cmake, "--install", str(build), "--component", "python", "--prefix", str(stage), "--strip"])


# ---- packing --------------------------------------------------------------------------------
def _files(top: Path) -> Iterator[Path]:
    for path in sorted(top.rglob("*")):
        if path.is_file():
            yield path


def _record_line(arcname: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def _pack_wheel(wheel: Path, stage: Path) -> None:
    """The staged install as a wheel: the package at the top, the examples as
    data (they land in <prefix>/share/rq57/python-examples), the dist-info."""
    info = f"{_name_version()}.dist-info"
    data = f"{_name_version()}.data"
    entries: List[Tuple[str, bytes, int]] = []
    for path in _files(stage / "site"):
        entries.append((path.relative_to(stage / "site").as_posix(), path.read_bytes(), path.stat().st_mode))
    for path in _files(stage / "data"):
        entries.append((f"{data}/{path.relative_to(stage).as_posix()}", path.read_bytes(), path.stat().st_mode))
    if not any(name.startswith("rq57/_rq57.") and name.endswith(".so") for name, _, _ in entries):
        raise RuntimeError("the CMake build installed no rq57/_rq57 extension")
    entries += [(f"{info}/METADATA", _metadata().encode(), 0o644), (f"{info}/WHEEL", _wheel_file().encode(), 0o644),
                (f"{info}/top_level.txt", b"rq57\n", 0o644)]
    record = [_record_line(name, content) for name, content, _ in entries] + [f"{info}/RECORD,,"]
    entries.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode(), 0o644))
    with zipfile.ZipFile(wheel, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name, content, mode in entries:
            item = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            item.external_attr = (mode & 0o777 | 0o100000) << 16
            item.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(item, content)


def _sdist_files() -> Iterator[str]:
    for part in SDIST_PARTS:
        top = ROOT / part
        paths = [top] if top.is_file() else list(_files(top))
        for path in paths:
            rel = path.relative_to(ROOT).as_posix()
            if not SKIPPED.search(rel):
                yield rel


def _add_bytes(tar: tarfile.TarFile, name: str, content: bytes) -> None:
    item = tarfile.TarInfo(name)
    item.size = len(content)
    item.mode = 0o644
    tar.addfile(item, io.BytesIO(content))
