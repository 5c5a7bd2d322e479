"""Erasure: one id in process and in a durable SQLite memory (rewrite and checkpoint
included), a rule matching a tenth of the versions, and opening with a retention period
under which nothing is due, against opening without one."""

from __future__ import annotations

import gc
import shutil
import time
from datetime import UTC, datetime, timedelta
from pathlib import Path

from orvelin_agent import open_memory
from orvelin_agent.memory.url import parse_memory_url

from .measuring import Table, median
from .stores import Stores

#: Longer than anything the workload recorded, and short enough to stay in the supported range.
NOTHING_DUE = timedelta(days=300 * 365)


def _copy(s: Stores, name: str) -> str:
    """A copy of the SQLite memory, so that erasing leaves the others' store as it was."""
    source = Path(parse_memory_url(s.sqlite_url).path)  # type: ignore[attr-defined]
    target = source.with_name(name)
    shutil.copyfile(source, target)
    return f"sqlite:///{target}"


def _ids(s: Stores, count: int) -> list[str]:
    step = max(1, len(s.load) // (count + 1))
    return [str(s.load[i * step][0]) for i in range(1, count + 1)]


def _open_seconds(url: str, retain: timedelta | None) -> float:
    started = time.perf_counter()
    memory = open_memory(url, retain=retain)
    took = time.perf_counter() - started
    memory._backend.close()  # left without close(), which would compact
    memory._closed = True
    return took


def run(s: Stores, table: Table) -> None:
    print("erasing", flush=True)
    repeat = 3 if s.quick else 10
    ids = _ids(s, 2 * repeat)

    core = s.core.clone()
    in_process = []
    for id in ids[:repeat]:
        started = time.perf_counter()
        core.erase([id])
        in_process.append(time.perf_counter() - started)
    del core
    gc.collect()

    url = _copy(s, "erasing.db")
    durable = []
    with open_memory(url) as memory:
        for id in ids[repeat:]:
            started = time.perf_counter()
            memory.erase([id])
            durable.append(time.perf_counter() - started)
        recorded = sorted(e.recorded_at for e in memory.core.get_all_events())
        cutoff = recorded[len(recorded) // 10]
        started = time.perf_counter()
        tenth = memory.erase_where(recorded_before=cutoff)
        where_seconds = time.perf_counter() - started
    table.add(
        "erase 1 id (all its versions)",
        median(durable),
        None,
        None,
        median(in_process),
        "in process ≤ 5 ms; SQLite ≤ 50 ms",
        "SQLite: memory.erase, rows rewritten, committed, log checkpointed; snapshot column: TemporalCore.erase "
        "in process",
    )
    table.add(
        f"erase_where matching a tenth ({tenth:,} versions)",
        where_seconds,
        None,
        None,
        None,
        "SQLite ≤ 2 s",
        "recorded_before the first tenth's last time",
    )

    url = _copy(s, "retaining.db")
    gc.collect()
    plain = min(_open_seconds(url, None) for _ in range(3))
    retaining = min(_open_seconds(url, NOTHING_DUE) for _ in range(3))
    table.add(
        "open with retention, nothing due",
        retaining,
        None,
        None,
        None,
        "≤ 5% more than without",
        f"without retention: {plain:.3f} s (+{(retaining / plain - 1) * 100:.1f}%)",
    )
    assert datetime.now(UTC) - NOTHING_DUE < min(recorded), "the retention period must leave everything"
