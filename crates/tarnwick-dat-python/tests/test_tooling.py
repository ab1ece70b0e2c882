"""The package as shipped: the plot example, the README example, install, and the stubs."""

import ast
import collections.abc
import importlib.util
import os
import re
import runpy
import subprocess
import sys
from pathlib import Path

import pytest

import tarnwick_dat
from conftest import SOURCE_DIR

STUB = Path(tarnwick_dat.__file__).with_name("__init__.pyi")


def test_plot_example_writes_a_png(sample, tmp_path):
    out = tmp_path / "survey.png"
    env = dict(os.environ, MPLBACKEND="Agg", MPLCONFIGDIR=str(tmp_path / "mpl"))
    result = subprocess.run([sys.executable, SOURCE_DIR / "examples" / "plot_survey.py", sample, out],
                            capture_output=True, env=env, timeout=300)
    assert result.returncode == 0, result.stderr.decode()
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert out.stat().st_size > 10000
    # The entries without a range are counted, as the survey counts the ones with one.
    with tarnwick_dat.open(sample) as db:
        survey = tarnwick_dat.survey(db)
    total, c = len(survey.samples), survey.counters
    assert result.stdout.decode() == (
        f"{out}: {total} entries; without a range: brightness {total - c.nonzero_bright}, "
        f"saturation {total - c.nonzero_saturate}, hue {total - c.nonzero_hue}\n")


def test_plot_example_wraps_hue_at_360():
    plot = runpy.run_path(str(SOURCE_DIR / "examples" / "plot_survey.py"))
    bins, width = 360 // plot["HUE_BIN"], plot["HUE_BIN"]
    cases = [  # (hue ranges, the bins covered)
        ([(0, 360)], set(range(bins))),
        ([(0, 720)], set(range(bins))),
        ([(350, 370)], {bins - 2, bins - 1, 0, 1}),
        ([(0, width), (width, 2 * width)], {0, 1}),
        ([(10, 10), (20, 10)], set()),  # no range: equal bounds, a minimum above the maximum
    ]
    for ranges, covered in cases:
        coverage = plot["hue_coverage"](ranges)
        assert len(coverage) == bins
        assert {b for b, n in enumerate(coverage) if n} == covered, ranges
    assert plot["hue_coverage"]([(0, 360), (355, 365)])[0] == 2


def test_plot_example_reports_a_missing_archive(tmp_path):
    env = dict(os.environ, MPLBACKEND="Agg", MPLCONFIGDIR=str(tmp_path / "mpl"))
    result = subprocess.run([sys.executable, SOURCE_DIR / "examples" / "plot_survey.py",
                             tmp_path / "missing.dat", tmp_path / "out.png"],
                            capture_output=True, env=env, timeout=300)
    assert result.returncode != 0 and b"Traceback" not in result.stderr
    assert not (tmp_path / "out.png").exists()


def test_readme_example_runs_as_written(sample, tmp_path):
    readme = (SOURCE_DIR / "README.md").read_text()
    section = readme[readme.index("## Python"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    (tmp_path / "dats").mkdir()
    (tmp_path / "dats" / "portal.dat").symlink_to(sample)
    env = dict(os.environ, PYTHONPATH=str(Path(tarnwick_dat.__file__).parent.parent))
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                            env=env, timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    assert len(result.stdout.decode().splitlines()) == 6  # one line per Region of the sample


def test_install_puts_the_package_where_the_interpreter_looks(tmp_path):
    build = os.environ.get("TARNWICK_BUILD_DIR")
    assert build, "TARNWICK_BUILD_DIR is not set"
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component", "python"],
                   check=True, capture_output=True, timeout=120)
    installed = list(prefix.rglob("tarnwick_dat/__init__.py"))
    assert len(installed) == 1
    assert {p.name for p in installed[0].parent.iterdir()} >= {"__init__.py", "__init__.pyi",
                                                                 "py.typed"}
    # Without PYTHONPATH, with only the site directories this interpreter itself gives for the
    # prefix (Debian's dist-packages for /usr/bin/python3), the installed package imports.
    # The installed copy does not look into the source tree it was built from for an archive:
    # with TARNWICK_PORTAL_DAT unset it finds none, even where the sample exists there.
    code = ("import importlib.metadata, site, sys; "
            f"[site.addsitedir(d) for d in site.getsitepackages([{str(prefix)!r}])]; "
            "import tarnwick_dat; "
            "print(tarnwick_dat.__file__); print(importlib.metadata.version('tarnwick_dat')); "
            "print(tarnwick_dat.find_portal_dat())\n"
            "try:\n tarnwick_dat.open()\nexcept FileNotFoundError as e:\n print(e)")
    env = {name: value for name, value in os.environ.items()
           if name not in ("PYTHONPATH", "TARNWICK_PORTAL_DAT")}
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60,
                            env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().splitlines() == [
        str(installed[0]), tarnwick_dat.__version__, "None",
        "no archive: pass a path or set TARNWICK_PORTAL_DAT"]


def imported_from(site, cwd):
    """Where tarnwick_dat imports from with `site` on the path, and the version its metadata gives."""
    code = ("import importlib.metadata, tarnwick_dat; "
            "print(tarnwick_dat.__file__); print(importlib.metadata.version('tarnwick_dat'))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60,
                            env=dict(os.environ, PYTHONPATH=str(site)), cwd=cwd)
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode().splitlines()


def test_pip_installs_from_the_source_tree_offline(tmp_path):
    if importlib.util.find_spec("pip") is None:
        pytest.skip(f"pip is not installed for {sys.executable} (scripts/bootstrap installs it)")
    # The module of this build tree is the one installed: nothing is built twice.
    env = dict(os.environ, TARNWICK_PY_BUILD_DIR=os.environ["TARNWICK_BUILD_DIR"],
               PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    target = tmp_path / "site"
    result = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--no-deps",
                             "--target", target, SOURCE_DIR], capture_output=True, env=env,
                            cwd=tmp_path, timeout=600)
    assert result.returncode == 0, result.stdout.decode() + result.stderr.decode()
    assert imported_from(target, tmp_path) == [str(target / "tarnwick_dat" / "__init__.py"),
                                               tarnwick_dat.__version__]


def test_stubs_and_an_example_type_check(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip(f"mypy is not installed for {sys.executable} (scripts/bootstrap installs it)")
    env = dict(os.environ, MYPYPATH=str(STUB.parent.parent))
    for target in (["-p", "tarnwick_dat"], [str(SOURCE_DIR / "examples" / "read_archive.py")]):
        result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                                 "--cache-dir", str(tmp_path / "mypy"), *target],
                                capture_output=True, env=env, cwd=tmp_path, timeout=600)
        assert result.returncode == 0, result.stdout.decode() + result.stderr.decode()


def stub_classes():
    tree = ast.parse(STUB.read_text())
    classes = {}
    functions = set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = set()
            # A class declared a Mapping in the stubs has the Mapping's methods.
            if any(ast.unparse(base).startswith("Mapping[") for base in node.bases):
                members |= {name for name in dir(collections.abc.Mapping) if not name.startswith("_")}
            for item in node.body:
                if isinstance(item, ast.AnnAssign):
                    members.add(item.target.id)
                elif isinstance(item, ast.FunctionDef):
                    members.add(item.name)
            classes[node.name] = members
        elif isinstance(node, ast.FunctionDef):
            functions.add(node.name)
    return classes, functions


def test_stubs_cover_the_module():
    classes, functions = stub_classes()
    assert (Path(tarnwick_dat.__file__).with_name("py.typed")).exists()
    for name in tarnwick_dat.__all__:
        obj = getattr(tarnwick_dat, name)
        if isinstance(obj, type):
            assert name in classes, f"{name} missing from the stubs"
            fields = getattr(obj, "_fields", ())
            assert set(fields) <= classes[name], f"{name}: {set(fields) - classes[name]}"
            public = {m for m in vars(obj) if not m.startswith("_")}
            assert public <= classes[name], f"{name}: {public - classes[name]}"
        else:
            assert name in functions, f"{name} missing from the stubs"
