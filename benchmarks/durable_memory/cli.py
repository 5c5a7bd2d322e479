"""The options of a run and its steps, in order: build the stores, open them, write to
them, then the snapshot per call, PostgreSQL and the MCP server; then the report."""

from __future__ import annotations

import argparse
import os
import shutil
import time
from pathlib import Path

import orvelin
from orvelin_agent import open_memory

from .. import workload
from . import (
    HERE,
    ROOT,
    appends,
    erasing,
    mcp_round_trip,
    opening,
    postgres_writes,
    report,
    snapshot_per_call,
    stores,
    telemetry_overhead,
)
from . import __doc__ as DESCRIPTION
from .cluster import postgres, settle
from .data import fresh_events
from .measuring import Table


def options(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="benchmarks/durable.py", description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--events", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="fewer repetitions (a smoke run)")
    parser.add_argument("--workdir", default=str(ROOT / "build" / "durable-bench"))
    parser.add_argument("--postgres", metavar="URL", help="a database to use instead of a throwaway cluster")
    parser.add_argument("--out", default=str(HERE / "RESULTS.md"))
    return parser.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    args = options(argv)
    n = args.events
    work = Path(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    load_at_start = os.getloadavg()
    started = time.perf_counter()
    table = Table()

    print(f"generating {n} events", flush=True)
    w = workload.generate(n)
    calls = fresh_events(w.load)

    with postgres(args.postgres) as server:
        env = {
            **os.environ,
            "PYTHONPATH": os.pathsep.join([str(ROOT / "python"), os.path.dirname(os.path.dirname(orvelin.__file__))]),
        }
        s = stores.build(args, w, calls, work, server, env)
        opening.run(s, table)

        memory = open_memory(s.sqlite_url)
        settle(server)
        appends.one_add_event(s, memory, table)
        appends.burst_commit(s, memory, table)
        telemetry_overhead.run(memory, s.calls, s.repeat * 5, table)
        memory.close()

        snapshot_per_call.run(s, table)
        postgres_writes.run(s, table)
        mcp_round_trip.run(s, table)
        erasing.run(s, table)

    s.by_hand.close()
    report.write(args.out, table, n, load_at_start, time.perf_counter() - started)
    return 0
