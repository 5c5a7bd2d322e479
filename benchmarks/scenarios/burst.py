"""A burst of appends one at a time, then the first query of each kind on its own."""

from __future__ import annotations

import gc

from .. import workload as W
from ..harness import PEERS, Stat, fmt_n, fmt_t, id_list, ids_of, pc, short
from .loading import Loaded


def appends(bench, s: Loaded):
    n, cs = s.n, s.cs
    events = s.w.extension(0, W.BURST)
    per_event = {}
    for name, c in cs.items():
        gc.disable()
        t0 = pc()
        if name == "DuckDB":
            c.load(events)
        else:
            add = c.add
            for e in events:
                add(e)
        per_event[name] = (pc() - t0) / len(events)
        gc.enable()
    bench.add_row(
        f"append one at a time, burst of {W.BURST} (per event)",
        n,
        Stat(per_event["orvelin"], per_event["orvelin"], W.BURST),
        {p: (Stat(per_event[p], per_event[p], W.BURST) if p in per_event else "n/a") for p in PEERS},
        group="append",
        note="SQLite: one transaction per event; DuckDB: bulk CSV",
    )


def first_queries(bench, s: Loaded):
    n, q, cs = s.n, s.q, s.cs
    win = q.windows["1 min"][1]
    tail = q.anc_starts[1 % len(q.anc_starts)]
    firsts = [
        (
            "first window 1 min after the burst",
            "window",
            win,
            lambda c, r: c.key_events(r),
            ["pure-Python", "SQLite", "intervaltree", "ncls", "superintervals", "DuckDB"],
        ),
        (
            "first ancestors after the burst",
            "ancestors",
            (tail,),
            lambda c, r: ids_of(c, r),
            ["pure-Python", "SQLite", "networkx", "rustworkx", "DuckDB"],
        ),
        (
            "first find_related after the burst",
            "find_related",
            (q.allen_sources[1], 8),
            lambda c, r: id_list(r),
            ["pure-Python", "SQLite"],
        ),
    ]
    for label, attr, args, norm, peers in firsts:
        res = {}
        for name in ["orvelin"] + peers:
            c = cs.get(name)
            if c is None or getattr(c, attr, None) is None:
                continue
            fn = getattr(c, attr)
            gc.disable()
            t0 = pc()
            r = fn(*args)
            t = pc() - t0
            t0 = pc()
            fn(*args)
            t_again = pc() - t0
            gc.enable()
            res[name] = (t, t_again, norm(c, r))
        ref = res["orvelin"][2]
        peer_cells = {}
        for p in PEERS:
            if p not in res:
                peer_cells[p] = "n/a"
            elif res[p][2] != ref:
                peer_cells[p] = "mismatch"
                bench.mismatches.append(f"{label} @ {fmt_n(n)}: {p}: {short(res[p][2])} vs {short(ref)}")
            else:
                peer_cells[p] = Stat(res[p][0], res[p][0], 1)
        o = res["orvelin"]
        bench.add_row(
            label,
            n,
            Stat(o[0], o[0], 1, len(ref)),
            peer_cells,
            group="rebuild",
            note=f"orvelin: same query again {fmt_t(o[1])}",
        )


def run(bench, s: Loaded):
    appends(bench, s)
    first_queries(bench, s)
