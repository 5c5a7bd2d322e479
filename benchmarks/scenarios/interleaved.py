"""The agent loop: append one event, ask one question, for each kind of question."""

from __future__ import annotations

import gc
import random
import statistics
from datetime import timedelta

from .. import workload as W
from ..harness import PEERS, Stat, fmt_n, ids_of, pc, pct, short
from ..workload import ID, REC
from .loading import Loaded


def questions(kind, events, q, rnd):
    """The call each turn asks, its arguments per turn, and the peers that can ask it."""
    if kind == "window 1 min":
        asks = [(e[REC] - timedelta(minutes=1), e[REC]) for e in events]
        return "window", asks, ["pure-Python", "SQLite", "intervaltree", "ncls", "superintervals", "DuckDB"]
    if kind == "ancestors":
        return "ancestors", [(e[ID],) for e in events], ["pure-Python", "SQLite", "networkx", "rustworkx", "DuckDB"]
    if kind == "explain":
        return "explain", [(e[ID],) for e in events], ["pure-Python", "SQLite"]
    if kind == "find_related during":
        return "find_related", [(e[ID], 8) for e in events], ["pure-Python", "SQLite"]
    asks = [(q.get_ids[rnd.randrange(len(q.get_ids))],) for _ in events]
    return "get", asks, ["pure-Python", "SQLite", "DuckDB"]


def catch_up(name, c, evs):
    if name == "DuckDB":
        c.load(evs)
    else:
        for e in evs:
            c.add(e)


def normalise(attr, c, r):
    if attr == "window":
        return c.key_events(r)
    if attr == "get":
        return c.key_event(r)
    if attr == "explain":
        return sorted(c.key_explain(r))
    return ids_of(c, r)


def turns(c, events, asks, ask, budget):
    """Times append + question per turn until the budget is spent; the answers of each turn."""
    add = c.add
    times, answers = [], []
    t_begin = pc()
    for e, a in zip(events, asks):
        t0 = pc()
        add(e)
        r = ask(*a)
        t1 = pc()
        times.append(t1 - t0)
        answers.append(r)
        if t1 - t_begin > budget and len(times) >= 3:
            break
    return times, answers


def run(bench, s: Loaded):
    n, w, q, cs = s.n, s.w, s.q, s.cs
    budget = bench.args.loop_budget
    rnd = random.Random(n)
    for k, kind in enumerate(W.INTERLEAVED_KINDS):
        events = w.extension(W.BURST + k * W.INTERLEAVED_TURNS, W.INTERLEAVED_TURNS)
        attr, asks, who = questions(kind, events, q, rnd)
        results = {}
        for name, c in cs.items():
            ask = getattr(c, attr, None) if (name == "orvelin" or name in who) else None
            if ask is None or (name == "DuckDB" and n > bench.args.duckdb_loop_max):
                gc.disable()
                catch_up(name, c, events)
                gc.enable()
                continue
            gc.disable()
            times, answers = turns(c, events, asks, ask, budget)
            catch_up(name, c, events[len(times) :])  # untimed: every contender ends with the same events
            gc.enable()
            results[name] = (times, answers, c)

        ref_t, ref_a, orv = results["orvelin"]
        ref = [normalise(attr, orv, r) for r in ref_a]
        peers = {}
        for p in PEERS:
            if p not in results:
                peers[p] = "n/a"
                continue
            times, answers, c = results[p]
            normed = [normalise(attr, c, r) for r in answers]
            bad = next((i for i in range(min(len(ref), len(normed))) if normed[i] != ref[i]), None)
            if bad is not None:
                peers[p] = "mismatch"
                bench.mismatches.append(
                    f"interleaved {kind} @ {fmt_n(n)}: {p} turn {bad}: {short(normed[bad])} vs {short(ref[bad])}"
                )
            else:
                peers[p] = Stat(statistics.median(times), pct(times, 90), len(times))
        items = statistics.median(len(x) if isinstance(x, list) else 1 for x in ref) if ref else 0
        bench.add_row(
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
