"""Every store built once from the workload before anything is timed."""

from __future__ import annotations

import sqlite3
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import orvelin
from orvelin_agent import open_memory
from orvelin_agent.memory.records import Entry, split_entries

from .cluster import copy_rows, pg_url, settle
from .data import BY_HAND_INSERT, BY_HAND_SCHEMA, by_hand_row, fill, one_version_per_entry, to_event


@dataclass
class Stores:
    """The run's settings and the stores every step works on."""

    n: int
    quick: bool
    repeat: int  # single calls timed per measurement
    load: list[tuple]  # the workload's events, in order
    calls: Iterator[tuple]  # fresh events for the measured appends
    server: str  # the PostgreSQL memory URL without a memory name
    env: dict[str, str]  # the environment of the MCP server's process
    sqlite_url: str  # orvelin's SQLite memory, written in chunks of 1,000
    one_by_one: str  # orvelin's SQLite memory as one call per version leaves it
    rows_one_by_one: int
    versions: int
    core: Any  # a TemporalCore holding the same store
    snapshot: Path  # that store as a snapshot file
    by_hand: sqlite3.Connection  # SQLite written by hand, WAL, synchronous=FULL
    by_hand_path: Path
    next_pos: list[int]  # the by-hand table's next position, advanced by the steps


def one_by_one_sqlite(work: Path, entries: list[Entry]) -> tuple[str, int]:
    """A SQLite memory whose rows are as many one-call commits would have left them."""
    url = f"sqlite:///{work}/one-by-one.db"
    with open_memory(url):
        pass  # the schema; the rows go in below
    rows = 0
    con = sqlite3.connect(work / "one-by-one.db", isolation_level=None)
    con.execute("BEGIN")
    for seq, entry in enumerate(one_version_per_entry(entries), 1):
        con.execute(
            "INSERT INTO changes VALUES (?, ?, ?, ?, ?)",
            (seq, entry.kind, entry.branch, entry.count, entry.records),
        )
        rows = seq
    con.execute("COMMIT")
    con.close()
    return url, rows


def journal_entries(load: list[tuple], branch_ops: list[tuple[str, str]]) -> list[Entry]:
    """The workload as the journal of a store that took it one call at a time."""
    raw = orvelin.TemporalCore()
    raw.start_journal()
    for e in load:
        raw.add_event(to_event(e))
    for op, branch in branch_ops:
        getattr(raw, f"{op}_branch")(branch)
    return split_entries(raw.take_journal())


def by_hand_table(path: Path, load: list[tuple]) -> sqlite3.Connection:
    by_hand = sqlite3.connect(path, isolation_level=None)
    by_hand.execute("PRAGMA journal_mode=WAL")
    by_hand.execute("PRAGMA synchronous=FULL")
    by_hand.execute(BY_HAND_SCHEMA)
    by_hand.execute("BEGIN")
    by_hand.executemany(BY_HAND_INSERT, (by_hand_row(i, e) for i, e in enumerate(load, 1)))
    by_hand.execute("COMMIT")
    return by_hand


def build(args: Any, w: Any, calls: Iterator[tuple], work: Path, server: str, env: dict[str, str]) -> Stores:
    print("building the stores", flush=True)
    load = w.load
    n = args.events
    sqlite_url = f"sqlite:///{work}/memory.db"
    with open_memory(sqlite_url) as memory:
        fill(memory, load, w.branch_ops)
        core = memory.core.clone()
    versions = len(core.get_all_events())

    entries = journal_entries(load, w.branch_ops)
    one_by_one, rows_one_by_one = one_by_one_sqlite(work, entries)

    with open_memory(pg_url(server, "bulk")) as memory:
        fill(memory, load, w.branch_ops)
    copy_rows(server, "one-by-one", one_version_per_entry(entries))

    snapshot = work / "memory.orv"
    orvelin.TemporalPersistence(core).save(str(snapshot))
    by_hand_path = work / "by-hand.db"
    by_hand = by_hand_table(by_hand_path, load)
    settle(server)
    return Stores(
        n=n,
        quick=args.quick,
        repeat=20 if args.quick else 200,
        load=load,
        calls=calls,
        server=server,
        env=env,
        sqlite_url=sqlite_url,
        one_by_one=one_by_one,
        rows_one_by_one=rows_one_by_one,
        versions=versions,
        core=core,
        snapshot=snapshot,
        by_hand=by_hand,
        by_hand_path=by_hand_path,
        next_pos=[n + 1],
    )
