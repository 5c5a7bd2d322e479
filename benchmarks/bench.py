"""orvelin against the tools a Python agent developer would pick instead, in one run.

Run through benchmarks/run (see benchmarks/README.md). For each size the seeded workload is
generated once and loaded into every contender; every answer a contender gives is checked
against orvelin's for the same question before its time is counted. The table is printed
and written to benchmarks/RESULTS.md.
"""

from __future__ import annotations

import argparse
import gc
import importlib
import json
import math
import os
import platform
import random
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from datetime import UTC, datetime, timedelta

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import contenders as C  # noqa: E402
import workload as W  # noqa: E402
from results_sections import kept_sections  # noqa: E402
from workload import ID, REC  # noqa: E402

UTC = UTC
PEERS = ["pure-Python", "SQLite", "networkx", "rustworkx", "intervaltree", "ncls", "superintervals", "DuckDB"]
CAPPED = {"intervaltree", "networkx"}  # pure-Python libraries whose single calls can run for minutes
PAGE = os.sysconf("SC_PAGE_SIZE")
pc = time.perf_counter


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def settle_rss() -> int:
    gc.enable()
    gc.collect()
    return rss()


def fmt_t(s) -> str:
    if s is None:
        return "—"
    if s < 1e-6:
        return f"{s * 1e9:.0f} ns"
    if s < 1e-3:
        return f"{s * 1e6:.2f} µs" if s < 1e-5 else f"{s * 1e6:.1f} µs"
    if s < 1:
        return f"{s * 1e3:.2f} ms" if s < 1e-2 else f"{s * 1e3:.1f} ms"
    return f"{s:.2f} s"


def fmt_n(n: int) -> str:
    return (
        f"{n // 1_000_000}M"
        if n >= 1_000_000 and n % 1_000_000 == 0
        else (f"{n // 1000}k" if n >= 1000 and n % 1000 == 0 else str(n))
    )


def pct(xs, p):
    xs = sorted(xs)
    if not xs:
        return None
    k = (len(xs) - 1) * p / 100
    lo = math.floor(k)
    hi = min(lo + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (k - lo)


class Capped(Exception):
    """A peer's single call ran past the cap."""


def _alarm(signum, frame):
    raise Capped()


@dataclass
class Stat:
    med: float
    p90: float
    calls: int
    items: float = 0.0  # median result items per call
    per_item: float | None = None


@dataclass
class Row:
    op: str
    n: int
    orv: Stat | None = None
    peers: dict = field(default_factory=dict)  # name -> Stat | "n/a" | "mismatch" | ...
    note: str = ""
    group: str = ""


class Bench:
    def __init__(self, args, mod):
        self.args = args
        self.mod = mod
        self.budget = args.budget
        self.rows: list[Row] = []
        self.mismatches: list[str] = []
        self.errors: list[str] = []
        self.memory: list[tuple] = []
        self.boundary: list[tuple] = []
        self.overhead = self._timer_overhead()
        self.t_start = time.time()

    @staticmethod
    def _timer_overhead() -> float:
        xs = []
        for _ in range(20000):
            t0 = pc()
            xs.append(pc() - t0)
        return statistics.median(xs)

    def log(self, *a):
        print(f"[{time.time() - self.t_start:7.1f}s]", *a, file=sys.stderr, flush=True)

    # ---- timing --------------------------------------------------------------------------
    def time_calls(self, fn, arglist, budget=None, min_calls=3, warm=True, cap=None):  # noqa: C901
        """Per-call times (seconds) and the answers of the first pass. Cheap operations get
        up to four more warm passes, whose times replace the first pass's. With a cap, a
        call running longer raises Capped (pure-Python peers only: the alarm interrupts
        Python code, not a call inside a C library)."""
        budget = self.budget if budget is None else budget
        ov = self.overhead
        gc.collect(0)
        gc.disable()
        if cap:
            old = signal.signal(signal.SIGALRM, _alarm)
        try:
            if warm:
                if cap:
                    signal.setitimer(signal.ITIMER_REAL, cap)
                t0 = pc()
                r = fn(*arglist[0])
                t = pc() - t0
                if cap:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                if t > budget / 2:  # too slow to repeat: this one cold call is the sample
                    return [t], [r]
            results, times = [], []
            t_begin = pc()
            for a in arglist:
                if cap:
                    signal.setitimer(signal.ITIMER_REAL, cap)
                t0 = pc()
                r = fn(*a)
                t1 = pc()
                if cap:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                times.append(max(0.0, t1 - t0 - ov))
                results.append(r)
                if t1 - t_begin > budget and len(times) >= min_calls:
                    break
            spent = pc() - t_begin
            if warm and len(results) == len(arglist) and spent < budget / 4:
                passes = max(1, min(4, int(budget / 2 / max(spent, 1e-9))))
                again = []
                for _ in range(passes):
                    for a in arglist:
                        t0 = pc()
                        fn(*a)
                        t1 = pc()
                        again.append(max(0.0, t1 - t0 - ov))
                times = again
        finally:
            if cap:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, old)
            gc.enable()
        return times, results

    @staticmethod
    def stat(times, items_list) -> Stat:
        med = statistics.median(times)
        p90 = pct(times, 90)
        items = statistics.median(items_list) if items_list else 0
        tot_items = sum(items_list) / max(1, len(items_list))
        per_item = (statistics.fmean(times) / tot_items) if tot_items >= 1 else None
        return Stat(med, p90, len(times), items, per_item)

    def measure(
        self, op, n, calls, arglist, items=len, group="", note="", budget=None, min_calls=3, warm=True, cap=None
    ):
        """calls: [(name, fn or None, normalise[, normalise orvelin's answer for this peer])],
        orvelin first. Each peer's answers are compared with orvelin's, call by call, before
        its time is kept."""
        row = Row(op, n, note=note, group=group)
        ref_raw = ref_default = None
        for entry in calls:
            name, fn, norm = entry[:3]
            if fn is None:
                row.peers[name] = "n/a"
                continue
            try:
                c = (cap or self.args.cap) if name in CAPPED else None
                times, results = self.time_calls(fn, arglist, budget, min_calls, warm, c)
            except Capped:
                row.peers[name] = f"> {c:g} s"
                self.log(f"{op} @ {fmt_n(n)}: {name} capped after {c:g} s")
                continue
            except Exception as e:  # a peer that cannot run this is reported, not hidden
                msg = f"{op} @ {fmt_n(n)}: {name} failed: {type(e).__name__}: {e}"
                self.errors.append(msg)
                self.log(msg)
                if name == "orvelin":
                    break
                row.peers[name] = "error"
                continue
            normed = [norm(r) for r in results]
            st = self.stat(times, [items(r) for r in results])
            if name == "orvelin":
                ref_raw, ref_default = results, normed
                row.orv = st
                continue
            ref = ref_default if len(entry) < 4 else [entry[3](r) for r in ref_raw]
            k = min(len(ref), len(normed))
            bad = next((i for i in range(k) if normed[i] != ref[i]), None)
            if bad is not None:
                row.peers[name] = "mismatch"
                self.mismatches.append(
                    f"{op} @ {fmt_n(n)}: {name} differs from orvelin at query {bad} "
                    f"(args {short(arglist[bad])}): {short(normed[bad])} vs {short(ref[bad])}"
                )
            else:
                row.peers[name] = st
        for p in PEERS:
            row.peers.setdefault(p, "n/a")
        self.rows.append(row)
        self.log(
            f"{op:45s} {fmt_n(n):>5s} orvelin {fmt_t(row.orv.med if row.orv else None):>10s}  "
            + "  ".join(f"{k} {fmt_t(v.med) if isinstance(v, Stat) else v}" for k, v in row.peers.items() if v != "n/a")
        )
        return row

    def add_row(self, op, n, orv: Stat | None, peers: dict, note="", group=""):
        row = Row(op, n, orv, peers, note, group)
        self.rows.append(row)
        self.log(
            f"{op:45s} {fmt_n(n):>5s} orvelin {fmt_t(orv.med if orv else None):>10s}  "
            + "  ".join(f"{k} {fmt_t(v.med) if isinstance(v, Stat) else v}" for k, v in peers.items())
        )
        return row

    # ---- one size ------------------------------------------------------------------------
    def run_size(self, n: int):
        a = self.args
        self.log(f"== n = {fmt_n(n)}: generating the workload")
        t0 = pc()
        w = W.generate(n, seed=a.seed)
        q = W.make_queries(w)
        self.log(f"   generated {len(w.events)} events in {pc() - t0:.1f} s")

        cs = {}
        load = w.load
        # Loads, each measured by time and by resident memory.
        orv = C.Orvelin(self.mod)
        py = C.PurePython()
        sq = C.SQLite()
        nxp = C.NetworkX() if "networkx" in a.peers else None
        rxp = C.RustworkX() if "rustworkx" in a.peers else None
        dk = None
        if "DuckDB" in a.peers and n <= a.duckdb_max:
            try:
                dk = C.DuckDB()
            except Exception as e:  # not installed or not runnable here
                self.errors.append(f"DuckDB unavailable: {e}")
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
            c.load(load)
            t1 = pc()
            if hasattr(c, "build_indexes"):
                c.build_indexes()
            t2 = pc()
            gc.enable()
            r1 = settle_rss()
            loads[name] = (t2 - t0, t2 - t1, r1 - r0)
            extra = f" (+{t2 - t1:.2f} s indexes)" if t2 > t1 + 1e-3 else ""
            self.log(f"   load {name:12s} {t2 - t0:7.2f} s{extra}  rss +{(r1 - r0) / n:.0f} B/event")
            cs[name] = c
        # The loaded data stays for the whole size: keep it out of later collections.
        gc.collect()
        gc.freeze()
        # Branch lifecycle, after the load: 10 refuted, 5 promoted, 5 pruned.
        ops_t = {}
        for name in ("orvelin", "pure-Python", "SQLite", "DuckDB"):
            if name in cs:
                t0 = pc()
                cs[name].branch_ops(w.branch_ops)
                ops_t[name] = pc() - t0
        for graph in (nxp, rxp):
            if graph is not None:
                graph.drop_invisible(py.s)
        it = None
        if "intervaltree" in a.peers and n <= a.itree_max:
            r0 = settle_rss()
            t0 = pc()
            it = C.IntervalTree(py.s)
            t = pc() - t0
            r1 = settle_rss()
            loads["intervaltree"] = (t, t, r1 - r0)
            cs["intervaltree"] = it
            self.log(f"   load intervaltree {t:7.2f} s  rss +{(r1 - r0) / n:.0f} B/event")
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
            self.log(f"   load {name} {t:7.2f} s  rss +{(r1 - r0) / n:.0f} B/event")

        def st1(t, calls=1):
            return Stat(t, t, calls)

        self.add_row(
            "append, bulk load (per event)",
            n,
            st1(loads["orvelin"][0] / n, n),
            {k: (st1(v[0] / n, n) if k in loads else "n/a") for k, v in [(p, loads.get(p, (0, 0, 0))) for p in PEERS]},
            note="SQLite/DuckDB incl. index build; intervaltree, ncls, superintervals: build from records",
            group="append",
        )
        self.memory.append((n, {k: v[2] / n for k, v in loads.items()}, sq.bytes_in_pages() / n))
        self.add_row(
            "branch ops: 10 refute, 5 promote, 5 prune",
            n,
            st1(ops_t["orvelin"]),
            {p: (st1(ops_t[p]) if p in ops_t else "n/a") for p in PEERS},
            group="branches",
        )

        # First queries after the load and the branch operations.
        win0 = q.windows["1 min"][0]
        t0 = pc()
        orv.window(*win0)
        t_first_win = pc() - t0
        t0 = pc()
        orv.ancestors(q.anc_starts[0])
        t_first_anc = pc() - t0
        self.add_row(
            "first window after load and branch ops",
            n,
            st1(t_first_win),
            {},
            group="rebuild",
            note="time indices kept current, renumbered in place by the prunes",
        )
        self.add_row(
            "first ancestors after load and branch ops",
            n,
            st1(t_first_anc),
            {},
            group="rebuild",
            note="the prunes leave the causal graph to be rebuilt here",
        )

        self.quiescent(n, w, q, cs)
        self.burst(n, w, q, cs)
        self.interleaved(n, w, q, cs)
        self.cycles_with_back_edge(n, w, cs)
        self.snapshots(n, w, q, cs)
        if n >= 100_000:
            self.save_per_call(n, w, cs)
        del cs, orv, py, sq, nxp, rxp, dk, it
        gc.unfreeze()
        gc.collect()

    # ---- quiescent queries ----------------------------------------------------------------
    def quiescent(self, n, w, q, cs):
        orv, py, sq = cs["orvelin"], cs["pure-Python"], cs["SQLite"]
        nxp, it, dk = cs.get("networkx"), cs.get("intervaltree"), cs.get("DuckDB")
        rxp, nc, si = cs.get("rustworkx"), cs.get("ncls"), cs.get("superintervals")
        g = lambda c, attr: getattr(c, attr, None) if c is not None else None  # noqa: E731
        rx_ids = (lambda r: rxp.ids_of(r)) if rxp is not None else None  # noqa: E731

        def one(x):
            return 0 if x is None else 1

        # get latest, with and without as_of and branch
        as_ofs = q.as_ofs
        variants = [
            ("get latest", [(i,) for i in q.get_ids]),
            ("get latest, as_of", [(i, as_ofs[k % 3]) for k, i in enumerate(q.get_ids)]),
            ("get latest, branch main", [(i, None, "main") for i in q.get_ids]),
            ("get latest, as_of + branch main", [(i, as_ofs[k % 3], "main") for k, i in enumerate(q.get_ids)]),
        ]
        for label, args in variants:
            self.measure(
                label,
                n,
                [
                    ("orvelin", orv.get, orv.key_event),
                    ("pure-Python", py.get, py.key_event),
                    ("SQLite", sq.get, sq.key_event),
                    ("networkx", None, None),
                    ("intervaltree", None, None),
                    ("DuckDB", g(dk, "get"), C.SQLite.key_event),
                ],
                args,
                items=one,
                group="get",
                note="200 ids, 10% unknown",
            )

        # windows over valid time
        for label, _ in W.WINDOW_WIDTHS:
            self.measure(
                f"window {label}, full events",
                n,
                [
                    ("orvelin", orv.window, orv.key_events),
                    ("pure-Python", py.window, py.key_events),
                    ("SQLite", sq.window, sq.key_events),
                    ("networkx", None, None),
                    ("intervaltree", g(it, "window"), C.PurePython.key_events),
                    ("ncls", g(nc, "window"), C.PurePython.key_events),
                    ("superintervals", g(si, "window"), C.PurePython.key_events),
                    ("DuckDB", g(dk, "window"), sq.key_events),
                ],
                q.windows[label],
                group="window",
            )
        args = [(s, e, q.as_ofs[1]) for s, e in q.windows["1 h"]]
        self.measure(
            "window 1 h, as_of median",
            n,
            [
                ("orvelin", orv.window, orv.key_events),
                ("pure-Python", py.window, py.key_events),
                ("SQLite", sq.window, sq.key_events),
                ("networkx", None, None),
                ("intervaltree", g(it, "window"), C.PurePython.key_events),
                ("ncls", g(nc, "window"), C.PurePython.key_events),
                ("superintervals", g(si, "window"), C.PurePython.key_events),
                ("DuckDB", g(dk, "window"), sq.key_events),
            ],
            args,
            group="window",
        )

        # causal closure
        srt = lambda r: sorted(r)  # noqa: E731
        srt_rows = lambda r: sorted(x[0] for x in r)  # noqa: E731
        lst = lambda r: list(r)  # noqa: E731
        for label, attr, starts in [
            ("ancestors of a thread tail", "ancestors", q.anc_starts),
            ("descendants of a thread head", "descendants", q.desc_starts),
        ]:
            # pure-Python answers in the same breadth-first order and is checked exactly;
            # SQL and networkx give sets, checked as sets
            self.measure(
                label,
                n,
                [
                    ("orvelin", getattr(orv, attr), lst),
                    ("pure-Python", getattr(py, attr), lst),
                    ("SQLite", getattr(sq, attr), srt_rows, srt),
                    ("networkx", g(nxp, attr), srt, srt),
                    ("rustworkx", g(rxp, attr), rx_ids, srt),
                    ("DuckDB", g(dk, attr), srt_rows, srt),
                ],
                [(s,) for s in starts],
                group="causal",
                note="~1,000 reachable",
            )
        self.measure(
            "ancestors of the deep chain tail",
            n,
            [
                ("orvelin", orv.ancestors, lst),
                ("pure-Python", py.ancestors, lst),
                ("SQLite", sq.ancestors, srt_rows, srt),
                ("networkx", g(nxp, "ancestors"), srt, srt),
                ("rustworkx", g(rxp, "ancestors"), rx_ids, srt),
                ("DuckDB", g(dk, "ancestors") if n <= 100_000 else None, srt_rows, srt),
            ],
            [(w.chain_tail,)] * 5,
            group="causal",
            min_calls=1,
            note="chain of ~n/10 events",
        )
        self.measure(
            "effects of the star centre",
            n,
            [
                ("orvelin", orv.effects, lst),
                ("pure-Python", py.effects, lst),
                ("SQLite", sq.effects, srt_rows, srt),
                ("networkx", g(nxp, "effects"), srt, srt),
                ("rustworkx", g(rxp, "effects"), rx_ids, srt),
            ],
            [("star",)] * 20,
            group="causal",
            note="direct effects, up to 10k",
        )
        self.measure(
            "has_cycle, whole graph (acyclic)",
            n,
            [
                ("orvelin", orv.has_cycle, bool),
                ("pure-Python", py.has_cycle, bool),
                ("networkx", g(nxp, "has_cycle"), bool),
                ("rustworkx", g(rxp, "has_cycle"), bool),
            ],
            [()] * 5,
            items=lambda r: 0,
            group="cycle",
            min_calls=1,
            warm=False,
            cap=120,
            note="networkx, rustworkx: is_directed_acyclic_graph",
        )
        if n <= self.args.find_cycle_max:
            self.measure(
                "has_cycle vs networkx find_cycle (acyclic)",
                n,
                [
                    ("orvelin", orv.has_cycle, bool),
                    ("networkx", g(nxp, "find_cycle"), bool),
                ],
                [()] * 3,
                items=lambda r: 0,
                group="cycle",
                min_calls=1,
                warm=False,
            )

        # Allen relations: the source's interval against every stored version
        for rel, label in [(0, "precedes"), (1, "meets"), (2, "overlaps"), (8, "during")]:
            kind = "bounded" if rel in (0, 1, 11, 12) else "unbounded"
            self.measure(
                f"find_related {label} ({kind})",
                n,
                [
                    ("orvelin", orv.find_related, srt),
                    ("pure-Python", py.find_related, srt),
                    ("SQLite", sq.find_related, srt_rows),
                ],
                [(s, rel) for s in q.allen_sources],
                group="allen",
                note="50 sources",
            )

        # explain and explain_with
        def n_causes(x):
            return len(x.causes) if hasattr(x, "causes") else len(x[0]) if isinstance(x, tuple) else len(x)

        kexp_o = lambda x: orv.key_explain(x)  # noqa: E731
        kexp_p = lambda x: py.key_explain(x)  # noqa: E731
        kexp_s = lambda x: sorted(sq.key_explain(x))  # noqa: E731
        kexp_os = lambda x: sorted(orv.key_explain(x))  # noqa: E731
        self.measure(
            "explain a thread tail",
            n,
            [
                ("orvelin", orv.explain, kexp_o),
                ("pure-Python", py.explain, kexp_p),
                ("SQLite", sq.explain, kexp_s, kexp_os),
            ],
            [(t,) for t in q.explain_targets],
            items=n_causes,
            group="explain",
            note="completed causes only (the default)",
        )
        muts = []
        for k, tail in enumerate(q.explain_targets[:10]):
            base = py.s.get(tail)
            vf = base[W.VT] + timedelta(seconds=1)
            muts.append(
                (
                    f"hyp-{k}",
                    vf,
                    vf + timedelta(seconds=30),
                    base[REC] + timedelta(seconds=2),
                    "hypothesis",
                    {"k00": "v1"},
                    [tail],
                    "main",
                    1.0,
                )
            )
        self.measure(
            "explain_with (hypothetical event)",
            n,
            [
                ("orvelin", orv.explain_with, kexp_o),
                ("pure-Python", py.explain_with, kexp_p),
                ("SQLite", sq.explain_with, kexp_s, kexp_os),
            ],
            [(m[0], m) for m in muts],
            items=n_causes,
            group="explain",
            min_calls=2,
            budget=max(self.budget, 3.0),
            warm=n < 1_000_000,
            note="orvelin and pure-Python append and undo; SQLite: savepoint",
        )

        # JSON tool calls
        def iso(dt):
            return dt.isoformat(timespec="milliseconds")[:-6] + "Z"

        def ev_norm(d):
            if isinstance(d, dict) and d.get("recorded_at_ns", 0) > C.SYNTHETIC_LIMIT * 1000:
                return {**d, "recorded_at": "promoted", "recorded_at_ns": "promoted"}  # clock readings differ
            return d

        def env_norm(env):
            res = env.get("result")
            if isinstance(res, dict):
                return {**env, "result": ev_norm(res)}
            if isinstance(res, list) and res and isinstance(res[0], dict):
                res = sorted(
                    map(ev_norm, res),
                    key=lambda d: (d["valid_from_ns"], d["id"], str(d["recorded_at_ns"]), d["branch_id"]),
                )
                return {**env, "result": res}
            return env

        def env_items(env):
            res = env.get("result")
            return len(res) if isinstance(res, list) else 1

        tool_sets = [
            ("tool get_event", [("get_event", {"id": i}) for i in q.get_ids]),
            (
                "tool query_range 1 min",
                [("query_range", {"start": iso(s), "end": iso(e)}) for s, e in q.windows["1 min"]],
            ),
            (
                "tool query_range 1 h",
                [("query_range", {"start": iso(s), "end": iso(e)}) for s, e in q.windows["1 h"][:50]],
            ),
            ("tool get_ancestors", [("get_ancestors", {"id": t}) for t in q.anc_starts]),
        ]
        for label, args in tool_sets:
            self.measure(
                label,
                n,
                [
                    ("orvelin", orv.tool, env_norm),
                    ("pure-Python", py.tool, env_norm),
                    ("SQLite", None, None),
                    ("networkx", None, None),
                    ("intervaltree", None, None),
                    ("DuckDB", None, None),
                ],
                args,
                items=env_items,
                group="tools",
                note="pure-Python: json-shaped dicts by hand",
            )

    # ---- first query after a burst of appends ---------------------------------------------
    def burst(self, n, w, q, cs):
        events = w.extension(0, W.BURST)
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
        self.add_row(
            f"append one at a time, burst of {W.BURST} (per event)",
            n,
            Stat(per_event["orvelin"], per_event["orvelin"], W.BURST),
            {p: (Stat(per_event[p], per_event[p], W.BURST) if p in per_event else "n/a") for p in PEERS},
            group="append",
            note="SQLite: one transaction per event; DuckDB: bulk CSV",
        )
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
                a = args
                gc.disable()
                t0 = pc()
                r = fn(*a)
                t = pc() - t0
                t0 = pc()
                fn(*a)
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
                    self.mismatches.append(f"{label} @ {fmt_n(n)}: {p}: {short(res[p][2])} vs {short(ref)}")
                else:
                    peer_cells[p] = Stat(res[p][0], res[p][0], 1)
            o = res["orvelin"]
            self.add_row(
                label,
                n,
                Stat(o[0], o[0], 1, len(ref)),
                peer_cells,
                group="rebuild",
                note=f"orvelin: same query again {fmt_t(o[1])}",
            )

    # ---- interleaved agent loop -----------------------------------------------------------
    def interleaved(self, n, w, q, cs):
        budget = self.args.loop_budget
        rnd = random.Random(n)
        for k, kind in enumerate(W.INTERLEAVED_KINDS):
            events = w.extension(W.BURST + k * W.INTERLEAVED_TURNS, W.INTERLEAVED_TURNS)
            if kind == "window 1 min":
                attr = "window"
                asks = [(e[REC] - timedelta(minutes=1), e[REC]) for e in events]
                who = ["pure-Python", "SQLite", "intervaltree", "ncls", "superintervals", "DuckDB"]
            elif kind == "ancestors":
                attr = "ancestors"
                asks = [(e[ID],) for e in events]
                who = ["pure-Python", "SQLite", "networkx", "rustworkx", "DuckDB"]
            elif kind == "explain":
                attr = "explain"
                asks = [(e[ID],) for e in events]
                who = ["pure-Python", "SQLite"]
            elif kind == "find_related during":
                attr = "find_related"
                asks = [(e[ID], 8) for e in events]
                who = ["pure-Python", "SQLite"]
            else:
                attr = "get"
                asks = [(q.get_ids[rnd.randrange(len(q.get_ids))],) for _ in events]
                who = ["pure-Python", "SQLite", "DuckDB"]
            results = {}

            def catch_up(name, c, evs):
                if name == "DuckDB":
                    c.load(evs)
                else:
                    for e in evs:
                        c.add(e)

            for name, c in cs.items():
                ask = getattr(c, attr, None) if (name == "orvelin" or name in who) else None
                if ask is None or (name == "DuckDB" and n > self.args.duckdb_loop_max):
                    gc.disable()
                    catch_up(name, c, events)
                    gc.enable()
                    continue
                add = c.add
                times, answers = [], []
                gc.disable()
                t_begin = pc()
                done = 0
                for e, a in zip(events, asks):
                    t0 = pc()
                    add(e)
                    r = ask(*a)
                    t1 = pc()
                    times.append(t1 - t0)
                    answers.append(r)
                    done += 1
                    if t1 - t_begin > budget and done >= 3:
                        break
                catch_up(name, c, events[done:])  # untimed: every contender ends with the same events
                gc.enable()
                results[name] = (times, answers, c)

            def norm(c, r):
                if attr == "window":
                    return c.key_events(r)
                if attr == "get":
                    return c.key_event(r)
                if attr == "explain":
                    return sorted(c.key_explain(r))
                return ids_of(c, r)

            ref_t, ref_a, orv = results["orvelin"]
            ref = [norm(orv, r) for r in ref_a]
            peers = {}
            for p in PEERS:
                if p not in results:
                    peers[p] = "n/a"
                    continue
                times, answers, c = results[p]
                normed = [norm(c, r) for r in answers]
                bad = next((i for i in range(min(len(ref), len(normed))) if normed[i] != ref[i]), None)
                if bad is not None:
                    peers[p] = "mismatch"
                    self.mismatches.append(
                        f"interleaved {kind} @ {fmt_n(n)}: {p} turn {bad}: {short(normed[bad])} vs {short(ref[bad])}"
                    )
                else:
                    peers[p] = Stat(statistics.median(times), pct(times, 90), len(times))
            items = statistics.median(len(x) if isinstance(x, list) else 1 for x in ref) if ref else 0
            self.add_row(
                f"interleaved: append 1 + {kind} (per turn)",
                n,
                Stat(statistics.median(ref_t), pct(ref_t, 90), len(ref_t), items),
                peers,
                group="interleaved",
                note=f"turns timed: orvelin {len(ref_t)}"
                + "".join(
                    f", {p} {len(results[p][0])}"
                    for p in results
                    if p != "orvelin" and len(results[p][0]) != W.INTERLEAVED_TURNS
                ),
            )

    # ---- cycle test with one back edge ----------------------------------------------------
    def cycles_with_back_edge(self, n, w, cs):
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
        self.measure(
            "has_cycle, whole graph (one back edge)",
            n,
            [
                ("orvelin", orv.has_cycle, bool),
                ("pure-Python", py.has_cycle, bool),
                ("networkx", getattr(nxp, "has_cycle", None), bool),
                ("rustworkx", getattr(rxp, "has_cycle", None), bool),
            ],
            [()] * 5,
            items=lambda r: 0,
            group="cycle",
            min_calls=1,
            warm=False,
            cap=120,
            note=f"networkx, rustworkx: is_directed_acyclic_graph; orvelin causal rebuild before it (not needed "
            f"for the answer) {fmt_t(t_rebuild)}",
        )

    # ---- snapshots ------------------------------------------------------------------------
    def snapshots(self, n, w, q, cs):
        orv, py, sq = cs["orvelin"], cs["pure-Python"], cs["SQLite"]
        reps = 3 if n < 1_000_000 else 2
        places = [("tmpfs", "/dev/shm"), ("disk", tempfile.gettempdir())]
        for place, d in places:
            if not os.path.isdir(d):
                continue
            paths = {
                "orvelin": os.path.join(d, f"orvelin-bench-{os.getpid()}.orv"),
                "pure-Python": os.path.join(d, f"orvelin-bench-{os.getpid()}.pickle"),
                "SQLite": os.path.join(d, f"orvelin-bench-{os.getpid()}.sqlite"),
            }
            save, load, size = {}, {}, {}
            for name, c in (("orvelin", orv), ("pure-Python", py), ("SQLite", sq)):
                ts = []
                while len(ts) < reps and sum(ts) < self.budget * 2:
                    gc.disable()
                    t0 = pc()
                    c.save(paths[name])
                    ts.append(pc() - t0)
                    gc.enable()
                save[name] = ts
                size[name] = os.path.getsize(paths[name])
                ts = []
                while len(ts) < (reps if place == "tmpfs" else 1) and sum(ts) < self.budget * 2:
                    gc.disable()
                    t0 = pc()
                    loaded = c.load_snapshot(paths[name])
                    ts.append(pc() - t0)
                    if name == "orvelin" and place == "tmpfs" and len(ts) == 1:
                        t0 = pc()
                        loaded.get_ancestors(q.anc_starts[0])
                        t_first = pc() - t0
                        t0 = pc()
                        loaded.get_ancestors(q.anc_starts[0])
                        self.add_row(
                            "first ancestors after loading a snapshot",
                            n,
                            Stat(t_first, t_first, 1),
                            {},
                            group="rebuild",
                            note=f"orvelin: same query again {fmt_t(pc() - t0)}",
                        )
                    gc.enable()
                    self._check_loaded(name, loaded, c, q, n)
                    del loaded  # reference counting frees it: no cycles
                load[name] = ts
            for name in paths:
                try:
                    os.remove(paths[name])
                except OSError:
                    pass
            mb = size["orvelin"] / 1e6
            for what, d_ in (("save", save), ("load", load)):
                o = d_["orvelin"]
                peers = {
                    p: (Stat(statistics.median(d_[p]), max(d_[p]), len(d_[p])) if p in d_ else "n/a") for p in PEERS
                }
                self.add_row(
                    f"snapshot {what} ({place})",
                    n,
                    Stat(statistics.median(o), max(o), len(o)),
                    peers,
                    group="snapshot",
                    note=f"orvelin {mb:.1f} MB at {mb / statistics.median(o):.0f} MB/s; "
                    f"pickle {size['pure-Python'] / 1e6:.1f} MB; SQLite {size['SQLite'] / 1e6:.1f} MB",
                )

    def _check_loaded(self, name, loaded, c, q, n):
        if name == "orvelin":
            for i in q.get_ids[:50]:
                a, b = loaded.get(i), c.core.get(i)
                if C.Orvelin.key_event(a) != C.Orvelin.key_event(b):
                    self.mismatches.append(f"snapshot @ {fmt_n(n)}: orvelin reloaded {i} differs")
                    return
        elif name == "pure-Python":
            if len(loaded.recs) != len(c.s.recs):
                self.mismatches.append(f"snapshot @ {fmt_n(n)}: pickle reload differs")
        elif name == "SQLite":
            a = loaded.execute("SELECT count(*) FROM events").fetchone()[0]
            b = c.con.execute("SELECT count(*) FROM events").fetchone()[0]
            if a != b:
                self.mismatches.append(f"snapshot @ {fmt_n(n)}: SQLite reload differs")

    # ---- a snapshot save per changing tool call -------------------------------------------
    def save_per_call(self, n, w, cs):
        orv, py, sq = cs["orvelin"], cs["pure-Python"], cs["SQLite"]
        d = tempfile.mkdtemp(prefix="orvelin-bench-", dir=tempfile.gettempdir())
        reps = 8 if n < 1_000_000 else 4
        base = w.events[-1]
        evs = []
        for k in range(reps):
            vf = base[W.VF] + timedelta(seconds=k)
            evs.append(
                (
                    f"mcp-{k}",
                    vf,
                    vf + timedelta(seconds=5),
                    base[REC] + timedelta(seconds=k + 1),
                    "action",
                    {"k01": "v2"},
                    [base[ID]],
                    "main",
                    1.0,
                )
            )
        try:
            iso = lambda dt: dt.isoformat(timespec="milliseconds")[:-6] + "Z"  # noqa: E731
            path = os.path.join(d, "memory.orv")
            memory = server_memory(orv, path)
            how = "the MCP server's memory (add_event tool + atomic save)"
            if memory is None:  # the server package is not importable here: the same two steps
                pers = self.mod.TemporalPersistence(orv.core)
                how = "add_event tool + TemporalPersistence.save"

                def call(args):
                    env = orv.tool("add_event", args)
                    pers.save(path)
                    return env.get("ok")
            else:

                def call(args):
                    return memory.call_text("add_event", args).startswith('{"ok":true')

            ts = []
            for e in evs:
                args = {
                    "id": e[0],
                    "valid_from": iso(e[1]),
                    "valid_to": iso(e[2]),
                    "recorded_at": iso(e[3]),
                    "type": e[4],
                    "data": e[5],
                    "causal_links": e[6],
                }
                t0 = pc()
                ok = call(args)
                ts.append(pc() - t0)
                assert ok, "add_event through the server failed"
            if memory is not None:
                memory.close()
                del memory
            mb = os.path.getsize(path) / 1e6
            # SQLite on disk: WAL, synchronous=FULL, one transaction per call
            dbp = os.path.join(d, "memory.sqlite")
            dst = sqlite3.connect(dbp)
            sq.con.backup(dst)
            dst.close()
            fsq = C.SQLite.__new__(C.SQLite)
            fsq.con = sqlite3.connect(dbp, isolation_level=None)
            fsq.con.execute("PRAGMA journal_mode=WAL")
            fsq.con.execute("PRAGMA synchronous=FULL")
            fsq.next_pos = sq.next_pos
            fsq._bind()
            ts_sq = []
            for e in evs:
                t0 = pc()
                fsq.add(e)
                ts_sq.append(pc() - t0)
            fsq.con.close()
            # pure Python: pickle to a temporary file, fsync, rename
            pp = os.path.join(d, "memory.pickle")
            ts_py = []
            for e in evs:
                if sum(ts_py) > self.budget * 4:
                    py.add(e)  # the same events in every contender; later saves untimed and skipped
                    continue
                t0 = pc()
                py.add(e)
                tmp = pp + ".tmp"
                py.s.save(tmp)
                with open(tmp, "rb+") as f:
                    os.fsync(f.fileno())
                os.replace(tmp, pp)
                ts_py.append(pc() - t0)
        finally:
            shutil.rmtree(d, ignore_errors=True)

        def s(xs):
            return Stat(statistics.median(xs), max(xs), len(xs))

        self.add_row(
            "changing tool call + snapshot save (server)",
            n,
            s(ts),
            {"pure-Python": s(ts_py), "SQLite": s(ts_sq), "networkx": "n/a", "intervaltree": "n/a", "DuckDB": "n/a"},
            group="snapshot",
            note=f"disk; orvelin: {how}, {mb:.1f} MB snapshot; "
            "SQLite: file, WAL, synchronous=FULL, one commit; pure-Python: pickle + fsync + rename",
        )

    # ---- adversarial shape: 1% of intervals span the whole history ------------------------
    def adversarial(self, n):
        a = self.args
        self.log(f"== n = {fmt_n(n)}: adversarial shape (1% of intervals span the whole history)")
        w = W.generate(n, seed=a.seed + 1, shape="adversarial")
        q = W.make_queries(w)
        orv, py, sq = C.Orvelin(self.mod), C.PurePython(), C.SQLite()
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
            self.measure(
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

    # ---- Python boundary ------------------------------------------------------------------
    def boundary_costs(self):
        m = self.mod
        ev = m.TemporalEvent()
        dt = datetime(2024, 5, 1, 12, 0, 0, 123456, tzinfo=UTC)
        N = 200_000

        def loop(body, setup):
            ns = {"ev": ev, "dt": dt, "m": m, "UTC": UTC, "datetime": datetime}
            code = compile(f"def f():\n {setup}\n for _ in range({N}):\n  {body}\n", "<b>", "exec")
            exec(code, ns)
            f = ns["f"]
            best = []
            for _ in range(5):
                gc.disable()
                t0 = pc()
                f()
                best.append((pc() - t0) / N)
                gc.enable()
            return min(best)

        empty = loop("pass", "pass")
        items = [
            ("set a datetime field (ev.valid_from = dt)", "ev.valid_from = dt", "pass"),
            ("set a float field (ev.confidence = x), baseline", "ev.confidence = 0.5", "pass"),
            ("read a datetime field (ev.valid_from)", "ev.valid_from", "pass"),
            ("read a float field (ev.confidence), baseline", "ev.confidence", "pass"),
            ("build TemporalEvent()", "m.TemporalEvent()", "pass"),
            ("reference: dt.timestamp()", "dt.timestamp()", "pass"),
            ("reference: datetime.fromtimestamp(x, UTC)", "datetime.fromtimestamp(x, UTC)", "x = 1714564800.123456"),
        ]
        res = {}
        for label, body, setup in items:
            res[label] = loop(body, setup) - empty
        net_in = res[items[0][0]] - res[items[1][0]]
        net_out = res[items[2][0]] - res[items[3][0]]
        self.boundary = [(k, v) for k, v in res.items()] + [
            ("datetime in, net of the float baseline (target <= 0.5 µs)", net_in),
            ("datetime out, net of the float baseline (target <= 0.3 µs)", net_out),
        ]
        for k, v in self.boundary:
            self.log(f"   {k:60s} {fmt_t(v)}")


def server_memory(orv, path):
    """The MCP server's memory over a copy of orvelin's store, or None without the server."""
    try:
        from orvelin_agent.mcp.memory import SnapshotMemory
    except ImportError:
        pkg = os.path.join(os.path.dirname(HERE), "python")
        if not os.path.isdir(os.path.join(pkg, "orvelin_agent")):
            return None
        sys.path.append(pkg)
        try:
            from orvelin_agent.mcp.memory import SnapshotMemory
        except ImportError:  # its dependencies (mcp) are not installed
            return None
    orv.save(path)
    return SnapshotMemory(path)


def id_list(r):
    """Ids of a closure or relation answer (list or set of ids, or SQL rows), sorted."""
    return sorted(x if isinstance(x, str) else x[0] for x in r)


def ids_of(c, r):
    """id_list for any contender; those answering with node numbers translate them."""
    return c.ids_of(r) if hasattr(c, "ids_of") else id_list(r)


def short(x, lim=160):
    s = repr(x)
    return s if len(s) <= lim else s[:lim] + "…"


# ------------------------------------------------------------------------------------------
def environment(args, mod) -> list[tuple[str, str]]:
    env = []
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    env.append(("CPU", f"{cpu}, {os.cpu_count()} logical CPUs"))
    try:
        with open("/proc/meminfo") as f:
            env.append(("memory", f.readline().split(":", 1)[1].strip()))
    except OSError:
        pass
    env.append(("kernel", platform.release()))
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            env.append(("transparent huge pages", f.read().strip()))
    except OSError:
        pass
    env.append(("load average at start", " ".join(f"{x:.2f}" for x in os.getloadavg())))
    env.append(("interpreter", f"{platform.python_implementation()} {sys.version.split()[0]} ({sys.executable})"))
    mod_file = getattr(mod, "__file__", "?")
    env.append(("orvelin", f"{getattr(mod, '__version__', '?')} from {mod_file}"))
    cache = os.path.join(os.path.dirname(mod_file), "CMakeCache.txt")
    flags = "unknown (module not from a CMake build directory)"
    if os.path.exists(cache):
        kv = {}
        with open(cache) as f:
            for line in f:
                if "=" in line and not line.startswith(("//", "#")):
                    k, v = line.rstrip("\n").split("=", 1)
                    kv[k.split(":")[0]] = v
        bt = kv.get("CMAKE_BUILD_TYPE", "")
        flags = (
            f"{kv.get('CMAKE_CXX_COMPILER', '?')} {bt}: {kv.get('CMAKE_CXX_FLAGS', '')} "
            f"{kv.get('CMAKE_CXX_FLAGS_' + bt.upper(), '')} -std=c++20"
        ).replace("  ", " ")
    ninja = os.path.join(os.path.dirname(mod_file), "build.ninja")
    if os.path.exists(ninja):  # the flags the module's own sources were compiled with
        with open(ninja) as f:
            lines = f.read().split("\n")
        for i, line in enumerate(lines):
            if line.startswith("build ") and "orvelin_python.dir" in line and line.split(":")[0].endswith(".o"):
                got = next(
                    (x.split("=", 1)[1].strip() for x in lines[i + 1 : i + 8] if x.strip().startswith("FLAGS")), None
                )
                if got:
                    flags += f"; module sources: {got}"
                break
    try:
        cc = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except Exception:  # no compiler on PATH
        cc = "?"
    env.append(("compiler", cc))
    env.append(("compiler flags", flags))
    try:
        rev = subprocess.run(
            ["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True, text=True
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", os.path.dirname(HERE), "status", "--porcelain", "--", "src"], capture_output=True, text=True
        ).stdout.split("\n")
        changed = [line[3:] for line in dirty if line[3:]]
        src = f"commit {rev}"
        if changed:
            try:
                built = os.path.getmtime(mod_file)
                newer = [f for f in changed if os.path.getmtime(os.path.join(os.path.dirname(HERE), f)) > built]
            except OSError:
                newer = changed
            older = len(changed) - len(newer)
            if older:
                src += f" + {older} uncommitted change(s) in src/ made before the module was built"
            if newer:
                src += f"; changed in src/ after the module was built (not measured): {', '.join(newer)}"
        try:
            built = os.path.getmtime(mod_file)
            later = subprocess.run(
                ["git", "-C", os.path.dirname(HERE), "log", f"--since=@{int(built)}", "--format=%h", "--", "src"],
                capture_output=True,
                text=True,
            ).stdout.split()
            if later:
                src += f" (src/ commits after the module was built, not measured: {', '.join(later)})"
        except OSError:
            pass
        env.append(("source", src))
    except Exception:  # not a git checkout
        pass
    vers = [f"sqlite3 {sqlite3.sqlite_version}"]
    for p in ("pybind11", "networkx", "rustworkx", "intervaltree", "ncls", "superintervals", "duckdb"):
        try:
            from importlib.metadata import version

            vers.append(f"{p} {version(p)}")
        except Exception:  # not installed
            vers.append(f"{p} not installed")
    env.append(("packages", ", ".join(vers)))
    env.append(
        (
            "mode",
            f"{'full' if args.full else 'quick'}: sizes {', '.join(fmt_n(n) for n in args.sizes)}; "
            f"seed {args.seed}; per-operation budget {args.budget} s; "
            f"interleaved budget {args.loop_budget} s per contender and kind",
        )
    )
    return env


def fmt_ratio(r: float) -> str:
    return f"{r:.0f}x" if r >= 10 else f"{r:.1f}x" if r >= 1 else f"{r:.2g}x"


def ratio_cell(st: Stat, ref: Stat | None) -> str:
    if ref is None or not ref.med:
        return fmt_t(st.med)
    return f"{fmt_t(st.med)} ({fmt_ratio(st.med / ref.med)})"


def render(bench: Bench, env, elapsed) -> tuple[str, str]:
    rows = bench.rows
    head = ["operation", "n", "orvelin median", "p90", "per item", "items"] + PEERS + ["note"]
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] * len(head)) + "|"]
    plain = []
    for r in rows:
        o = r.orv
        cells = [
            r.op,
            fmt_n(r.n),
            fmt_t(o.med) if o else "—",
            fmt_t(o.p90) if o else "—",
            fmt_t(o.per_item) if o and o.per_item else "—",
            (f"{o.items:.0f}" if o and o.items else "—"),
        ]
        for p in PEERS:
            v = r.peers.get(p, "")
            cells.append(ratio_cell(v, o) if isinstance(v, Stat) else str(v))
        cells.append(r.note)
        lines.append("| " + " | ".join(cells) + " |")
        plain.append(cells)
    table = "\n".join(lines)

    # scaling exponents: slope of log(time) on log(n) over every size run
    ops = []
    for r in rows:
        if r.op not in ops:
            ops.append(r.op)
    sc = [
        "| operation | sizes | orvelin | " + " | ".join(PEERS) + " |",
        "|---|---|---|" + "|".join(["---"] * len(PEERS)) + "|",
    ]
    for op in ops:
        rs = [r for r in rows if r.op == op and r.orv]
        if len(rs) < 2:
            continue

        def slope(pairs):
            pairs = [(math.log(n), math.log(t)) for n, t in pairs if t and t > 0]
            if len(pairs) < 2:
                return None
            mx = statistics.fmean(x for x, _ in pairs)
            my = statistics.fmean(y for _, y in pairs)
            den = sum((x - mx) ** 2 for x, _ in pairs)
            return sum((x - mx) * (y - my) for x, y in pairs) / den if den else None

        cells = [op, " → ".join(fmt_n(r.n) for r in rs)]
        s = slope([(r.n, r.orv.med) for r in rs])
        cells.append("—" if s is None else f"{s:.2f}")
        for p in PEERS:
            pairs = [(r.n, r.peers[p].med) for r in rs if isinstance(r.peers.get(p), Stat)]
            s = slope(pairs) if len(pairs) == len(rs) else None
            cells.append("—" if s is None else f"{s:.2f}")
        sc.append("| " + " | ".join(cells) + " |")

    # where orvelin is furthest behind its best contender, at the largest size run
    nmax = max((r.n for r in rows), default=0)
    behind = []
    for r in rows:
        if r.n != nmax or not r.orv:
            continue
        best = min(((p, v) for p, v in r.peers.items() if isinstance(v, Stat)), key=lambda x: x[1].med, default=None)
        if best:
            behind.append((best[1].med / r.orv.med, r.op, best[0], best[1].med, r.orv.med))
    behind.sort()
    worst = [
        f"{i + 1}. {op}: orvelin {fmt_t(o)} vs {p} {fmt_t(t)} ({1 / ratio:.1f}x slower)"
        if ratio < 1
        else f"{i + 1}. {op}: orvelin {fmt_t(o)} vs {p} {fmt_t(t)} (orvelin ahead, {ratio:.1f}x)"
        for i, (ratio, op, p, t, o) in enumerate(behind[:3])
    ]

    mem = [
        "| n | " + " | ".join(["orvelin"] + PEERS) + " | SQLite pages |",
        "|---|" + "|".join(["---"] * (len(PEERS) + 2)) + "|",
    ]
    for n, d, pages in bench.memory:
        mem.append(
            f"| {fmt_n(n)} | "
            + " | ".join(f"{d[k]:.0f}" if k in d else "—" for k in ["orvelin"] + PEERS)
            + f" | {pages:.0f} |"
        )

    envb = "\n".join(f"- {k}: {v}" for k, v in env)
    md = [
        "# orvelin benchmark results",
        "",
        "Generated by `benchmarks/run`; see benchmarks/README.md for the workload, the contenders "
        "and how each is configured. Every contender's answers were checked against orvelin's for "
        "the same questions before its time was counted: a cell reads `mismatch` where they differed, "
        "`n/a` where the contender cannot express the operation (or was capped at this size).",
        "",
        "Cells: median time per call; in brackets the ratio contender / orvelin (above 1: orvelin "
        "is faster). Per item: mean time per result item.",
        "",
        "## Environment",
        "",
        envb,
        f"- total run time: {elapsed / 60:.1f} min",
        "",
        "## Results",
        "",
        table,
        "",
        "## Scaling exponents",
        "",
        "Slope of log(median time) on log(n) over the sizes run (1.0 = linear in the store size).",
        "",
        "\n".join(sc),
        "",
        "## Resident memory after load (bytes per event)",
        "",
        "RSS growth while each contender loaded the same events, in this process (the input "
        "objects are shared and not counted; the pure-Python store keeps the caller's datetimes "
        "and strings by reference). SQLite pages: page_count x page_size.",
        "",
        "\n".join(mem),
        "",
        "## Python boundary",
        "",
        "| operation | time |",
        "|---|---|",
        "\n".join(f"| {k} | {fmt_t(v)} |" for k, v in bench.boundary),
        "",
        f"## Where orvelin is furthest behind its best contender (n = {fmt_n(nmax)})",
        "",
        "\n".join(worst) if worst else "(no contender rows)",
        "",
        "## Checks",
        "",
        (
            "Every answer matched orvelin's."
            if not bench.mismatches
            else "Mismatches (times not counted):\n\n" + "\n".join(f"- {m}" for m in bench.mismatches)
        ),
        "",
    ]
    if bench.errors:
        md += ["Errors:", ""] + [f"- {e}" for e in bench.errors] + [""]
    notes = os.path.join(HERE, "NOTES.md")
    if os.path.exists(notes):
        with open(notes) as f:
            md += [f.read()]
    return "\n".join(md), table


def rerender(raw_path, out):
    with open(raw_path) as f:
        raw = json.load(f)
    bench = Bench.__new__(Bench)
    bench.mismatches, bench.errors = raw["mismatches"], raw["errors"]
    bench.memory = [tuple(m) for m in raw["memory"]]
    bench.boundary = [tuple(x) for x in raw["boundary"]]
    bench.rows = [
        Row(
            r["op"],
            r["n"],
            Stat(**r["orvelin"]) if r["orvelin"] else None,
            {k: (Stat(**v) if isinstance(v, dict) else v) for k, v in r["peers"].items()},
            r["note"],
            r["group"],
        )
        for r in raw["rows"]
    ]
    md, _ = render(bench, [tuple(e) for e in raw["environment"]], raw["elapsed"])
    kept = kept_sections(out)
    with open(out, "w") as f:
        f.write(md + ("\n" + kept if kept else ""))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="10k and 100k events (default)")
    mode.add_argument("--full", action="store_true", help="10k, 100k and 1M events")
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
    ap.add_argument("--no-adversarial", action="store_true")
    ap.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"))
    ap.add_argument(
        "--render",
        metavar="JSON",
        help="only rewrite --out from the raw results of an earlier run (with the current NOTES.md)",
    )
    args = ap.parse_args(argv)
    if args.render:
        rerender(args.render, args.out)
        return
    if args.sizes is None:
        args.sizes = [10_000, 100_000, 1_000_000] if args.full else [10_000, 100_000]
    if args.budget is None:
        args.budget = 1.0 if args.full else 0.5
    if args.cap is None:
        args.cap = 10.0 if args.full else 5.0
    if args.loop_budget is None:
        args.loop_budget = 5.0 if args.full else 2.0
    args.peers = set(args.peers.split(","))
    try:
        mod = importlib.import_module("orvelin")
    except ImportError as e:
        sys.exit(f"benchmarks: cannot import orvelin ({e}); pass --module-dir to benchmarks/run or install it")
    bench = Bench(args, mod)
    env = environment(args, mod)
    bench.log("environment:\n  " + "\n  ".join(f"{k}: {v}" for k, v in env))
    bench.boundary_costs()
    for n in args.sizes:
        bench.run_size(n)
        if not args.no_adversarial:
            bench.adversarial(n)
    elapsed = time.time() - bench.t_start
    env.append(("load average at end", " ".join(f"{x:.2f}" for x in os.getloadavg())))
    md, table = render(bench, env, elapsed)
    print(table)
    if bench.mismatches:
        print("\nMISMATCHES:\n" + "\n".join(bench.mismatches))
    kept = kept_sections(args.out)  # sections other scripts write, such as durable.py's
    with open(args.out, "w") as f:
        f.write(md + ("\n" + kept if kept else ""))
    raw = {
        "environment": env,
        "elapsed": elapsed,
        "mismatches": bench.mismatches,
        "errors": bench.errors,
        "memory": bench.memory,
        "boundary": bench.boundary,
        "rows": [
            {
                "op": r.op,
                "n": r.n,
                "note": r.note,
                "group": r.group,
                "orvelin": r.orv.__dict__ if r.orv else None,
                "peers": {k: (v.__dict__ if isinstance(v, Stat) else v) for k, v in r.peers.items()},
            }
            for r in bench.rows
        ],
    }
    with open(os.path.splitext(args.out)[0] + ".json", "w") as f:
        json.dump(raw, f, indent=1)
    bench.log(f"wrote {args.out} ({elapsed / 60:.1f} min)")


if __name__ == "__main__":
    main()
