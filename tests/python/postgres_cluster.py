"""A throwaway PostgreSQL cluster for the suites that need one, started on first use.

scripts/postgres-cluster starts it in a temporary directory (a unix socket there, no TCP)
and stops it when the session ends. ORVELIN_TEST_POSTGRES_URL names an existing server
instead. When neither gives a server, the tests that need one fail: they are never skipped.
"""

from __future__ import annotations

import os
import subprocess
import tempfile
import uuid
from collections.abc import Iterator
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "postgres-cluster"


@pytest.fixture(scope="session")
def postgres_server() -> Iterator[str]:
    """The URL of a database on a running PostgreSQL server (without ?memory=)."""
    given = os.environ.get("ORVELIN_TEST_POSTGRES_URL")
    if given:
        yield given
        return
    directory = tempfile.mkdtemp(prefix="orvelin-pg.")
    started = subprocess.run([SCRIPT, "start", directory], capture_output=True, text=True, timeout=180)
    if started.returncode != 0:
        subprocess.run([SCRIPT, "stop", directory], capture_output=True, timeout=120)
        pytest.fail(
            f"PostgreSQL could not be started for the tests ({SCRIPT} start):\n{started.stdout}{started.stderr}",
            pytrace=False,
        )
    try:
        yield started.stdout.strip()
    finally:
        subprocess.run([SCRIPT, "stop", directory], capture_output=True, timeout=120)


def memory_url(server: str, name: str | None = None) -> str:
    """A URL of a memory of its own on `server` (a fresh name unless one is given)."""
    name = name or f"test-{uuid.uuid4().hex[:12]}"
    return f"{server}{'&' if '?' in server else '?'}memory={name}"


@pytest.fixture
def postgres_memory_url(postgres_server: str) -> str:
    """The URL of a new, empty memory on the test server."""
    return memory_url(postgres_server)
