"""The adversarial shape: 1% of intervals span the whole history, so every window holds at
least 1% of the store."""

from __future__ import annotations

import gc

from .. import contenders as C
from .. import workload as W
from ..harness import fmt_n


def run(bench, n: int):
    a = bench.args
    bench.log(f"== n = {fmt_n(n)}: adversarial shape (1% of intervals span the whole history)")
    w = W.generate(n, seed=a.seed + 1, shape="adversarial")
    q = W.make_queries(w)
    orv, py, sq = C.Orvelin(bench.mod), C.PurePython(), C.SQLite()
    for c in (orv, py, sq):
        gc.disable()
        c.load(w.load)
        if hasattr(c, "build_indexes"):
            c.build_indexes()
        c.branch_ops(w.branch_ops)
        gc.enable()
    it = C.IntervalTree(py.s) if "intervaltree" in a.peers and n <= a.itree_max else None
    nc = C.NCLS(py.s) if "ncls" in a.peers else None
    si = C.SuperIntervals(py.s) if "superintervals" in a.peers else None
    gc.collect()
    gc.freeze()
    orv.window(*q.windows["1 s"][0])
    for label in ("1 s", "1 h"):
        bench.measure(
            f"window {label}, full events [adversarial]",
            n,
            [
                ("orvelin", orv.window, orv.key_events),
                ("pure-Python", py.window, py.key_events),
                ("SQLite", sq.window, sq.key_events),
                ("networkx", None, None),
                ("intervaltree", getattr(it, "window", None), C.PurePython.key_events),
                ("ncls", getattr(nc, "window", None), C.PurePython.key_events),
                ("superintervals", getattr(si, "window", None), C.PurePython.key_events),
                ("DuckDB", None, None),
            ],
            q.windows[label],
            group="window",
        )
    del orv, py, sq, it, nc, si, w
    gc.unfreeze()
    gc.collect()
