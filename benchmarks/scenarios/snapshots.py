"""Snapshots: save and load on tmpfs and on disk, and a snapshot saved per changing tool
call the way the MCP server does it."""

from __future__ import annotations

import gc
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
from datetime import timedelta

from .. import ROOT
from .. import contenders as C
from .. import workload as W
from ..harness import PEERS, Stat, fmt_n, fmt_t, pc
from ..workload import ID, REC
from .loading import Loaded


def save_and_load(bench, s: Loaded):
    n, q, cs = s.n, s.q, s.cs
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
            while len(ts) < reps and sum(ts) < bench.budget * 2:
                gc.disable()
                t0 = pc()
                c.save(paths[name])
                ts.append(pc() - t0)
                gc.enable()
            save[name] = ts
            size[name] = os.path.getsize(paths[name])
            ts = []
            while len(ts) < (reps if place == "tmpfs" else 1) and sum(ts) < bench.budget * 2:
                gc.disable()
                t0 = pc()
                loaded = c.load_snapshot(paths[name])
                ts.append(pc() - t0)
                if name == "orvelin" and place == "tmpfs" and len(ts) == 1:
                    first_ancestors(bench, n, q, loaded)
                gc.enable()
                check_loaded(bench, name, loaded, c, q, n)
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
            peers = {p: (Stat(statistics.median(d_[p]), max(d_[p]), len(d_[p])) if p in d_ else "n/a") for p in PEERS}
            bench.add_row(
                f"snapshot {what} ({place})",
                n,
                Stat(statistics.median(o), max(o), len(o)),
                peers,
                group="snapshot",
                note=f"orvelin {mb:.1f} MB at {mb / statistics.median(o):.0f} MB/s; "
                f"pickle {size['pure-Python'] / 1e6:.1f} MB; SQLite {size['SQLite'] / 1e6:.1f} MB",
            )


def first_ancestors(bench, n, q, loaded):
    """The first causal query on a store just loaded from a snapshot, and the same again."""
    t0 = pc()
    loaded.get_ancestors(q.anc_starts[0])
    t_first = pc() - t0
    t0 = pc()
    loaded.get_ancestors(q.anc_starts[0])
    bench.add_row(
        "first ancestors after loading a snapshot",
        n,
        Stat(t_first, t_first, 1),
        {},
        group="rebuild",
        note=f"orvelin: same query again {fmt_t(pc() - t0)}",
    )


def check_loaded(bench, name, loaded, c, q, n):
    if name == "orvelin":
        for i in q.get_ids[:50]:
            a, b = loaded.get(i), c.core.get(i)
            if C.Orvelin.key_event(a) != C.Orvelin.key_event(b):
                bench.mismatches.append(f"snapshot @ {fmt_n(n)}: orvelin reloaded {i} differs")
                return
    elif name == "pure-Python":
        if len(loaded.recs) != len(c.s.recs):
            bench.mismatches.append(f"snapshot @ {fmt_n(n)}: pickle reload differs")
    elif name == "SQLite":
        a = loaded.execute("SELECT count(*) FROM events").fetchone()[0]
        b = c.con.execute("SELECT count(*) FROM events").fetchone()[0]
        if a != b:
            bench.mismatches.append(f"snapshot @ {fmt_n(n)}: SQLite reload differs")


# ---- a snapshot save per changing tool call -----------------------------------------------
def iso(dt):
    return dt.isoformat(timespec="milliseconds")[:-6] + "Z"


def server_memory(orv, path):
    """The MCP server's memory over a copy of orvelin's store, or None without the server."""
    try:
        from orvelin_agent.mcp.memory import SnapshotMemory
    except ImportError:
        pkg = os.path.join(ROOT, "python")
        if not os.path.isdir(os.path.join(pkg, "orvelin_agent")):
            return None
        sys.path.append(pkg)
        try:
            from orvelin_agent.mcp.memory import SnapshotMemory
        except ImportError:  # its dependencies (mcp) are not installed
            return None
    orv.save(path)
    return SnapshotMemory(path)


def changing_events(w, reps):
    """New events after the workload's last one, each linking it."""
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
    return evs


def orvelin_per_call(bench, orv, evs, path):
    """orvelin: the server's add_event + atomic save; seconds per call and how it was run."""
    memory = server_memory(orv, path)
    how = "the MCP server's memory (add_event tool + atomic save)"
    if memory is None:  # the server package is not importable here: the same two steps
        pers = bench.mod.TemporalPersistence(orv.core)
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
    return ts, how


def sqlite_per_call(sq, evs, dbp):
    """SQLite on disk: WAL, synchronous=FULL, one transaction per call."""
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
    return ts_sq


def pickle_per_call(bench, py, evs, pp):
    """Pure Python: pickle to a temporary file, fsync, rename."""
    ts_py = []
    for e in evs:
        if sum(ts_py) > bench.budget * 4:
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
    return ts_py


def save_per_call(bench, s: Loaded):
    n, cs = s.n, s.cs
    orv, py, sq = cs["orvelin"], cs["pure-Python"], cs["SQLite"]
    d = tempfile.mkdtemp(prefix="orvelin-bench-", dir=tempfile.gettempdir())
    evs = changing_events(s.w, 8 if n < 1_000_000 else 4)
    try:
        path = os.path.join(d, "memory.orv")
        ts, how = orvelin_per_call(bench, orv, evs, path)
        mb = os.path.getsize(path) / 1e6
        ts_sq = sqlite_per_call(sq, evs, os.path.join(d, "memory.sqlite"))
        ts_py = pickle_per_call(bench, py, evs, os.path.join(d, "memory.pickle"))
    finally:
        shutil.rmtree(d, ignore_errors=True)

    def stat(xs):
        return Stat(statistics.median(xs), max(xs), len(xs))

    bench.add_row(
        "changing tool call + snapshot save (server)",
        n,
        stat(ts),
        {
            "pure-Python": stat(ts_py),
            "SQLite": stat(ts_sq),
            "networkx": "n/a",
            "intervaltree": "n/a",
            "DuckDB": "n/a",
        },
        group="snapshot",
        note=f"disk; orvelin: {how}, {mb:.1f} MB snapshot; "
        "SQLite: file, WAL, synchronous=FULL, one commit; pure-Python: pickle + fsync + rename",
    )
