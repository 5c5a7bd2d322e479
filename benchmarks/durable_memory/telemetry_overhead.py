"""What tracing costs a durable add_event: the same call with an OpenTelemetry SDK provider
whose exporter drops every span, and with no provider, taking turns call for call.

Part of benchmarks/durable.py; run alone, it times a small fresh memory and prints the row:

    .venv/bin/python -m benchmarks.durable_memory.telemetry_overhead [--repeat 2000]
"""

from __future__ import annotations

import argparse
import tempfile
import time
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

from opentelemetry.sdk.trace import ReadableSpan, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult
from orvelin_agent import open_memory, telemetry

from .. import workload
from .data import fresh_events, to_json
from .measuring import Table, fmt, median

OPERATION = "one durable add_event through .call, traced (median)"
TARGET = "≤ 5% over untraced"


class DroppingExporter(SpanExporter):
    """Takes every span and keeps none: the SDK's whole cost, none of a backend's."""

    def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult:
        return SpanExportResult.SUCCESS


def run(memory: Any, calls: Iterator[tuple], repeat: int, table: Table, operation: str = OPERATION) -> None:
    """Times `repeat` traced and `repeat` untraced add_event calls on `memory`, alternating."""
    print("telemetry overhead", flush=True)
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(DroppingExporter()))
    times: dict[bool, list[float]] = {True: [], False: []}
    try:
        for i in range(2 * repeat):
            traced = i % 2 == 0
            telemetry.configure(provider if traced else None)
            args = to_json(next(calls))
            started = time.perf_counter()
            envelope = memory.call("add_event", args)
            times[traced].append(time.perf_counter() - started)
            assert envelope["ok"], envelope
    finally:
        telemetry.configure()
        provider.shutdown()
    traced, untraced = median(times[True]), median(times[False])
    # Each traced call against the untraced one right after it: the disk's and the other
    # processes' slow spells hit both of a pair, so the difference keeps mostly the spans' cost.
    added = median([a - b for a, b in zip(times[True], times[False], strict=True)])
    table.add(
        operation,
        traced,
        None,
        None,
        None,
        TARGET,
        f"{(added / untraced) * 100:+.1f}%: {fmt(added)} added per call (median of {repeat} paired differences) on "
        f"{fmt(untraced)} untraced (median; traced median {(traced / untraced - 1) * 100:+.1f}%); "
        "SDK TracerProvider, SimpleSpanProcessor, an exporter that drops the spans; "
        "one span per call (execute_tool, counting its commit)",
    )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=2000, help="calls timed each way")
    parser.add_argument("--events", type=int, default=10_000, help="events the workload draws from")
    parser.add_argument("--synchronous", choices=["full", "normal"], default="full", help="SQLite's setting")
    args = parser.parse_args(argv)
    calls = fresh_events(workload.generate(args.events).load)
    table = Table()
    with (
        tempfile.TemporaryDirectory() as folder,
        open_memory(f"sqlite:///{Path(folder) / 'memory.db'}?synchronous={args.synchronous}") as memory,
    ):
        for _ in range(200):  # warm the file and the caches
            memory.call("add_event", to_json(next(calls)))
        operation = (
            OPERATION if args.synchronous == "full" else OPERATION.replace("(median)", "synchronous=normal (median)")
        )
        run(memory, calls, args.repeat, table, operation)
    print("| " + " | ".join(table.rows[0]) + " |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
