"""Windows over valid time: every width, and one width under an as-of ceiling."""

from __future__ import annotations

from .. import contenders as C
from .. import workload as W
from .loading import Loaded, method


def run(bench, s: Loaded):
    n, q, cs = s.n, s.q, s.cs
    orv, py, sq = cs["orvelin"], cs["pure-Python"], cs["SQLite"]
    it, nc, si, dk = cs.get("intervaltree"), cs.get("ncls"), cs.get("superintervals"), cs.get("DuckDB")
    for label, _ in W.WINDOW_WIDTHS:
        bench.measure(
            f"window {label}, full events",
            n,
            [
                ("orvelin", orv.window, orv.key_events),
                ("pure-Python", py.window, py.key_events),
                ("SQLite", sq.window, sq.key_events),
                ("networkx", None, None),
                ("intervaltree", method(it, "window"), C.PurePython.key_events),
                ("ncls", method(nc, "window"), C.PurePython.key_events),
                ("superintervals", method(si, "window"), C.PurePython.key_events),
                ("DuckDB", method(dk, "window"), sq.key_events),
            ],
            q.windows[label],
            group="window",
        )
    args = [(start, end, q.as_ofs[1]) for start, end in q.windows["1 h"]]
    bench.measure(
        "window 1 h, as_of median",
        n,
        [
            ("orvelin", orv.window, orv.key_events),
            ("pure-Python", py.window, py.key_events),
            ("SQLite", sq.window, sq.key_events),
            ("networkx", None, None),
            ("intervaltree", method(it, "window"), C.PurePython.key_events),
            ("ncls", method(nc, "window"), C.PurePython.key_events),
            ("superintervals", method(si, "window"), C.PurePython.key_events),
            ("DuckDB", method(dk, "window"), sq.key_events),
        ],
        args,
        group="window",
    )
