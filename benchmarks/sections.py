"""Sections of benchmarks/RESULTS.md that another script than the suite writes.

The suite's report rewrites RESULTS.md whole; durable.py and http.py each own one marked
section of it. Each writer replaces only its own section and keeps the others, so the two runs can happen
in any order.
"""

from __future__ import annotations

import re
from pathlib import Path

__all__ = ["DURABLE", "HTTP", "kept_sections", "section_text", "write_section"]

DURABLE = "durable memory (benchmarks/durable.py)"
HTTP = "HTTP server (benchmarks/http.py)"


def _markers(name: str) -> tuple[str, str]:
    return f"<!-- begin: {name} -->", f"<!-- end: {name} -->"


def _pattern(name: str) -> re.Pattern[str]:
    begin, end = _markers(name)
    return re.compile(re.escape(begin) + r".*?" + re.escape(end) + r"\n?", re.S)


def write_section(path: str | Path, name: str, text: str) -> None:
    """Puts `text` as the section `name` of the file at `path`, replacing an earlier one or
    appending it; the rest of the file is left as it is."""
    begin, end = _markers(name)
    block = f"{begin}\n{text.rstrip()}\n{end}\n"
    target = Path(path)
    old = target.read_text() if target.exists() else ""
    pattern = _pattern(name)
    if pattern.search(old):
        new = pattern.sub(lambda _: block, old, count=1)
    else:
        new = old.rstrip("\n") + ("\n\n" if old else "") + block
    target.write_text(new)


def kept_sections(path: str | Path, names: tuple[str, ...] = (DURABLE, HTTP)) -> str:
    """The marked sections `names` of the file at `path`, to carry into a rewrite of it."""
    target = Path(path)
    if not target.exists():
        return ""
    old = target.read_text()
    return "".join(match.group(0) for name in names for match in [_pattern(name).search(old)] if match)


def section_text(path: str | Path, name: str) -> str:
    """The text of the section `name` of the file at `path`, without its markers; empty when
    there is none."""
    target = Path(path)
    found = _pattern(name).search(target.read_text()) if target.exists() else None
    if found is None:
        return ""
    begin, end = _markers(name)
    return found.group(0).strip().removeprefix(begin).removesuffix(end).strip("\n")
