"""The build backend of `pip install .` and `python3 -m build` (pyproject.toml names it).

It builds the module with CMake for the interpreter that runs it, installs the CMake component
`python` into a scratch prefix (so the wheel holds exactly what `cmake --install` installs, the
dist-info with its METADATA included) and zips that into a wheel. It uses the standard library
only: nothing has to be fetched, so it works offline with build isolation on.

The build tree is TARNWICK_PY_BUILD_DIR when set, else build/release, the tree scripts/survey
makes (the libraries there are reused; only the module is built). A tree configured for another
interpreter is left alone: the module is then built in build/wheel-<interpreter> instead.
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

SOURCE = Path(__file__).resolve().parents[3]
PACKAGE = "tarnwick_dat"


def _version():
    cmake = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(tarnwick_dat VERSION ([0-9.]+)", cmake).group(1)


def _metadata():
    template = (Path(__file__).with_name("METADATA.in")).read_text()
    return template.replace("@PROJECT_VERSION@", _version())


def _log(message):
    print(f"tarnwick_build: {message}", file=sys.stderr, flush=True)


def _cached_interpreter(build_dir):
    cache = build_dir / "CMakeCache.txt"
    if not cache.exists():
        return None
    found = re.search(r"^Python3_EXECUTABLE:[A-Z]+=(.*)$", cache.read_text(), re.M)
    return found.group(1) if found else None


def _same_interpreter(path):
    # A virtual environment's python is the interpreter it was made from.
    ours = {os.path.realpath(sys.executable), os.path.realpath(getattr(sys, "_base_executable", ""))}
    return os.path.realpath(path) in ours


def _build_dir():
    named = os.environ.get("TARNWICK_PY_BUILD_DIR")
    if named:
        return Path(named).resolve()
    default = SOURCE / "build" / "release"
    cached = _cached_interpreter(default)
    if cached is None or _same_interpreter(cached):
        return default
    return SOURCE / "build" / f"wheel-{sysconfig.get_config_var('SOABI') or sys.implementation.cache_tag}"


def _run(*command):
    _log(" ".join(map(str, command)))
    subprocess.run([str(part) for part in command], check=True, stdout=sys.stderr)


def _build(build_dir, prefix):
    # A tree made before (for this interpreter, see _build_dir) keeps its settings; building
    # reconfigures it when its CMake files changed.
    if not (build_dir / "CMakeCache.txt").exists():
        configure = ["cmake", "-S", SOURCE, "-B", build_dir, f"-DPython3_EXECUTABLE={sys.executable}",
                     "-DCMAKE_BUILD_TYPE=Release", "-DTARNWICK_SANITIZE=OFF",
                     "-DTARNWICK_BUILD_TESTS=OFF"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
        _run(*configure)
    _run("cmake", "--build", build_dir, "--target", "tarnwick_dat_python", "-j", str(os.cpu_count() or 1))
    _run("cmake", "--install", build_dir, "--component", "python", "--prefix", prefix)
    installed = [p.parent for p in Path(prefix).rglob(f"{PACKAGE}/__init__.py")]
    if len(installed) != 1:
        raise RuntimeError(f"cmake --install put {len(installed)} copies of the package in {prefix}")
    return installed[0].parent  # the site directory


def _tag():
    interpreter = f"{sys.implementation.name[:2]}{sys.version_info.major}{sys.version_info.minor}"
    abi = interpreter + (sys.abiflags if hasattr(sys, "abiflags") else "")
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{interpreter}-{abi}-{platform}"


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    dist_info = f"{PACKAGE}-{version}.dist-info"
    with tempfile.TemporaryDirectory(prefix="tarnwick-wheel-") as prefix:
        site = _build(_build_dir(), prefix)
        if not (site / dist_info / "METADATA").exists():
            raise RuntimeError(f"cmake --install wrote no {dist_info}/METADATA")
        files = {}
        for path in sorted(site.rglob("*")):
            if path.is_file() and "__pycache__" not in path.parts:
                files[path.relative_to(site).as_posix()] = path.read_bytes()
    files[f"{dist_info}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: tarnwick_build\nRoot-Is-Purelib: false\n"
        f"Tag: {_tag()}\n").encode()
    record = f"{dist_info}/RECORD"
    lines = [_record_line(name, data) for name, data in files.items()] + [f"{record},,"]
    files[record] = ("\n".join(lines) + "\n").encode()

    name = f"{PACKAGE}-{version}-{_tag()}.whl"
    with zipfile.ZipFile(Path(wheel_directory) / name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for member, data in files.items():
            info = zipfile.ZipInfo(member, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if member.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    _log(f"wrote {name}")
    return name


# The source distribution: the source tree without what is made from it.
_LEFT_OUT = {"build", "dats", ".git", ".cache", "__pycache__"}


def build_sdist(sdist_directory, config_settings=None):
    base = f"{PACKAGE}-{_version()}"
    name = f"{base}.tar.gz"

    def keep(info):
        parts = Path(info.name).parts[1:]
        if any(part in _LEFT_OUT or part.endswith(".pyc") for part in parts):
            return None
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        return info

    with tarfile.open(Path(sdist_directory) / name, "w:gz") as sdist:
        for child in sorted(SOURCE.iterdir()):
            sdist.add(child, f"{base}/{child.name}", filter=keep)
        pkg_info = _metadata().encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        info.mode = 0o644
        sdist.addfile(info, fileobj=io.BytesIO(pkg_info))
    return name
