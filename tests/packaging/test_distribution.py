"""The distributions as a user gets them: scripts/wheel builds the sdist and, from it, a
manylinux wheel for each CPython we ship, compiled with zig for an old glibc. Each wheel
installs into a fresh virtual environment of its own Python on a machine path with no
compiler reachable, and the README's first session runs from it. The sdist still builds with
the system compiler, as `pip install` from it does where no wheel fits.

Slow (it compiles the whole module three times), so it lives outside the main suite;
scripts/test runs it once, with the primary interpreter.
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
# The CPythons a wheel is built for, each with the virtual environment scripts/setup made for it.
PYTHONS = {"3.12": ROOT / ".venv", "3.13": ROOT / ".venv-3.13"}
# The newest glibc a wheel may ask for: Debian 11, Ubuntu 20.04 and RHEL 8 have no newer one.
NEWEST_GLIBC_ASKED = (2, 28)
MANYLINUX_RE = re.compile(r"manylinux_(\d+)_(\d+)_x86_64")


def project_version() -> str:
    match = VERSION_RE.search((ROOT / "CMakeLists.txt").read_text(encoding="utf-8"))
    assert match
    return match.group(1)


def python_tag(python: str) -> str:
    return "cp" + python.replace(".", "")


each_python = pytest.mark.parametrize("python", list(PYTHONS), ids=[python_tag(python) for python in PYTHONS])


def base_interpreter(python: str) -> str:
    """The interpreter a virtual environment of scripts/setup was made from."""
    done = subprocess.run(
        [str(PYTHONS[python] / "bin" / "python"), "-c", "import sys; print(sys._base_executable)"],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    return done.stdout.strip()


@pytest.fixture(scope="module")
def dist(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    out = tmp_path_factory.mktemp("dist")
    subprocess.run([str(ROOT / "scripts" / "wheel"), str(out)], check=True, timeout=1800)
    (sdist,) = out.glob("orvelin-*.tar.gz")
    found = {"sdist": sdist}
    for python in PYTHONS:
        (found[python],) = out.glob(f"orvelin-*-{python_tag(python)}-*.whl")
    assert len(list(out.glob("*.whl"))) == len(PYTHONS)
    return found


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


@each_python
def test_wheel_is_repaired_to_a_manylinux_tag_that_old_glibcs_accept(dist, python):
    wheel = dist[python]
    tag = python_tag(python)
    version = project_version()
    name = re.fullmatch(rf"orvelin-{re.escape(version)}-{tag}-{tag}-([\w.]+)\.whl", wheel.name)
    assert name, wheel.name
    platforms = name[1].split(".")
    assert all(platform.startswith("manylinux") and platform.endswith("_x86_64") for platform in platforms), platforms
    glibcs = [(int(m[1]), int(m[2])) for m in map(MANYLINUX_RE.fullmatch, platforms) if m]
    assert glibcs and max(glibcs) <= NEWEST_GLIBC_ASKED, platforms
    # The name is only a claim: auditwheel reads the glibc symbol versions the module asks for.
    shown = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", str(wheel)],
        capture_output=True,
        text=True,
        timeout=300,
        check=True,
    ).stdout
    consistent = re.search(r'consistent with the following\s+platform tag:\s+"(\w+)"', shown)
    assert consistent, shown
    glibc = MANYLINUX_RE.fullmatch(consistent[1])
    assert glibc and (int(glibc[1]), int(glibc[2])) <= NEWEST_GLIBC_ASKED, shown
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        metadata = email.parser.Parser().parsestr(archive.read(f"orvelin-{version}.dist-info/METADATA").decode())
        entry_points = archive.read(f"orvelin-{version}.dist-info/entry_points.txt").decode()
    assert f"orvelin-{version}.dist-info/licenses/LICENSE" in names
    assert {"orvelin_agent/__init__.py", "orvelin-stubs/__init__.pyi", "orvelin_agent/py.typed"} <= names
    # libc++ is linked in: the wheel carries no C++ runtime of its own beside the module.
    assert not [name for name in names if name.startswith("orvelin.libs/")]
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


def fresh_machine(tmp_path: Path, interpreter: str, path: str = "") -> tuple[Path, dict[str, str]]:
    """A fresh virtual environment and the environment variables of a user's shell in it:
    its bin/ first on PATH, then `path`."""
    venv = tmp_path / "machine" / "venv"
    subprocess.run([interpreter, "-m", "venv", str(venv)], check=True, timeout=300)
    env = {
        "PATH": os.pathsep.join(filter(None, [str(venv / "bin"), path])),
        "HOME": str(tmp_path),
        "LANG": "C.UTF-8",
        "PIP_DISABLE_PIP_VERSION_CHECK": "1",
    }
    return venv, env


def run_in(env: dict[str, str], cwd: Path, *args: str) -> str:
    done = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True, timeout=900, check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout


@each_python
def test_the_wheel_runs_the_first_session_in_a_fresh_environment_without_a_compiler(dist, python, tmp_path):
    venv, env = fresh_machine(tmp_path, base_interpreter(python))
    env |= {"PIP_NO_INDEX": "1", "PIP_CONFIG_FILE": os.devnull}
    bin_dir = venv / "bin"
    for compiler in ("cc", "c++", "gcc", "g++", "clang", "cmake", "zig"):
        assert shutil.which(compiler, path=env["PATH"]) is None, compiler

    def run(*args: str) -> str:
        return run_in(env, tmp_path, *args)

    run(str(bin_dir / "python"), "-m", "pip", "install", "-q", str(dist[python]))
    where = run(
        str(bin_dir / "python"),
        "-c",
        "import sys, orvelin, orvelin_agent; print(orvelin.__file__); print(orvelin_agent.__version__);"
        " print('%d.%d' % sys.version_info[:2])",
    ).splitlines()
    assert Path(where[0]).is_relative_to(venv)
    assert where[1] == project_version()
    assert where[2] == python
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


def test_the_sdist_installs_with_the_system_compiler_and_runs_the_first_session(dist, tmp_path):
    """Where no wheel fits, pip builds the sdist with whatever compiler the machine has."""
    machine_path = os.environ["PATH"]
    assert shutil.which("c++", path=machine_path), "the system compiler"
    venv, env = fresh_machine(tmp_path, base_interpreter("3.12"), machine_path)
    env |= {"CMAKE_BUILD_PARALLEL_LEVEL": os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))}
    python = str(venv / "bin" / "python")
    run_in(env, tmp_path, python, "-m", "pip", "install", "-q", "--no-binary", "orvelin", str(dist["sdist"]))
    (tmp_path / "first_session.py").write_text(first_session(), encoding="utf-8")
    assert run_in(env, tmp_path, python, "first_session.py") == "['alarm-rang', 'taxi-booked']\n"
