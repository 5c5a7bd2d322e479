"""Durable memories at scale: orvelin's SQLite and PostgreSQL memories side by side with
SQLite written by hand and with today's snapshot rewritten after every call.

    .venv/bin/python benchmarks/durable.py                 # 1M events, about 15 minutes
    .venv/bin/python benchmarks/durable.py --events 10000 --quick

Everything runs on disk (in build/durable-bench unless --workdir says otherwise), SQLite
with WAL and synchronous=FULL, PostgreSQL in a throwaway cluster started by
scripts/postgres-cluster (or the server given by --postgres URL) with fsync on. Timings
that compare orvelin with a peer are taken interleaved, call for call, so that both meet
the same disk. The table goes to its own section of benchmarks/RESULTS.md (or of --out).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import gc
import itertools
import json
import os
import platform
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "python"))

import orvelin  # noqa: E402
import workload  # noqa: E402
from orvelin_agent import open_memory  # noqa: E402
from orvelin_agent.memory.backend import Backend  # noqa: E402
from orvelin_agent.memory.records import Entry, split_entries  # noqa: E402
from orvelin_agent.memory.url import SQLiteLocation, parse_memory_url  # noqa: E402
from sections import DURABLE, write_section  # noqa: E402

BY_HAND_SCHEMA = """CREATE TABLE events(
  pos INTEGER PRIMARY KEY, id TEXT NOT NULL, vf INTEGER NOT NULL, vt INTEGER NOT NULL, rec INTEGER NOT NULL,
  type TEXT, data TEXT, links TEXT, branch TEXT NOT NULL, conf REAL)"""
BY_HAND_INSERT = "INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?,?)"


# ---- measuring ------------------------------------------------------------------------


def median(samples: list[float]) -> float:
    return statistics.median(samples)


def interleaved(contenders: dict[str, Callable[[int], Any]], repeat: int) -> dict[str, list[float]]:
    """Times each contender `repeat` times, taking turns, so that all meet the same disk."""
    times: dict[str, list[float]] = {name: [] for name in contenders}
    for i in range(repeat):
        for name, run in contenders.items():
            started = time.perf_counter()
            run(i)
            times[name].append(time.perf_counter() - started)
    return times


def fmt(seconds: float | None) -> str:
    if seconds is None:
        return "—"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.0f} µs"


class Table:
    def __init__(self) -> None:
        self.rows: list[list[str]] = []

    def add(
        self,
        operation: str,
        sqlite_memory: float | None,
        postgres_memory: float | None,
        by_hand: float | None,
        snapshot: float | None,
        target: str,
        note: str = "",
    ) -> None:
        row = [operation, fmt(sqlite_memory), fmt(postgres_memory), fmt(by_hand), fmt(snapshot), target, note]
        self.rows.append(row)
        print(" | ".join(row), flush=True)


# ---- data -----------------------------------------------------------------------------


def to_event(e: tuple) -> orvelin.TemporalEvent:
    event = orvelin.TemporalEvent()
    event.id, event.valid_from, event.valid_to, event.recorded_at = e[0], e[1], e[2], e[3]
    event.type, event.data, event.causal_links, event.branch_id, event.confidence = e[4], e[5], e[6], e[7], e[8]
    return event


def to_json(e: tuple) -> dict[str, Any]:
    return {
        "id": e[0],
        "valid_from": e[1].isoformat(),
        "valid_to": e[2].isoformat(),
        "recorded_at": e[3].isoformat(),
        "type": e[4],
        "data": e[5],
        "causal_links": e[6],
        "branch_id": e[7],
        "confidence": e[8],
    }


def by_hand_row(pos: int, e: tuple) -> tuple:
    us = workload.to_us
    return (pos, e[0], us(e[1]), us(e[2]), us(e[3]), e[4], json.dumps(e[5]), json.dumps(e[6]), e[7], e[8])


def fill(memory: Any, events: list[tuple], branch_ops: list[tuple[str, str]], chunk: int = 1000) -> None:
    """Adds the events to the memory's store a chunk at a time, each chunk one commit."""
    for start in range(0, len(events), chunk):
        for e in events[start : start + chunk]:
            memory.core.add_event(to_event(e))
        memory.commit()
    for op, branch in branch_ops:
        memory.call(f"{op}_branch", {"branch": branch})


def one_version_per_entry(entries: list[Entry]) -> Iterator[Entry]:
    """The entries as a memory written one call at a time holds them: an append per version."""
    for entry in entries:
        yield from split_entries(entry.records, piece_bytes=1) if entry.kind == "append" else [entry]


def open_backend(url: str) -> Backend:
    """The backend under the memory at `url`, chosen by its scheme as open_memory does."""
    location = parse_memory_url(url)
    if isinstance(location, SQLiteLocation):
        from orvelin_agent.memory.sqlite import SQLiteBackend

        return SQLiteBackend.open(location)
    from orvelin_agent.memory.postgres import PostgresBackend

    return PostgresBackend.open(location)


# ---- PostgreSQL -----------------------------------------------------------------------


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


# ---- the MCP server -------------------------------------------------------------------


def mcp_round_trips(store_args: list[str], events: list[dict[str, Any]], env: dict[str, str]) -> list[float]:
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    async def run() -> list[float]:
        params = StdioServerParameters(command=sys.executable, args=["-m", "orvelin_agent", *store_args], env=env)
        times = []
        with open(os.devnull, "w") as log:
            async with stdio_client(params, errlog=log) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    for event in events:
                        started = time.perf_counter()
                        result = await session.call_tool("add_event", event)
                        times.append(time.perf_counter() - started)
                        assert not result.is_error, result.content
        return times

    return asyncio.run(run())


# ---- the benchmark --------------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="fewer repetitions (a smoke run)")
    parser.add_argument("--workdir", default=str(ROOT / "build" / "durable-bench"))
    parser.add_argument("--postgres", metavar="URL", help="a database to use instead of a throwaway cluster")
    parser.add_argument("--out", default=str(HERE / "RESULTS.md"))
    args = parser.parse_args(argv)
    n = args.events
    repeat = 20 if args.quick else 200
    work = Path(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    load_at_start = os.getloadavg()
    started = time.perf_counter()
    table = Table()

    print(f"generating {n} events", flush=True)
    w = workload.generate(n)
    load = w.load

    def fresh_events() -> Iterator[tuple]:
        """Events for the measured appends: the workload's again, under ids never used."""
        for i in itertools.count():
            e = load[i % n]
            yield (f"x{i}",) + tuple(e[1:])

    calls = fresh_events()

    with postgres(args.postgres) as server:
        env = {
            **os.environ,
            "PYTHONPATH": os.pathsep.join([str(ROOT / "python"), os.path.dirname(os.path.dirname(orvelin.__file__))]),
        }

        # -- build every store once ------------------------------------------------------
        print("building the stores", flush=True)
        sqlite_url = f"sqlite:///{work}/memory.db"
        with open_memory(sqlite_url) as memory:
            fill(memory, load, w.branch_ops)
            core = memory.core.clone()
        versions = len(core.get_all_events())

        raw = orvelin.TemporalCore()
        raw.start_journal()
        for e in load:
            raw.add_event(to_event(e))
        for op, branch in w.branch_ops:
            getattr(raw, f"{op}_branch")(branch)
        entries = split_entries(raw.take_journal())
        del raw

        one_by_one = f"sqlite:///{work}/one-by-one.db"
        with open_memory(one_by_one):
            pass  # the schema; the rows go in below as many one-call commits would have left them
        rows_one_by_one = 0
        con = sqlite3.connect(work / "one-by-one.db", isolation_level=None)
        con.execute("BEGIN")
        for seq, entry in enumerate(one_version_per_entry(entries), 1):
            con.execute(
                "INSERT INTO changes VALUES (?, ?, ?, ?, ?)",
                (seq, entry.kind, entry.branch, entry.count, entry.records),
            )
            rows_one_by_one = seq
        con.execute("COMMIT")
        con.close()

        with open_memory(pg_url(server, "bulk")) as memory:
            fill(memory, load, w.branch_ops)
        copy_rows(server, "one-by-one", one_version_per_entry(entries))

        snapshot = work / "memory.orv"
        orvelin.TemporalPersistence(core).save(str(snapshot))
        by_hand_path = work / "by-hand.db"
        by_hand = sqlite3.connect(by_hand_path, isolation_level=None)
        by_hand.execute("PRAGMA journal_mode=WAL")
        by_hand.execute("PRAGMA synchronous=FULL")
        by_hand.execute(BY_HAND_SCHEMA)
        by_hand.execute("BEGIN")
        by_hand.executemany(BY_HAND_INSERT, (by_hand_row(i, e) for i, e in enumerate(load, 1)))
        by_hand.execute("COMMIT")
        next_pos = [n + 1]
        settle(server)

        # -- opening ---------------------------------------------------------------------
        print("opening", flush=True)

        def open_and_answer(url: str) -> tuple[float, float]:
            t0 = time.perf_counter()
            memory = open_memory(url)
            t1 = time.perf_counter()
            memory.call("get_event", {"id": load[-1][0]})
            t2 = time.perf_counter()
            # Left without close(), which would merge rows written one at a time.
            memory._backend.close()
            memory._closed = True
            return t1 - t0, t2 - t0

        def best(url: str, times: int = 3) -> tuple[float, float]:
            results = [open_and_answer(url) for _ in range(times)]
            gc.collect()
            return min(r[0] for r in results), min(r[1] for r in results)

        def read_rows(url: str) -> float:
            backend = open_backend(url)
            try:
                t0 = time.perf_counter()
                backend.load()
                return time.perf_counter() - t0
            finally:
                backend.close()

        reading = {
            url: min(read_rows(url) for _ in range(3))
            for url in (sqlite_url, pg_url(server, "bulk"), one_by_one, pg_url(server, "one-by-one"))
        }
        gc.collect()
        sqlite_open = best(sqlite_url)
        postgres_open = best(pg_url(server, "bulk"))
        one_open = best(one_by_one)
        pg_one_open = best(pg_url(server, "one-by-one"))

        def snapshot_open() -> float:
            t0 = time.perf_counter()
            loaded = orvelin.TemporalCore()
            orvelin.TemporalPersistence(loaded).load(str(snapshot))
            return time.perf_counter() - t0

        snap_open = min(snapshot_open() for _ in range(3))
        gc.collect()

        def by_hand_read() -> float:
            t0 = time.perf_counter()
            con = sqlite3.connect(by_hand_path)
            rows = con.execute("SELECT * FROM events ORDER BY pos").fetchall()
            con.close()
            assert len(rows) == n
            return time.perf_counter() - t0

        hand_open = min(by_hand_read() for _ in range(3))
        table.add(
            f"open a {n:,}-event memory, ready to answer (compacted rows)",
            sqlite_open[0],
            postgres_open[0],
            hand_open,
            snap_open,
            "SQLite ≤ 2 s, PostgreSQL ≤ 4 s",
            f"{versions:,} versions; PostgreSQL rows of 1,000 versions; by hand: read every row; "
            "snapshot: TemporalPersistence.load",
        )
        table.add(
            "… of which reading the rows",
            reading[sqlite_url],
            reading[pg_url(server, "bulk")],
            None,
            None,
            "",
            "the rest is TemporalCore.apply_journal",
        )
        table.add("… and answer a first get_event", sqlite_open[1], postgres_open[1], None, None, "", "")
        table.add(
            f"open, rows written one call at a time ({rows_one_by_one:,} rows)",
            one_open[0],
            pg_one_open[0],
            None,
            None,
            "",
            "a memory killed before it closed: SQLite merges such rows when it closes",
        )
        table.add(
            "… of which reading the rows",
            reading[one_by_one],
            reading[pg_url(server, "one-by-one")],
            None,
            None,
            "",
            "",
        )

        # -- one durable add_event -------------------------------------------------------
        print("add_event", flush=True)
        memory = open_memory(sqlite_url)
        settle(server)

        def call(_: int) -> None:
            envelope = memory.call("add_event", to_json(next(calls)))
            assert envelope["ok"], envelope

        def bare(_: int) -> None:
            e = next(calls)
            by_hand.execute("BEGIN")
            by_hand.execute(BY_HAND_INSERT, by_hand_row(next_pos[0], e))
            by_hand.execute("COMMIT")
            next_pos[0] += 1

        times = interleaved({"memory": call, "bare": bare}, repeat)
        table.add(
            "one durable add_event through .call (median)",
            median(times["memory"]),
            None,
            median(times["bare"]),
            None,
            "≤ 1 ms and ≤ 2x a bare INSERT+COMMIT",
            f"ratio {median(times['memory']) / median(times['bare']):.2f}x; by hand: INSERT of the same row + "
            f"COMMIT; p90 {fmt(sorted(times['memory'])[int(0.9 * repeat)])} vs "
            f"{fmt(sorted(times['bare'])[int(0.9 * repeat)])}",
        )

        # -- commit after a burst of 1,000 -----------------------------------------------
        print("burst", flush=True)
        bursts = 10 if args.quick else 40

        def burst_memory(_: int) -> None:
            events = [to_event(next(calls)) for _ in range(1000)]
            for e in events:
                memory.core.add_event(e)
            t0 = time.perf_counter()
            memory.commit()
            burst_times["memory"].append(time.perf_counter() - t0)

        def burst_by_hand(_: int) -> None:
            rows = [by_hand_row(next_pos[0] + i, next(calls)) for i in range(1000)]
            next_pos[0] += 1000
            t0 = time.perf_counter()
            by_hand.execute("BEGIN")
            by_hand.executemany(BY_HAND_INSERT, rows)
            by_hand.execute("COMMIT")
            burst_times["by hand"].append(time.perf_counter() - t0)

        burst_times: dict[str, list[float]] = {"memory": [], "by hand": []}
        interleaved({"memory": burst_memory, "by hand": burst_by_hand}, bursts)
        table.add(
            "commit() after a burst of 1,000 appends (median)",
            median(burst_times["memory"]),
            None,
            median(burst_times["by hand"]),
            None,
            "≤ 2x executemany in one transaction",
            f"ratio {median(burst_times['memory']) / median(burst_times['by hand']):.2f}x; "
            "by hand: executemany of the same 1,000 rows, BEGIN … COMMIT",
        )
        memory.close()

        # -- today's snapshot per call ---------------------------------------------------
        print("snapshot per call", flush=True)
        tools = orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))

        def snapshot_call() -> float:
            t0 = time.perf_counter()
            tools.handle_tool_call("add_event", to_json(next(calls)))
            orvelin.TemporalPersistence(core).save(str(snapshot))
            return time.perf_counter() - t0

        snapshot_times = [snapshot_call() for _ in range(3)]
        table.add(
            "add_event with today's snapshot rewritten per call",
            None,
            None,
            None,
            median(snapshot_times),
            "",
            "handle_tool_call + TemporalPersistence.save of the whole store",
        )

        # -- PostgreSQL: a durable add_event and catching up -------------------------------
        print("postgresql", flush=True)
        shared = pg_url(server, "bulk")
        a = open_memory(shared)
        b = open_memory(shared)
        settle(server)
        pg_times = []
        for _ in range(repeat):
            t0 = time.perf_counter()
            envelope = a.call("add_event", to_json(next(calls)))
            pg_times.append(time.perf_counter() - t0)
            assert envelope["ok"]
        b.refresh()
        table.add(
            "one durable add_event through .call, PostgreSQL (median)",
            None,
            median(pg_times),
            None,
            None,
            "",
            "catches up, takes the lock, writes, commits: one transaction over a unix socket",
        )
        catch_up_calls, catch_up_commit = [], []
        for _ in range(3 if args.quick else 5):
            for _ in range(1000):
                a.call("add_event", to_json(next(calls)))
            t0 = time.perf_counter()
            b.refresh()
            catch_up_calls.append(time.perf_counter() - t0)
            for _ in range(1000):
                a.core.add_event(to_event(next(calls)))
            a.commit()
            t0 = time.perf_counter()
            b.refresh()
            catch_up_commit.append(time.perf_counter() - t0)
        assert len(a.core.get_all_events()) == len(b.core.get_all_events())
        table.add(
            "catch up on 1,000 foreign changes, PostgreSQL (median)",
            None,
            median(catch_up_calls),
            None,
            None,
            "≤ 50 ms",
            "1,000 add_event calls of another process, one row each",
        )
        table.add(
            "catch up on 1,000 foreign appends in one commit", None, median(catch_up_commit), None, None, "", "one row"
        )
        a.close()
        b.close()

        # -- the MCP server --------------------------------------------------------------
        print("mcp", flush=True)
        settle(server)
        served = [to_json(next(calls)) for _ in range(repeat)]
        store_times = mcp_round_trips(["--store", sqlite_url], served, env)
        served = [to_json(next(calls)) for _ in range(3)]
        snapshot_server_times = mcp_round_trips(["--snapshot", str(snapshot)], served, env)
        table.add(
            "add_event through the MCP server, round trip (median)",
            median(store_times),
            None,
            None,
            median(snapshot_server_times),
            "≤ 3 ms",
            "the MCP SDK's client over stdio; snapshot: python -m orvelin_agent --snapshot",
        )

    by_hand.close()
    write(args.out, table, n, load_at_start, time.perf_counter() - started)
    return 0


def write(out: str, table: Table, n: int, load_at_start: tuple[float, ...], seconds: float) -> None:
    import psycopg

    cpu = "unknown"
    with contextlib.suppress(OSError):
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    fs = subprocess.run(["df", "-T", str(ROOT)], capture_output=True, text=True).stdout.splitlines()[-1].split()[1]
    pg_version = subprocess.run(
        ["bash", "-c", "ls /usr/lib/postgresql 2>/dev/null | sort -V | tail -1"], capture_output=True, text=True
    ).stdout.strip()
    lines = [
        "## Durable memory",
        "",
        f"Generated by `benchmarks/durable.py --events {n}` on "
        f"{datetime.now(UTC).strftime('%Y-%m-%d %H:%M UTC')}; see the script's docstring for the setup.",
        "",
        f"- machine: {cpu}, {os.cpu_count()} logical CPUs; {platform.system()} {platform.release()}; files on {fs}",
        f"- interpreter: CPython {platform.python_version()}; orvelin {orvelin.__version__}; "
        f"SQLite {sqlite3.sqlite_version}; PostgreSQL {pg_version}; psycopg {psycopg.__version__}",
        f"- load average at start {' '.join(f'{x:.2f}' for x in load_at_start)}, at end "
        f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}; run time {seconds / 60:.1f} min",
        "- SQLite: WAL, synchronous=FULL (both orvelin's memory and the by-hand table); PostgreSQL: fsync on, "
        "unix socket",
        "",
        "| operation | orvelin, SQLite | orvelin, PostgreSQL | SQLite by hand | snapshot per call | target | note |",
        "|---|---|---|---|---|---|---|",
        *("| " + " | ".join(row) + " |" for row in table.rows),
        "",
    ]
    write_section(out, DURABLE, "\n".join(lines))
    print(f"wrote the durable-memory section of {out}")


if __name__ == "__main__":
    sys.exit(main())
