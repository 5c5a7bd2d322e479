"""The Python blocks of README.md and docs/*.md run as written.

A document's blocks run in order in one namespace, as a reader follows them (the README's
tour builds on its first block), in a temporary working directory so that the files they
write stay out of the repository. Blocks that need a hosted model, an outside PostgreSQL
server or a running HTTP server are fenced as ``python notest`` and only compiled.
"""

from __future__ import annotations

import linecache
import re
from pathlib import Path
from typing import Any

import pytest
from mktestdocs import grab_code_blocks

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
RUN = "python"
ONLY_COMPILED = "python notest"


def blocks(path: Path, info: str) -> list[tuple[str, str]]:
    """The blocks of `path` fenced with exactly `info`, each with a name for tracebacks."""
    found = grab_code_blocks(path.read_text(encoding="utf-8"), lang=info)
    names = [f"{path.relative_to(ROOT)}, {info} block {number}" for number in range(1, len(found) + 1)]
    return list(zip(names, found, strict=True))


def compiled(name: str, source: str) -> Any:
    # Registered so that a traceback shows the failing line of the block.
    linecache.cache[name] = (len(source), None, source.splitlines(keepends=True), name)
    return compile(source, name, "exec")


def with_blocks(info: str) -> list[Path]:
    return [path for path in DOCUMENTS if blocks(path, info)]


@pytest.mark.parametrize("path", with_blocks(RUN), ids=lambda path: path.name)
def test_the_python_blocks_of_a_document_run_in_order(path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace: dict[str, Any] = {"__name__": "__main__"}
    for name, source in blocks(path, RUN):
        exec(compiled(name, source), namespace)


@pytest.mark.parametrize("path", with_blocks(ONLY_COMPILED), ids=lambda path: path.name)
def test_the_blocks_that_need_a_service_still_compile(path):
    for name, source in blocks(path, ONLY_COMPILED):
        compiled(name, source)


def test_every_python_fence_is_run_or_compiled():
    """A misspelt marker would leave a block unchecked."""
    infos = {
        match.group(1).strip()
        for path in DOCUMENTS
        for match in re.finditer(r"^\s*```[ \t]*(py\S*[^\n]*)$", path.read_text(encoding="utf-8"), re.MULTILINE)
    }
    assert infos == {RUN, ONLY_COMPILED}
