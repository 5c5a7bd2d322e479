"""add_event with the whole snapshot rewritten after the call, as the snapshot server does."""

from __future__ import annotations

import time

import orvelin

from .data import to_json
from .measuring import Table, median
from .stores import Stores


def run(s: Stores, table: Table) -> None:
    print("snapshot per call", flush=True)
    tools = orvelin.LLMToolAdapter(s.core, orvelin.TemporalEngine(s.core))

    def snapshot_call() -> float:
        t0 = time.perf_counter()
        tools.handle_tool_call("add_event", to_json(next(s.calls)))
        orvelin.TemporalPersistence(s.core).save(str(s.snapshot))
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
