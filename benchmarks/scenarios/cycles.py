"""Cycle tests over the whole graph: acyclic after the load, then with one back edge."""

from __future__ import annotations

from ..harness import fmt_t, pc
from .loading import Loaded, method


def no_items(r):
    return 0


def acyclic(bench, s: Loaded):
    n, cs = s.n, s.cs
    orv, py, nxp, rxp = cs["orvelin"], cs["pure-Python"], cs.get("networkx"), cs.get("rustworkx")
    bench.measure(
        "has_cycle, whole graph (acyclic)",
        n,
        [
            ("orvelin", orv.has_cycle, bool),
            ("pure-Python", py.has_cycle, bool),
            ("networkx", method(nxp, "has_cycle"), bool),
            ("rustworkx", method(rxp, "has_cycle"), bool),
        ],
        [()] * 5,
        items=no_items,
        group="cycle",
        min_calls=1,
        warm=False,
        cap=120,
        note="networkx, rustworkx: is_directed_acyclic_graph",
    )
    if n <= bench.args.find_cycle_max:
        bench.measure(
            "has_cycle vs networkx find_cycle (acyclic)",
            n,
            [
                ("orvelin", orv.has_cycle, bool),
                ("networkx", method(nxp, "find_cycle"), bool),
            ],
            [()] * 3,
            items=no_items,
            group="cycle",
            min_calls=1,
            warm=False,
        )


def with_back_edge(bench, s: Loaded):
    """One new version closes a cycle (the first thread's head links its tail)."""
    n, w, cs = s.n, s.w, s.cs
    for name, c in cs.items():
        if name == "DuckDB":
            c.load([w.back_edge])
        else:
            c.add(w.back_edge)
    nxp, rxp = cs.get("networkx"), cs.get("rustworkx")
    orv, py = cs["orvelin"], cs["pure-Python"]
    t0 = pc()
    orv.core.build_causal_graph()  # the rebuild after the append is timed here, not in the row
    t_rebuild = pc() - t0
    bench.measure(
        "has_cycle, whole graph (one back edge)",
        n,
        [
            ("orvelin", orv.has_cycle, bool),
            ("pure-Python", py.has_cycle, bool),
            ("networkx", getattr(nxp, "has_cycle", None), bool),
            ("rustworkx", getattr(rxp, "has_cycle", None), bool),
        ],
        [()] * 5,
        items=no_items,
        group="cycle",
        min_calls=1,
        warm=False,
        cap=120,
        note=f"networkx, rustworkx: is_directed_acyclic_graph; orvelin causal rebuild before it (not needed "
        f"for the answer) {fmt_t(t_rebuild)}",
    )
