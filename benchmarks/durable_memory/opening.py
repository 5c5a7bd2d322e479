"""Opening a memory until it answers, compacted and as one call per version left it,
against reading a by-hand table and loading a snapshot."""

from __future__ import annotations

import gc
import sqlite3
import time

import orvelin
from orvelin_agent import open_memory
from orvelin_agent.memory.backend import Backend
from orvelin_agent.memory.url import SQLiteLocation, parse_memory_url

from .cluster import pg_url
from .measuring import Table
from .stores import Stores


def open_and_answer(url: str, last_id: str) -> tuple[float, float]:
    t0 = time.perf_counter()
    memory = open_memory(url)
    t1 = time.perf_counter()
    memory.call("get_event", {"id": last_id})
    t2 = time.perf_counter()
    # Left without close(), which would merge rows written one at a time.
    memory._backend.close()
    memory._closed = True
    return t1 - t0, t2 - t0


def best(url: str, last_id: str, times: int = 3) -> tuple[float, float]:
    results = [open_and_answer(url, last_id) for _ in range(times)]
    gc.collect()
    return min(r[0] for r in results), min(r[1] for r in results)


def open_backend(url: str) -> Backend:
    """The backend under the memory at `url`, chosen by its scheme as open_memory does."""
    location = parse_memory_url(url)
    if isinstance(location, SQLiteLocation):
        from orvelin_agent.memory.sqlite import SQLiteBackend

        return SQLiteBackend.open(location)
    from orvelin_agent.memory.postgres import PostgresBackend

    return PostgresBackend.open(location)


def read_rows(url: str) -> float:
    """Seconds to read the memory's rows, without applying them to a store."""
    backend = open_backend(url)
    try:
        t0 = time.perf_counter()
        backend.load()
        return time.perf_counter() - t0
    finally:
        backend.close()


def snapshot_open(s: Stores) -> float:
    t0 = time.perf_counter()
    loaded = orvelin.TemporalCore()
    orvelin.TemporalPersistence(loaded).load(str(s.snapshot))
    return time.perf_counter() - t0


def by_hand_read(s: Stores) -> float:
    t0 = time.perf_counter()
    con = sqlite3.connect(s.by_hand_path)
    rows = con.execute("SELECT * FROM events ORDER BY pos").fetchall()
    con.close()
    assert len(rows) == s.n
    return time.perf_counter() - t0


def run(s: Stores, table: Table) -> None:
    print("opening", flush=True)
    n, last_id = s.n, s.load[-1][0]
    pg_bulk, pg_one = pg_url(s.server, "bulk"), pg_url(s.server, "one-by-one")
    reading = {url: min(read_rows(url) for _ in range(3)) for url in (s.sqlite_url, pg_bulk, s.one_by_one, pg_one)}
    gc.collect()
    sqlite_open = best(s.sqlite_url, last_id)
    postgres_open = best(pg_bulk, last_id)
    one_open = best(s.one_by_one, last_id)
    pg_one_open = best(pg_one, last_id)
    snap_open = min(snapshot_open(s) for _ in range(3))
    gc.collect()
    hand_open = min(by_hand_read(s) for _ in range(3))
    table.add(
        f"open a {n:,}-event memory, ready to answer (compacted rows)",
        sqlite_open[0],
        postgres_open[0],
        hand_open,
        snap_open,
        "SQLite ≤ 2 s, PostgreSQL ≤ 4 s",
        f"{s.versions:,} versions; PostgreSQL rows of 1,000 versions; by hand: read every row; "
        "snapshot: TemporalPersistence.load",
    )
    table.add(
        "… of which reading the rows",
        reading[s.sqlite_url],
        reading[pg_bulk],
        None,
        None,
        "",
        "the rest is TemporalCore.apply_journal",
    )
    table.add("… and answer a first get_event", sqlite_open[1], postgres_open[1], None, None, "", "")
    table.add(
        f"open, rows written one call at a time ({s.rows_one_by_one:,} rows)",
        one_open[0],
        pg_one_open[0],
        None,
        None,
        "",
        "a memory killed before it closed: SQLite merges such rows when it closes",
    )
    table.add(
        "… of which reading the rows",
        reading[s.one_by_one],
        reading[pg_one],
        None,
        None,
        "",
        "",
    )
