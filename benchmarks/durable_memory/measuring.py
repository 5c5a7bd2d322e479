"""Timing call for call, and the table the steps fill."""

from __future__ import annotations

import statistics
import time
from collections.abc import Callable
from typing import Any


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
