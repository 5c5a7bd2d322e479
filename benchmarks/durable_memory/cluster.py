"""PostgreSQL for the benchmark: a throwaway cluster, memory URLs, rows copied in, and a
quiet disk before timings."""

from __future__ import annotations

import contextlib
import gc
import os
import subprocess
import tempfile
import time
from collections.abc import Iterator

from orvelin_agent import open_memory
from orvelin_agent.memory.records import Entry

from . import ROOT


@contextlib.contextmanager
def postgres(given: str | None) -> Iterator[str]:
    if given:
        yield given
        return
    directory = tempfile.mkdtemp(prefix="orvelin-pg.")
    script = ROOT / "scripts" / "postgres-cluster"
    started = subprocess.run([script, "start", directory], capture_output=True, text=True)
    if started.returncode != 0:
        subprocess.run([script, "stop", directory], capture_output=True)
        raise SystemExit(f"PostgreSQL did not start:\n{started.stderr}")
    try:
        yield started.stdout.strip()
    finally:
        subprocess.run([script, "stop", directory], capture_output=True)


def pg_url(server: str, name: str) -> str:
    return f"{server}{'&' if '?' in server else '?'}memory={name}"


def copy_rows(server: str, name: str, entries: Iterator[Entry]) -> None:
    """Writes rows straight into a new memory's table, as many one-call commits would have."""
    import psycopg

    with open_memory(pg_url(server, name)):
        pass  # creates the memory
    conninfo = server
    with psycopg.connect(conninfo, autocommit=True) as con:
        (memory_id,) = con.execute("SELECT id FROM orvelin_memories WHERE name = %s", (name,)).fetchone()
        with (
            con.cursor() as cur,
            cur.copy("COPY orvelin_changes (memory, seq, writer, kind, branch, count, records) FROM STDIN") as copy,
        ):
            for seq, entry in enumerate(entries, 1):
                copy.write_row((memory_id, seq, 1, entry.kind, entry.branch, entry.count, entry.records))


def settle(server: str) -> None:
    """Lets the disk finish writing what building the stores left in flight (the files just
    written, PostgreSQL's checkpoint), so that commits measured next do not queue behind it,
    and keeps the garbage collector out of the timings."""
    import psycopg

    # The workload's millions of objects stay alive; frozen, the collector stops walking them
    # in the middle of whichever call happens to trigger it.
    gc.collect()
    gc.freeze()
    with contextlib.suppress(psycopg.Error), psycopg.connect(server, autocommit=True) as con:
        con.execute("CHECKPOINT")  # needs a superuser or pg_checkpoint; a given server may refuse
    os.sync()
    time.sleep(2)
