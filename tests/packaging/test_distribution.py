"""The distributions as a user gets them: scripts/wheel builds the sdist and, from it, a
repaired manylinux wheel; the wheel installs into a fresh virtual environment on a machine
path with no compiler reachable, and the README's first session runs from it.

Slow (it compiles the whole module once), so it lives outside the main suite; scripts/test
runs it once, with the primary interpreter.
"""

from __future__ import annotations

import email.parser
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
VERSION_RE = re.compile(r"project\(orvelin VERSION ([0-9.]+)")


def project_version() -> str:
    match = VERSION_RE.search((ROOT / "CMakeLists.txt").read_text(encoding="utf-8"))
    assert match
    return match.group(1)


@pytest.fixture(scope="module")
def dist(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    out = tmp_path_factory.mktemp("dist")
    subprocess.run([str(ROOT / "scripts" / "wheel"), str(out)], check=True, timeout=1800)
    (sdist,) = out.glob("orvelin-*.tar.gz")
    (wheel,) = out.glob("orvelin-*.whl")
    return {"sdist": sdist, "wheel": wheel}


def test_sdist_holds_what_a_build_needs_and_no_fuzz_corpora(dist):
    with tarfile.open(dist["sdist"]) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    needed = {
        "CMakeLists.txt",
        "pyproject.toml",
        "LICENSE",
        "README.md",
        "cmake/orvelin_install.cmake",
        "include/orvelin/core/time_point.hpp",
        "src/python/module.cpp",
        "src/core/event_store.cpp",
        "python/orvelin_agent/__init__.py",
        "python/orvelin-stubs/__init__.pyi",
    }
    assert needed <= names
    assert not [name for name in names if name.startswith("fuzz/corpus")]
    assert len(names) < 500  # the fuzz corpora alone hold thousands of files


def test_wheel_is_repaired_to_a_manylinux_tag_for_this_interpreter(dist):
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    version = project_version()
    assert re.fullmatch(rf"orvelin-{re.escape(version)}-{tag}-{tag}-manylinux_2_\d+_x86_64\.whl", dist["wheel"].name)
    with zipfile.ZipFile(dist["wheel"]) as wheel:
        names = set(wheel.namelist())
        metadata = email.parser.Parser().parsestr(wheel.read(f"orvelin-{version}.dist-info/METADATA").decode())
        entry_points = wheel.read(f"orvelin-{version}.dist-info/entry_points.txt").decode()
    assert f"orvelin-{version}.dist-info/licenses/LICENSE" in names
    assert {"orvelin_agent/__init__.py", "orvelin-stubs/__init__.pyi", "orvelin_agent/py.typed"} <= names
    assert metadata["Version"] == version
    assert metadata["Requires-Python"] == ">=3.12"
    assert metadata["License-Expression"] == "MIT"
    assert "orvelin-mcp = orvelin_agent.mcp.startup:main" in entry_points


def first_session() -> str:
    """The code of the README's "A first session", as a user would paste it."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("## A first session", 1)[1]
    match = re.search(r"```python\n(.*?)```", section, re.DOTALL)
    assert match
    return match.group(1)


def test_the_wheel_runs_the_first_session_in_a_fresh_environment_without_a_compiler(dist, tmp_path):
    venv = tmp_path / "machine" / "venv"
    subprocess.run([sys._base_executable, "-m", "venv", str(venv)], check=True, timeout=300)
    bin_dir = venv / "bin"
    env = {
        "PATH": str(bin_dir),
        "HOME": str(tmp_path),
        "LANG": "C.UTF-8",
        "PIP_NO_INDEX": "1",
        "PIP_DISABLE_PIP_VERSION_CHECK": "1",
        "PIP_CONFIG_FILE": os.devnull,
    }
    for compiler in ("cc", "c++", "gcc", "g++", "clang", "cmake"):
        assert shutil.which(compiler, path=env["PATH"]) is None, compiler

    def run(*args: str) -> str:
        done = subprocess.run(args, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300, check=False)
        assert done.returncode == 0, done.stderr
        return done.stdout

    run(str(bin_dir / "python"), "-m", "pip", "install", "-q", str(dist["wheel"]))
    where = run(
        str(bin_dir / "python"),
        "-c",
        "import orvelin, orvelin_agent; print(orvelin.__file__); print(orvelin_agent.__version__)",
    ).splitlines()
    assert Path(where[0]).is_relative_to(venv)
    assert where[1] == project_version()
    assert (bin_dir / "orvelin-mcp").is_file()
    # Installed without the mcp extra, the server says which extra it needs.
    assert "MCP SDK not installed" in run(str(bin_dir / "orvelin-mcp"), "--version")
    bare = subprocess.run(
        [str(bin_dir / "orvelin-mcp")],
        env=env,
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert bare.returncode == 2 and 'pip install "orvelin[mcp]"' in bare.stderr, bare.stderr
    (tmp_path / "first_session.py").write_text(first_session(), encoding="utf-8")
    assert run(str(bin_dir / "python"), "first_session.py") == "['alarm-rang', 'taxi-booked']\n"
