"""The machine, interpreter, compiler flags and package versions a run's figures belong to."""

from __future__ import annotations

import os
import platform
import sqlite3
import subprocess
import sys

from . import HERE, ROOT
from .harness import fmt_n


def environment(args, mod) -> list[tuple[str, str]]:
    env = []
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    env.append(("CPU", f"{cpu}, {os.cpu_count()} logical CPUs"))
    try:
        with open("/proc/meminfo") as f:
            env.append(("memory", f.readline().split(":", 1)[1].strip()))
    except OSError:
        pass
    env.append(("kernel", platform.release()))
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            env.append(("transparent huge pages", f.read().strip()))
    except OSError:
        pass
    env.append(("load average at start", " ".join(f"{x:.2f}" for x in os.getloadavg())))
    env.append(("interpreter", f"{platform.python_implementation()} {sys.version.split()[0]} ({sys.executable})"))
    mod_file = getattr(mod, "__file__", "?")
    env.append(("orvelin", f"{getattr(mod, '__version__', '?')} from {mod_file}"))
    cache = os.path.join(os.path.dirname(mod_file), "CMakeCache.txt")
    flags = "unknown (module not from a CMake build directory)"
    if os.path.exists(cache):
        kv = {}
        with open(cache) as f:
            for line in f:
                if "=" in line and not line.startswith(("//", "#")):
                    k, v = line.rstrip("\n").split("=", 1)
                    kv[k.split(":")[0]] = v
        bt = kv.get("CMAKE_BUILD_TYPE", "")
        flags = (
            f"{kv.get('CMAKE_CXX_COMPILER', '?')} {bt}: {kv.get('CMAKE_CXX_FLAGS', '')} "
            f"{kv.get('CMAKE_CXX_FLAGS_' + bt.upper(), '')} -std=c++20"
        ).replace("  ", " ")
    ninja = os.path.join(os.path.dirname(mod_file), "build.ninja")
    if os.path.exists(ninja):  # the flags the module's own sources were compiled with
        with open(ninja) as f:
            lines = f.read().split("\n")
        for i, line in enumerate(lines):
            if line.startswith("build ") and "orvelin_python.dir" in line and line.split(":")[0].endswith(".o"):
                got = next(
                    (x.split("=", 1)[1].strip() for x in lines[i + 1 : i + 8] if x.strip().startswith("FLAGS")), None
                )
                if got:
                    flags += f"; module sources: {got}"
                break
    try:
        cc = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except Exception:  # no compiler on PATH
        cc = "?"
    env.append(("compiler", cc))
    env.append(("compiler flags", flags))
    try:
        rev = subprocess.run(
            ["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True, text=True
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", ROOT, "status", "--porcelain", "--", "src"], capture_output=True, text=True
        ).stdout.split("\n")
        changed = [line[3:] for line in dirty if line[3:]]
        src = f"commit {rev}"
        if changed:
            try:
                built = os.path.getmtime(mod_file)
                newer = [f for f in changed if os.path.getmtime(os.path.join(ROOT, f)) > built]
            except OSError:
                newer = changed
            older = len(changed) - len(newer)
            if older:
                src += f" + {older} uncommitted change(s) in src/ made before the module was built"
            if newer:
                src += f"; changed in src/ after the module was built (not measured): {', '.join(newer)}"
        try:
            built = os.path.getmtime(mod_file)
            later = subprocess.run(
                ["git", "-C", ROOT, "log", f"--since=@{int(built)}", "--format=%h", "--", "src"],
                capture_output=True,
                text=True,
            ).stdout.split()
            if later:
                src += f" (src/ commits after the module was built, not measured: {', '.join(later)})"
        except OSError:
            pass
        env.append(("source", src))
    except Exception:  # not a git checkout
        pass
    vers = [f"sqlite3 {sqlite3.sqlite_version}"]
    for p in ("pybind11", "networkx", "rustworkx", "intervaltree", "ncls", "superintervals", "duckdb"):
        try:
            from importlib.metadata import version

            vers.append(f"{p} {version(p)}")
        except Exception:  # not installed
            vers.append(f"{p} not installed")
    env.append(("packages", ", ".join(vers)))
    env.append(
        (
            "mode",
            f"{'full' if args.full else 'smoke' if args.smoke else 'quick'}: sizes {', '.join(fmt_n(n) for n in args.sizes)}; "
            f"seed {args.seed}; per-operation budget {args.budget} s; "
            f"interleaved budget {args.loop_budget} s per contender and kind",
        )
    )
    return env
