"""Generating one size's workload and loading it into every contender: the bulk load, the
branch operations and the first queries after them."""

from __future__ import annotations

import gc
from dataclasses import dataclass

from .. import contenders as C
from .. import workload as W
from ..harness import PEERS, Stat, fmt_n, pc, settle_rss


@dataclass
class Loaded:
    """One size's workload, its queries and every contender holding it, by name."""

    n: int
    w: W.Workload
    q: W.Queries
    cs: dict


def method(c, attr):
    """The contender's call `attr`, or None where the contender is not run at this size."""
    return getattr(c, attr, None) if c is not None else None


def st1(t, calls=1):
    return Stat(t, t, calls)


def load(bench, n: int) -> Loaded:
    a = bench.args
    bench.log(f"== n = {fmt_n(n)}: generating the workload")
    t0 = pc()
    w = W.generate(n, seed=a.seed)
    q = W.make_queries(w)
    bench.log(f"   generated {len(w.events)} events in {pc() - t0:.1f} s")

    cs = {}
    # Loads, each measured by time and by resident memory.
    orv = C.Orvelin(bench.mod)
    py = C.PurePython()
    sq = C.SQLite()
    nxp = C.NetworkX() if "networkx" in a.peers else None
    rxp = C.RustworkX() if "rustworkx" in a.peers else None
    dk = None
    if "DuckDB" in a.peers and n <= a.duckdb_max:
        try:
            dk = C.DuckDB()
        except Exception as e:  # not installed or not runnable here
            bench.errors.append(f"DuckDB unavailable: {e}")
    loads = {}
    for name, c in [
        ("orvelin", orv),
        ("pure-Python", py),
        ("SQLite", sq),
        ("networkx", nxp),
        ("rustworkx", rxp),
        ("DuckDB", dk),
    ]:
        if c is None:
            continue
        r0 = settle_rss()
        gc.disable()
        t0 = pc()
        c.load(w.load)
        t1 = pc()
        if hasattr(c, "build_indexes"):
            c.build_indexes()
        t2 = pc()
        gc.enable()
        r1 = settle_rss()
        loads[name] = (t2 - t0, t2 - t1, r1 - r0)
        extra = f" (+{t2 - t1:.2f} s indexes)" if t2 > t1 + 1e-3 else ""
        bench.log(f"   load {name:12s} {t2 - t0:7.2f} s{extra}  rss +{(r1 - r0) / n:.0f} B/event")
        cs[name] = c
    # The loaded data stays for the whole size: keep it out of later collections.
    gc.collect()
    gc.freeze()
    ops_t = branch_ops(w, cs)
    for graph in (nxp, rxp):
        if graph is not None:
            graph.drop_invisible(py.s)
    interval_indexes(bench, n, q, cs, loads)
    bench.add_row(
        "append, bulk load (per event)",
        n,
        st1(loads["orvelin"][0] / n, n),
        {k: (st1(v[0] / n, n) if k in loads else "n/a") for k, v in [(p, loads.get(p, (0, 0, 0))) for p in PEERS]},
        note="SQLite/DuckDB incl. index build; intervaltree, ncls, superintervals: build from records",
        group="append",
    )
    bench.memory.append((n, {k: v[2] / n for k, v in loads.items()}, sq.bytes_in_pages() / n))
    bench.add_row(
        "branch ops: 10 refute, 5 promote, 5 prune",
        n,
        st1(ops_t["orvelin"]),
        {p: (st1(ops_t[p]) if p in ops_t else "n/a") for p in PEERS},
        group="branches",
    )
    first_queries(bench, n, q, orv)
    return Loaded(n, w, q, cs)


def branch_ops(w, cs) -> dict:
    """Branch lifecycle, after the load: 10 refuted, 5 promoted, 5 pruned; seconds by contender."""
    ops_t = {}
    for name in ("orvelin", "pure-Python", "SQLite", "DuckDB"):
        if name in cs:
            t0 = pc()
            cs[name].branch_ops(w.branch_ops)
            ops_t[name] = pc() - t0
    return ops_t


def interval_indexes(bench, n, q, cs, loads):
    """The interval peers, built from the pure-Python store's records after the branch ops."""
    a = bench.args
    py = cs["pure-Python"]
    if "intervaltree" in a.peers and n <= a.itree_max:
        r0 = settle_rss()
        t0 = pc()
        it = C.IntervalTree(py.s)
        t = pc() - t0
        r1 = settle_rss()
        loads["intervaltree"] = (t, t, r1 - r0)
        cs["intervaltree"] = it
        bench.log(f"   load intervaltree {t:7.2f} s  rss +{(r1 - r0) / n:.0f} B/event")
    # The static C-backed interval indexes: built from the records on first use.
    for name, kind in (("ncls", C.NCLS), ("superintervals", C.SuperIntervals)):
        if name not in a.peers:
            continue
        r0 = settle_rss()
        t0 = pc()
        c = kind(py.s)
        c.window(*q.windows["1 min"][0])  # builds the index
        t = pc() - t0
        r1 = settle_rss()
        loads[name] = (t, t, r1 - r0)
        cs[name] = c
        bench.log(f"   load {name} {t:7.2f} s  rss +{(r1 - r0) / n:.0f} B/event")


def first_queries(bench, n, q, orv):
    """First queries after the load and the branch operations, where orvelin rebuilds."""
    win0 = q.windows["1 min"][0]
    t0 = pc()
    orv.window(*win0)
    t_first_win = pc() - t0
    t0 = pc()
    orv.ancestors(q.anc_starts[0])
    t_first_anc = pc() - t0
    bench.add_row(
        "first window after load and branch ops",
        n,
        st1(t_first_win),
        {},
        group="rebuild",
        note="time indices kept current, renumbered in place by the prunes",
    )
    bench.add_row(
        "first ancestors after load and branch ops",
        n,
        st1(t_first_anc),
        {},
        group="rebuild",
        note="the prunes leave the causal graph to be rebuilt here",
    )
