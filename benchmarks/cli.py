"""The options of a run and its course: environment, scenarios, report."""

from __future__ import annotations

import argparse
import importlib
import os
import sys
import time

from . import HERE, ROOT, report, suite
from . import __doc__ as DESCRIPTION
from .environment import environment
from .harness import PEERS, Bench


def options(argv=None):
    ap = argparse.ArgumentParser(prog="python -m benchmarks", description=DESCRIPTION)
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="10k and 100k events (default)")
    mode.add_argument("--full", action="store_true", help="10k, 100k and 1M events")
    mode.add_argument(
        "--smoke",
        action="store_true",
        help="every scenario once at 5,000 events with tiny budgets, written to build/bench-smoke: "
        "checks that the suite runs, its figures mean nothing",
    )
    ap.add_argument("--sizes", type=lambda s: [int(float(x)) for x in s.split(",")], help="comma-separated sizes")
    ap.add_argument("--seed", type=int, default=20240101)
    ap.add_argument("--budget", type=float, default=None, help="seconds per operation and contender")
    ap.add_argument(
        "--loop-budget", type=float, default=None, help="seconds per contender and kind in the interleaved loop"
    )
    ap.add_argument("--peers", default=",".join(PEERS))
    ap.add_argument(
        "--cap", type=float, default=None, help="seconds after which one call of intervaltree or networkx is abandoned"
    )
    ap.add_argument("--itree-max", type=int, default=100_000, help="largest size for intervaltree")
    ap.add_argument("--duckdb-max", type=int, default=1_000_000)
    ap.add_argument(
        "--duckdb-loop-max", type=int, default=100_000, help="largest size at which DuckDB runs the interleaved loop"
    )
    ap.add_argument("--find-cycle-max", type=int, default=100_000, help="largest size for networkx find_cycle")
    ap.add_argument(
        "--save-per-call-min",
        type=int,
        default=None,
        help="smallest size for the changing tool call + snapshot save row (100k; every size with --smoke)",
    )
    ap.add_argument("--no-adversarial", action="store_true")
    ap.add_argument("--out", default=None, help="the Markdown results (benchmarks/RESULTS.md); JSON beside it")
    ap.add_argument(
        "--render",
        metavar="JSON",
        help="only rewrite --out from the raw results of an earlier run (with the current NOTES.md)",
    )
    args = ap.parse_args(argv)
    if args.out is None:
        smoke_dir = os.path.join(ROOT, "build", "bench-smoke")
        args.out = os.path.join(smoke_dir if args.smoke else HERE, "RESULTS.md")
    if args.sizes is None:
        args.sizes = [5_000] if args.smoke else [10_000, 100_000, 1_000_000] if args.full else [10_000, 100_000]
    if args.budget is None:
        args.budget = 0.02 if args.smoke else 1.0 if args.full else 0.5
    if args.cap is None:
        args.cap = 10.0 if args.full else 5.0
    if args.loop_budget is None:
        args.loop_budget = 0.05 if args.smoke else 5.0 if args.full else 2.0
    if args.save_per_call_min is None:
        args.save_per_call_min = 0 if args.smoke else 100_000
    args.peers = set(args.peers.split(","))
    return args


def main(argv=None):
    args = options(argv)
    if args.render:
        report.rerender(args.render, args.out)
        return
    try:
        mod = importlib.import_module("orvelin")
    except ImportError as e:
        sys.exit(f"benchmarks: cannot import orvelin ({e}); pass --module-dir to benchmarks/run or install it")
    if args.smoke:
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    bench = Bench(args, mod)
    env = environment(args, mod)
    bench.log("environment:\n  " + "\n  ".join(f"{k}: {v}" for k, v in env))
    suite.run(bench)
    elapsed = time.time() - bench.t_start
    env.append(("load average at end", " ".join(f"{x:.2f}" for x in os.getloadavg())))
    md, table = report.render(bench, env, elapsed)
    print(table)
    if bench.mismatches:
        print("\nMISMATCHES:\n" + "\n".join(bench.mismatches))
    report.write(bench, env, elapsed, md, args.out)
    bench.log(f"wrote {args.out} ({elapsed / 60:.1f} min)")
