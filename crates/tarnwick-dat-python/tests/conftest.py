"""Shared fixtures: the built tool, the sample archive and the fixture archives.

The tests run under ctest (tests `python.test_*`, one per file), which sets the environment below; to run them
by hand, set the same variables (see this crate's CMakeLists.txt).
"""

import json
import os
import subprocess
from pathlib import Path

import pytest


def _required(name):
    value = os.environ.get(name)
    if not value:
        pytest.exit(f"{name} is not set: run these tests through ctest (ctest -R python)", 2)
    return value


TOOL = _required("TARNWICK_DAT_TOOL")
FIXTURE_WRITER = _required("TARNWICK_PY_FIXTURES")
SOURCE_DIR = Path(os.environ.get("TARNWICK_SOURCE_DIR", Path(__file__).resolve().parents[3]))


def tool(*args, check=True):
    """Runs the tarnwick-dat tool; returns the completed process (stdout as bytes)."""
    result = subprocess.run([TOOL, *map(str, args)], capture_output=True, timeout=120)
    if check and result.returncode != 0:
        raise AssertionError(f"tarnwick-dat {' '.join(map(str, args))} exited "
                             f"{result.returncode}: {result.stderr.decode(errors='replace')}")
    return result


def tool_json(archive, *args):
    return json.loads(tool("-a", archive, *args, "--json").stdout)


def hex_id(file_id):
    return f"0x{file_id:08x}"


@pytest.fixture(scope="session")
def sample(tmp_path_factory):
    """The project's sample archive, written by the tool."""
    path = tmp_path_factory.mktemp("sample") / "sample.dat"
    tool("sample", path)
    return path


@pytest.fixture(scope="session")
def fixtures(tmp_path_factory):
    """The directory of archives written by tests/make_fixtures.cpp."""
    path = tmp_path_factory.mktemp("fixtures")
    subprocess.run([FIXTURE_WRITER, path], check=True, timeout=120)
    return path


@pytest.fixture(scope="session")
def regions(fixtures):
    """Well-formed archive with Regions of every shape (non-finite floats included), a Region
    that is cut short and one whose name claims four billion bytes."""
    return fixtures / "regions.dat"


@pytest.fixture(scope="session", params=["sample", "regions"])
def archive(request):
    """Each well-formed archive in turn."""
    return request.getfixturevalue(request.param)
