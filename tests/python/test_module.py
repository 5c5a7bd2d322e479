"""The module itself: import, docstring, version, attribute order, interpreter checks."""

from __future__ import annotations

import datetime
import glob
import importlib
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import types

import orvelin
import pytest

DOC = (
    "ORVELIN-Skeldrin: unified temporal reasoning engine.\n"
    "Bitemporal events, causal DAG, Allen interval algebra, branching\n"
    "projections, lifecycle ops, LLM tool-call adapter, and binary\n"
    "persistence \u2014 all in one substrate."
)

CLASSES = [
    "AllenRelation",
    "TemporalEvent",
    "TimeWindow",
    "Explanation",
    "CounterfactualExplanation",
    "TemporalCore",
    "SearchHit",
    "SearchPage",
    "TemporalEngine",
    "CancelToken",
    "LLMToolAdapter",
    "TemporalPersistence",
    "SnapshotCorrupt",
    "SnapshotVersionError",
    "EventsTable",
]


def test_docstring_is_exact():
    assert orvelin.__doc__ == DOC
    assert orvelin.__doc__.count("\n") == 3


def test_version():
    assert orvelin.__version__ == "0.4.0"


def test_one_version_everywhere():
    import importlib.metadata

    import orvelin_agent

    assert orvelin_agent.__version__ == orvelin.__version__
    assert importlib.metadata.version("orvelin") == orvelin.__version__


def test_attributes_are_set_in_registration_order():
    own = [name for name in vars(orvelin) if name in CLASSES or name in ("__doc__", "__version__")]
    assert own == ["__doc__", *CLASSES, "__version__"]


# The one function: the tool catalogue is a function of the tool table and needs no store.
FUNCTIONS = ["tool_catalogue"]
# The one constant: the valid_to of a fact that holds until further notice.
CONSTANTS = ["OPEN_END"]


def test_everything_is_a_class_but_the_tool_catalogue_and_the_open_end():
    public = [name for name in vars(orvelin) if not name.startswith("_")]
    assert [name for name in public if name not in FUNCTIONS + CONSTANTS] == CLASSES
    assert isinstance(orvelin.OPEN_END, datetime.datetime)
    assert all(isinstance(getattr(orvelin, name), type) for name in CLASSES)
    functions = [name for name, v in vars(orvelin).items() if isinstance(v, types.BuiltinFunctionType)]
    assert functions == FUNCTIONS


def test_enumeration_members_are_not_exported():
    assert not hasattr(orvelin, "Meets")
    assert not hasattr(orvelin, "Precedes")
    assert orvelin.AllenRelation.Meets.value == 1


def test_classes_carry_the_module_name():
    for name in CLASSES:
        cls = getattr(orvelin, name)
        assert cls.__module__ == "orvelin"
        assert cls.__qualname__ == name


def test_importing_again_reuses_the_module():
    classes = {name: getattr(orvelin, name) for name in CLASSES}
    saved = sys.modules.pop("orvelin")
    try:
        again = importlib.import_module("orvelin")
    finally:
        sys.modules["orvelin"] = saved
    assert again is orvelin
    assert {name: getattr(orvelin, name) for name in CLASSES} == classes


def test_executing_the_module_again_does_not_register_twice():
    import _imp

    core_class = orvelin.TemporalCore
    _imp.exec_dynamic(orvelin)
    assert orvelin.TemporalCore is core_class


def _run(python: str, code: str, *, find_module: bool) -> subprocess.CompletedProcess[str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    if find_module:
        env["PYTHONPATH"] = os.path.dirname(orvelin.__file__)
    return subprocess.run(
        [python, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        check=False,
    )


def test_sub_interpreters_are_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    del interpreters
    # In a child process: a refused load must not disturb this interpreter.
    result = _run(
        sys.executable,
        """
        import _xxsubinterpreters as interpreters
        import orvelin  # the main interpreter loads it
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import orvelin")
        except interpreters.RunFailedError as e:
            print("refused:", e)
        else:
            print("loaded")
        finally:
            interpreters.destroy(interp)
        """,
        find_module=True,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused:")
    assert "ImportError" in result.stdout
    assert "does not support loading in subinterpreters" in result.stdout


THIS_VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"


def _other_python() -> str | None:
    """A CPython of another supported minor version than this one (3.13 beside 3.12, else 3.12)."""
    other = "3.13" if THIS_VERSION != "3.13" else "3.12"
    roots = []
    if os.environ.get("PYENV_ROOT"):
        roots.append(os.environ["PYENV_ROOT"])
    pyenv = shutil.which("pyenv")
    if pyenv:
        found = subprocess.run([pyenv, "root"], capture_output=True, text=True, check=False)
        if found.returncode == 0 and found.stdout.strip():
            roots.append(found.stdout.strip())
    roots.append(os.path.expanduser("~/.pyenv"))
    for root in roots:
        candidates = sorted(glob.glob(os.path.join(root, "versions", f"{other}.*", "bin", f"python{other}")))
        if candidates:
            return candidates[-1]
    return None


@pytest.fixture(scope="module")
def other_python() -> str:
    found = _other_python()
    if found is None:
        pytest.skip("no CPython of another minor version available")
    return found


_LOAD_ELSEWHERE = """
import importlib.util, os, sys
if {lazy}:
    sys.setdlopenflags(os.RTLD_LAZY)
spec = importlib.util.spec_from_file_location("orvelin", {path!r})
try:
    importlib.util.module_from_spec(spec)
except ImportError as e:
    print(e)
    print(sys.version)
else:
    print("loaded")
"""


def test_module_is_built_for_the_running_interpreter():
    assert orvelin.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))


def test_other_interpreter_version_is_refused(other_python):
    # With symbols bound lazily the entry point runs and names both versions.
    result = _run(other_python, _LOAD_ELSEWHERE.format(lazy=True, path=orvelin.__file__), find_module=False)
    assert result.returncode == 0, result.stderr
    message, version = result.stdout.splitlines()[:2]
    assert not version.startswith(THIS_VERSION)
    assert message == (
        f"Python version mismatch: module was compiled for Python {THIS_VERSION}, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_other_interpreter_version_fails_to_import_with_default_binding(other_python):
    # The default immediate binding may refuse even earlier, on a symbol the other version lacks.
    result = _run(other_python, _LOAD_ELSEWHERE.format(lazy=False, path=orvelin.__file__), find_module=False)
    assert result.returncode == 0, result.stderr
    message = result.stdout.splitlines()[0]
    assert message != "loaded"
    assert "Python version mismatch" in message or "undefined symbol" in message
