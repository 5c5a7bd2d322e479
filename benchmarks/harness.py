"""Timing, statistics and resident memory: how every figure of the table is taken.

`Bench` times a call over a list of arguments for each contender, checks each contender's
answers against orvelin's before its time counts, and collects the rows, the mismatches and
the errors that the report writes.
"""

from __future__ import annotations

import gc
import math
import os
import signal
import statistics
import sys
import time
from dataclasses import dataclass, field

PEERS = ["pure-Python", "SQLite", "networkx", "rustworkx", "intervaltree", "ncls", "superintervals", "DuckDB"]
CAPPED = {"intervaltree", "networkx"}  # pure-Python libraries whose single calls can run for minutes
PAGE = os.sysconf("SC_PAGE_SIZE")
pc = time.perf_counter


# ---- resident memory -----------------------------------------------------------------------
def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def settle_rss() -> int:
    gc.enable()
    gc.collect()
    return rss()


# ---- formatting ----------------------------------------------------------------------------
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


def short(x, lim=160):
    s = repr(x)
    return s if len(s) <= lim else s[:lim] + "…"


# ---- statistics ----------------------------------------------------------------------------
def pct(xs, p):
    xs = sorted(xs)
    if not xs:
        return None
    k = (len(xs) - 1) * p / 100
    lo = math.floor(k)
    hi = min(lo + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (k - lo)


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


# ---- answers in comparable form ------------------------------------------------------------
def id_list(r):
    """Ids of a closure or relation answer (list or set of ids, or SQL rows), sorted."""
    return sorted(x if isinstance(x, str) else x[0] for x in r)


def ids_of(c, r):
    """id_list for any contender; those answering with node numbers translate them."""
    return c.ids_of(r) if hasattr(c, "ids_of") else id_list(r)


# ---- timing --------------------------------------------------------------------------------
class Capped(Exception):
    """A peer's single call ran past the cap."""


def _alarm(signum, frame):
    raise Capped()


class Bench:
    """The figures of one run: its rows, mismatches, errors, memory and boundary costs."""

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
