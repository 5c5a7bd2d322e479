"""Writing to orvelin's SQLite memory: one durable add_event, and a commit after a burst,
each against the same rows written by hand, taking turns."""

from __future__ import annotations

import time
from typing import Any

from .data import BY_HAND_INSERT, by_hand_row, to_event, to_json
from .measuring import Table, fmt, interleaved, median
from .stores import Stores


def one_add_event(s: Stores, memory: Any, table: Table) -> None:
    print("add_event", flush=True)
    repeat = s.repeat

    def call(_: int) -> None:
        envelope = memory.call("add_event", to_json(next(s.calls)))
        assert envelope["ok"], envelope

    def bare(_: int) -> None:
        e = next(s.calls)
        s.by_hand.execute("BEGIN")
        s.by_hand.execute(BY_HAND_INSERT, by_hand_row(s.next_pos[0], e))
        s.by_hand.execute("COMMIT")
        s.next_pos[0] += 1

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


def burst_commit(s: Stores, memory: Any, table: Table) -> None:
    print("burst", flush=True)
    bursts = 10 if s.quick else 40
    burst_times: dict[str, list[float]] = {"memory": [], "by hand": []}

    def burst_memory(_: int) -> None:
        events = [to_event(next(s.calls)) for _ in range(1000)]
        for e in events:
            memory.core.add_event(e)
        t0 = time.perf_counter()
        memory.commit()
        burst_times["memory"].append(time.perf_counter() - t0)

    def burst_by_hand(_: int) -> None:
        rows = [by_hand_row(s.next_pos[0] + i, next(s.calls)) for i in range(1000)]
        s.next_pos[0] += 1000
        t0 = time.perf_counter()
        s.by_hand.execute("BEGIN")
        s.by_hand.executemany(BY_HAND_INSERT, rows)
        s.by_hand.execute("COMMIT")
        burst_times["by hand"].append(time.perf_counter() - t0)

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
