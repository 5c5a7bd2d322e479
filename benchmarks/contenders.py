"""The contenders: orvelin and the tools a Python agent developer would pick instead.

Every contender offers the subset of these calls that it can express (a missing one is
reported as n/a, never emulated badly); arguments are the agent's own values (aware
datetimes, id strings, None), so conversions a peer needs are part of its measured cost:

    add(event) / load(events) / branch_ops(ops)
    get(id, as_of, branch)        window(start, end, as_of)
    ancestors(id)  descendants(id)  effects(id)  has_cycle()
    find_related(id, relation)    explain(id)   explain_with(target, mutation)
    tool(name, args)              save(path) / load_snapshot(path)

key_*() turn each contender's answers into one canonical form so they can be checked
against orvelin's before any time counts.
"""

from __future__ import annotations

import csv
import json
import os
import sqlite3
from datetime import UTC, datetime, timedelta

from . import pystore
from .workload import BRANCH, CONF, DATA, ID, LINKS, REC, SEC, T0, TYPE, VF, VT

UTC = UTC
EPOCH = datetime(1970, 1, 1, tzinfo=UTC)
ONE_US = timedelta(microseconds=1)
# Every synthetic recording time lies below this; promotion copies (wall clock) above it.
SYNTHETIC_LIMIT = T0 + 10_000_000 * SEC
RELATION_NAMES = [
    "precedes",
    "meets",
    "overlaps",
    "finished_by",
    "contains",
    "starts",
    "equals",
    "started_by",
    "during",
    "finishes",
    "overlapped_by",
    "met_by",
    "preceded_by",
]


def us(dt: datetime) -> int:
    return (dt - EPOCH) // ONE_US


def rec_key(r: int):
    return r if r <= SYNTHETIC_LIMIT else "promoted"


def key_from_tuple(r):
    return (r[ID], r[BRANCH], us(r[VF]), us(r[VT]), rec_key(us(r[REC])))


# ------------------------------------------------------------------------------------------
class Orvelin:
    name = "orvelin"

    def __init__(self, mod):
        self.m = mod
        self.core = mod.TemporalCore()
        self.engine = mod.TemporalEngine(self.core)
        self.adapter = mod.LLMToolAdapter(self.core, self.engine)
        self._bind()

    def _bind(self):
        core, TE, TW = self.core, self.m.TemporalEvent, self.m.TimeWindow
        add_event, add_projection = core.add_event, core.add_projection

        def add(e):
            ev = TE()
            ev.id = e[0]
            ev.valid_from = e[1]
            ev.valid_to = e[2]
            ev.recorded_at = e[3]
            ev.type = e[4]
            ev.data = e[5]
            ev.causal_links = e[6]
            ev.branch_id = e[7]
            ev.confidence = e[8]
            if e[7] == "main":
                add_event(ev)
            else:
                add_projection(ev)

        self.add = add
        self.get = core.get
        qr = core.query_range
        self.window = lambda start, end, as_of=None: qr(TW(start, end), as_of)
        self.ancestors = core.get_ancestors
        self.descendants = core.get_descendants
        self.effects = core.get_effects
        self.has_cycle = core.has_cycle
        relations = [self.m.AllenRelation(v) for v in range(13)]
        fr = core.find_related
        self.find_related = lambda eid, rel: fr(eid, relations[rel])
        self.explain = self.engine.explain
        ew = self.engine.explain_with
        # the mutation arrives as the agent holds it; building the event is part of the call
        self.explain_with = lambda target, m: ew(target, self.mutation(m))
        self.tool = self.adapter.handle_tool_call

    def load(self, events):
        add = self.add
        for e in events:
            add(e)

    def branch_ops(self, ops):
        for op, b in ops:
            getattr(self.core, op + "_branch")(b)

    def relation(self, v):
        return self.m.AllenRelation(v)

    def mutation(self, e):
        ev = self.m.TemporalEvent()
        ev.id, ev.valid_from, ev.valid_to, ev.recorded_at = e[0], e[1], e[2], e[3]
        ev.type, ev.data, ev.causal_links, ev.branch_id, ev.confidence = e[4], e[5], e[6], e[7], e[8]
        return ev

    def save(self, path):
        self.m.TemporalPersistence(self.core).save(path)

    def load_snapshot(self, path):
        core = self.m.TemporalCore()
        self.m.TemporalPersistence(core).load(path)
        return core

    # answers in canonical form
    @staticmethod
    def key_event(e):
        return None if e is None else (e.id, e.branch_id, us(e.valid_from), us(e.valid_to), rec_key(us(e.recorded_at)))

    @staticmethod
    def key_events(lst):
        return sorted(map(Orvelin.key_event, lst))

    @staticmethod
    def key_explain(x):
        return [Orvelin.key_event(e) for e in x.causes]


# ------------------------------------------------------------------------------------------
class PurePython:
    name = "pure-Python"

    def __init__(self):
        self.s = pystore.PyStore()
        self.dispatcher = pystore.PyDispatcher(self.s)
        self._bind()

    def _bind(self):
        s = self.s
        self.add = s.add_event
        self.get = s.get
        self.window = s.query_range
        self.ancestors = s.ancestors
        self.descendants = s.descendants
        self.effects = s.effects_of
        self.has_cycle = s.has_cycle
        self.find_related = s.find_related
        self.explain = s.explain
        self.explain_with = s.explain_with
        self.tool = self.dispatcher.handle_tool_call

    def load(self, events):
        add = self.s.add_event
        for e in events:
            add(e)

    def branch_ops(self, ops):
        for op, b in ops:
            getattr(self.s, op)(b)
        self.s._fresh()

    def relation(self, v):
        return v

    def mutation(self, e):
        return e

    def save(self, path):
        self.s.save(path)

    def load_snapshot(self, path):
        return pystore.PyStore.load(path)

    @staticmethod
    def key_event(r):
        return None if r is None else key_from_tuple(r)

    @staticmethod
    def key_events(lst):
        return sorted(map(key_from_tuple, lst))

    @staticmethod
    def key_explain(x):
        return [key_from_tuple(r) for r in x[0]]


# ------------------------------------------------------------------------------------------
SQL_SCHEMA = """
CREATE TABLE events(
  pos    INTEGER PRIMARY KEY,  -- append order
  id     TEXT NOT NULL,
  vf     INTEGER NOT NULL,     -- valid_from, microseconds since the epoch
  vt     INTEGER NOT NULL,     -- valid_to
  rec    INTEGER NOT NULL,     -- recorded_at
  type   TEXT, data TEXT, links TEXT,  -- data and links as JSON text
  branch TEXT NOT NULL,
  conf   REAL);
CREATE TABLE links(pos INTEGER NOT NULL, effect TEXT NOT NULL, cause TEXT NOT NULL);
CREATE TABLE refuted(branch TEXT PRIMARY KEY);
"""
SQL_INDEXES = """
CREATE INDEX ev_id_rec    ON events(id, rec);
CREATE INDEX ev_vf_vt     ON events(vf, vt);
CREATE INDEX links_effect ON links(effect, cause);
CREATE INDEX links_cause  ON links(cause, effect);
"""
COLS = "pos, id, vf, vt, rec, type, data, links, branch, conf"
NOT_REFUTED = "branch NOT IN (SELECT branch FROM refuted)"
SQL = {
    "get": f"SELECT {COLS} FROM events WHERE id = ? AND {NOT_REFUTED} ORDER BY rec DESC, pos LIMIT 1",
    "get_as_of": f"SELECT {COLS} FROM events WHERE id = ? AND rec <= ? AND {NOT_REFUTED} "
    "ORDER BY rec DESC, pos LIMIT 1",
    "get_branch": f"SELECT {COLS} FROM events WHERE id = ? AND branch = ? ORDER BY rec DESC, pos LIMIT 1",
    "get_as_of_branch": f"SELECT {COLS} FROM events WHERE id = ? AND rec <= ? AND branch = ? "
    "ORDER BY rec DESC, pos LIMIT 1",
    "window": f"SELECT {COLS} FROM events WHERE vf <= ? AND vt >= ? AND {NOT_REFUTED} ORDER BY vf",
    "window_as_of": f"SELECT {COLS} FROM events WHERE vf <= ? AND vt >= ? AND rec <= ? AND {NOT_REFUTED} ORDER BY vf",
    "ancestors": f"""
WITH RECURSIVE anc(id) AS (
  SELECT :id
  UNION
  SELECT l.cause FROM links AS l JOIN anc ON l.effect = anc.id
  WHERE EXISTS (SELECT 1 FROM events AS e WHERE e.id = l.cause AND e.{NOT_REFUTED}))
SELECT id FROM anc WHERE id <> :id""",
    "descendants": f"""
WITH RECURSIVE des(id) AS (
  SELECT :id
  UNION
  SELECT l.effect FROM links AS l JOIN des ON l.cause = des.id
  WHERE EXISTS (SELECT 1 FROM events AS e WHERE e.id = l.effect AND e.{NOT_REFUTED}))
SELECT id FROM des WHERE id <> :id""",
    "effects": f"""
SELECT DISTINCT l.effect FROM links AS l
WHERE l.cause = :id AND EXISTS (SELECT 1 FROM events AS e WHERE e.id = l.effect AND e.{NOT_REFUTED})""",
    "source": "SELECT vf, vt FROM events WHERE id = ? ORDER BY rec DESC, pos LIMIT 1",
    # find_related per relation, for intervals of positive length (a = source, row = b)
    "related": {
        0: f"SELECT id FROM events WHERE vf > :at AND id <> :id AND {NOT_REFUTED}",
        1: f"SELECT id FROM events WHERE vf = :at AND id <> :id AND {NOT_REFUTED}",
        2: f"SELECT id FROM events WHERE vf > :af AND vf < :at AND vt > :at AND id <> :id AND {NOT_REFUTED}",
        8: f"SELECT id FROM events WHERE vf < :af AND vt > :at AND id <> :id AND {NOT_REFUTED}",
    },
    "explain": f"""
WITH RECURSIVE anc(id) AS (
  SELECT :id
  UNION
  SELECT l.cause FROM links AS l JOIN anc ON l.effect = anc.id
  WHERE EXISTS (SELECT 1 FROM events AS e WHERE e.id = l.cause AND e.{NOT_REFUTED})),
latest AS (
  SELECT e.*, row_number() OVER (PARTITION BY e.id ORDER BY e.rec DESC, e.pos) AS rn
  FROM events AS e JOIN anc ON e.id = anc.id
  WHERE anc.id <> :id AND e.{NOT_REFUTED})
SELECT {COLS} FROM latest
WHERE rn = 1 AND vt <= coalesce(
  (SELECT vf FROM events WHERE id = :id AND {NOT_REFUTED} ORDER BY rec DESC, pos LIMIT 1),
  9223372036854775807)
ORDER BY vf""",
}


def _sql_rows(events, first_pos):
    dumps = json.dumps
    p = first_pos
    for e in events:
        yield (
            p,
            e[ID],
            (e[VF] - EPOCH) // ONE_US,
            (e[VT] - EPOCH) // ONE_US,
            (e[REC] - EPOCH) // ONE_US,
            e[TYPE],
            dumps(e[DATA]),
            dumps(e[LINKS]),
            e[BRANCH],
            e[CONF],
        )
        p += 1


def _link_rows(events, first_pos):
    p = first_pos
    for e in events:
        eid = e[ID]
        for link in dict.fromkeys(e[LINKS]):
            yield (p, eid, link)
        p += 1


class SQLite:
    name = "SQLite"

    def __init__(self, path=":memory:"):
        self.con = sqlite3.connect(path, isolation_level=None, cached_statements=256)
        self.con.executescript(SQL_SCHEMA)
        self.next_pos = 1
        self._bind()

    def _bind_rows(self, ex):
        """get, window and add over `ex` (the connection's execute, or a wrapper of it)."""
        q, dumps = SQL, json.dumps

        def get(eid, as_of=None, branch=None):
            if branch is None:
                if as_of is None:
                    return ex(q["get"], (eid,)).fetchone()
                return ex(q["get_as_of"], (eid, (as_of - EPOCH) // ONE_US)).fetchone()
            if as_of is None:
                return ex(q["get_branch"], (eid, branch)).fetchone()
            return ex(q["get_as_of_branch"], (eid, (as_of - EPOCH) // ONE_US, branch)).fetchone()

        def window(start, end, as_of=None):
            if as_of is None:
                return ex(q["window"], ((end - EPOCH) // ONE_US, (start - EPOCH) // ONE_US)).fetchall()
            return ex(
                q["window_as_of"], ((end - EPOCH) // ONE_US, (start - EPOCH) // ONE_US, (as_of - EPOCH) // ONE_US)
            ).fetchall()

        def add(e):
            pos = self.next_pos
            self.next_pos += 1
            eid = e[ID]
            ex("BEGIN")
            ex(
                "INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?,?)",
                (
                    pos,
                    eid,
                    (e[VF] - EPOCH) // ONE_US,
                    (e[VT] - EPOCH) // ONE_US,
                    (e[REC] - EPOCH) // ONE_US,
                    e[TYPE],
                    dumps(e[DATA]),
                    dumps(e[LINKS]),
                    e[BRANCH],
                    e[CONF],
                ),
            )
            for link in dict.fromkeys(e[LINKS]):
                ex("INSERT INTO links VALUES (?,?,?)", (pos, eid, link))
            ex("COMMIT")

        self.get = get
        self.window = window
        self.add = add

    def _bind(self):
        con, q = self.con, SQL
        ex = con.execute
        self._bind_rows(ex)

        related = q["related"]

        def find_related(eid, rel):
            src = ex(q["source"], (eid,)).fetchone()
            if src is None:
                return []
            return ex(related[rel], {"af": src[0], "at": src[1], "id": eid}).fetchall()

        def explain_with(target, mutation):
            ex("SAVEPOINT hyp")
            try:
                add_rows([mutation])
                return ex(q["explain"], {"id": target}).fetchall()
            finally:
                ex("ROLLBACK TO hyp")
                ex("RELEASE hyp")
                self.next_pos -= 1

        def add_rows(events):
            p = self.next_pos
            con.executemany("INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?,?)", _sql_rows(events, p))
            con.executemany("INSERT INTO links VALUES (?,?,?)", _link_rows(events, p))
            self.next_pos = p + len(events)

        self._add_rows = add_rows
        self.ancestors = lambda eid: ex(q["ancestors"], {"id": eid}).fetchall()
        self.descendants = lambda eid: ex(q["descendants"], {"id": eid}).fetchall()
        self.effects = lambda eid: ex(q["effects"], {"id": eid}).fetchall()
        self.find_related = find_related
        self.explain = lambda eid: ex(q["explain"], {"id": eid}).fetchall()
        self.explain_with = explain_with

    def load(self, events):
        with self.con:
            self.con.execute("BEGIN")
            self._add_rows(events)

    def build_indexes(self):
        self.con.executescript(SQL_INDEXES)
        self.con.execute("ANALYZE")

    def branch_ops(self, ops):
        ex = self.con.execute
        for op, b in ops:
            if b == "main":
                continue
            if op == "refute":
                ex("INSERT OR IGNORE INTO refuted VALUES (?)", (b,))
            elif op == "prune":
                ex("BEGIN")
                ex("DELETE FROM links WHERE pos IN (SELECT pos FROM events WHERE branch = ?)", (b,))
                ex("DELETE FROM events WHERE branch = ?", (b,))
                ex("DELETE FROM refuted WHERE branch = ?", (b,))
                ex("COMMIT")
            elif op == "promote":
                t = max(us(datetime.now(UTC)), ex("SELECT max(rec) FROM events").fetchone()[0] + 1)
                rows = ex(
                    "SELECT id, vf, vt, type, data, links, pos FROM events WHERE branch = ? ORDER BY rec DESC, pos",
                    (b,),
                ).fetchall()
                ex("BEGIN")
                for eid, vf, vt, type_, data, links, _old in rows:
                    pos = self.next_pos
                    self.next_pos += 1
                    ex(
                        "INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?,?)",
                        (pos, eid, vf, vt, t, type_, data, links, "main", 1.0),
                    )
                    for link in dict.fromkeys(json.loads(links)):
                        ex("INSERT INTO links VALUES (?,?,?)", (pos, eid, link))
                ex("DELETE FROM refuted WHERE branch = ?", (b,))
                ex("COMMIT")

    def relation(self, v):
        return v

    def mutation(self, e):
        return e

    def bytes_in_pages(self):
        pc = self.con.execute("PRAGMA page_count").fetchone()[0]
        ps = self.con.execute("PRAGMA page_size").fetchone()[0]
        return pc * ps

    def save(self, path):
        if os.path.exists(path):
            os.remove(path)
        dst = sqlite3.connect(path)
        self.con.backup(dst)
        dst.close()

    def load_snapshot(self, path):
        src = sqlite3.connect(path)
        mem = sqlite3.connect(":memory:")
        src.backup(mem)
        src.close()
        return mem

    @staticmethod
    def key_event(r):
        return None if r is None else (r[1], r[8], r[2], r[3], rec_key(r[4]))

    @staticmethod
    def key_events(rows):
        return sorted((r[1], r[8], r[2], r[3], rec_key(r[4])) for r in rows)

    @staticmethod
    def key_explain(rows):
        return [(r[1], r[8], r[2], r[3], rec_key(r[4])) for r in rows]


# ------------------------------------------------------------------------------------------
class DuckDB(SQLite):
    """The same schema and SQL in DuckDB; bulk load through a CSV file in /dev/shm."""

    name = "DuckDB"

    def __init__(self):
        import duckdb

        self.con = duckdb.connect(":memory:")
        for stmt in SQL_SCHEMA.split(";"):
            if stmt.strip():
                self.con.execute(
                    stmt.replace("pos    INTEGER PRIMARY KEY", "pos    BIGINT")
                    .replace("INTEGER", "BIGINT")
                    .replace("REAL", "DOUBLE")
                )
        self.next_pos = 1
        self._bind()

    def _bind(self):
        con, q = self.con, SQL

        def ex(sql, params=()):
            return con.execute(sql.replace(":id", "$id"), params)

        self._bind_rows(ex)
        self.ancestors = lambda eid: ex(q["ancestors"], {"id": eid}).fetchall()
        self.descendants = lambda eid: ex(q["descendants"], {"id": eid}).fetchall()

    def load(self, events):
        if not events:
            return
        d = "/dev/shm" if os.path.isdir("/dev/shm") else "/tmp"
        p = self.next_pos
        opts = "(FORMAT csv, HEADER false, DELIMITER ',', QUOTE '\"', ESCAPE '\"')"
        for table, rows in (("events", _sql_rows(events, p)), ("links", _link_rows(events, p))):
            path = os.path.join(d, f"orvelin-bench-{table}-{os.getpid()}.csv")
            with open(path, "w", newline="") as f:
                w = csv.writer(f)
                w.writerows(rows)
            try:
                if os.path.getsize(path):
                    self.con.execute(f"COPY {table} FROM '{path}' {opts}")
            finally:
                os.remove(path)
        self.next_pos = p + len(events)

    def build_indexes(self):
        self.con.execute("CREATE INDEX ev_id ON events(id)")

    def branch_ops(self, ops):
        ex = self.con.execute
        for op, b in ops:
            if op == "refute":
                ex("INSERT INTO refuted SELECT ? WHERE NOT EXISTS (SELECT 1 FROM refuted WHERE branch = ?)", (b, b))
            elif op == "prune":
                ex("DELETE FROM links WHERE pos IN (SELECT pos FROM events WHERE branch = ?)", (b,))
                ex("DELETE FROM events WHERE branch = ?", (b,))
                ex("DELETE FROM refuted WHERE branch = ?", (b,))
            elif op == "promote":
                t = max(us(datetime.now(UTC)), ex("SELECT max(rec) FROM events").fetchone()[0] + 1)
                rows = ex(
                    "SELECT id, vf, vt, type, data, links FROM events WHERE branch = ? ORDER BY rec DESC, pos", (b,)
                ).fetchall()
                for eid, vf, vt, type_, data, links in rows:
                    pos = self.next_pos
                    self.next_pos += 1
                    ex(
                        "INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?,?)",
                        (pos, eid, vf, vt, t, type_, data, links, "main", 1.0),
                    )
                    for link in dict.fromkeys(json.loads(links)):
                        ex("INSERT INTO links VALUES (?,?,?)", (pos, eid, link))
                ex("DELETE FROM refuted WHERE branch = ?", (b,))


# ------------------------------------------------------------------------------------------
class NetworkX:
    """A DiGraph cause -> effect over the events visible by default (dangling links, refuted
    and pruned branches removed), as a user would keep it beside an event list."""

    name = "networkx"

    def __init__(self):
        import networkx as nx

        self.nx = nx
        self.g = nx.DiGraph()
        g = self.g
        self.refuted = set()
        hidden = self.hidden = {}  # id -> links, for events kept out of the graph

        def add(e):
            eid = e[ID]
            if e[BRANCH] in self.refuted and eid not in g:
                hidden[eid] = list(e[LINKS])
                return
            g.add_node(eid)
            for link in e[LINKS]:
                if link in g:  # links point backwards in time: unknown ids stay out
                    g.add_edge(link, eid)

        def ancestors(eid):
            if eid in g:
                return nx.ancestors(g, eid)
            out = set()  # an event on a refuted branch: what its visible causes reach
            for link in hidden.get(eid, ()):
                if link in g and link not in out:
                    out.add(link)
                    out |= nx.ancestors(g, link)
            out.discard(eid)
            return out

        self.add = add
        self.ancestors = ancestors
        self.descendants = lambda eid: nx.descendants(g, eid)
        self.effects = lambda eid: list(g.successors(eid))
        self.has_cycle = lambda: not nx.is_directed_acyclic_graph(g)

        def find_cycle():
            try:
                nx.find_cycle(g)
                return True
            except nx.NetworkXNoCycle:
                return False

        self.find_cycle = find_cycle

    def load(self, events):
        add = self.add
        for e in events:
            add(e)

    def drop_invisible(self, store: pystore.PyStore):
        """After the branch operations: keep only ids with a version visible by default."""
        vis = store._visible
        self.g.remove_nodes_from([x for x in list(self.g) if not vis(x, None, None)])
        self.refuted = set(store.refuted)


class IntervalTree:
    """intervaltree over the records of the pure-Python store: [vf, vt] as [vf, vt + 1 µs)."""

    name = "intervaltree"

    def __init__(self, store: pystore.PyStore):
        from intervaltree import Interval
        from intervaltree import IntervalTree as IT

        recs = self.recs = list(store.recs)  # its own list of the same records
        refuted = self.refuted = set(store.refuted)
        tree = self.tree = IT(Interval(us(r[VF]), us(r[VT]) + 1, p) for p, r in enumerate(recs))

        def window(start, end, as_of=None):
            hits = sorted(tree.overlap((start - EPOCH) // ONE_US, (end - EPOCH) // ONE_US + 1))
            out = [recs[iv.data] for iv in hits]  # in valid_from order, as the others answer
            if as_of is None:
                return [r for r in out if r[BRANCH] not in refuted]
            return [r for r in out if r[BRANCH] not in refuted and r[REC] <= as_of]

        def add(e):
            recs.append(e)
            tree.add(Interval((e[VF] - EPOCH) // ONE_US, (e[VT] - EPOCH) // ONE_US + 1, len(recs) - 1))

        self.window = window
        self.add = add

    key_events = staticmethod(PurePython.key_events)


# ------------------------------------------------------------------------------------------
class RustworkX(NetworkX):
    """rustworkx PyDiGraph cause -> effect over the same visible events as networkx, without
    parallel edges; ids map to node indices through a dict. Its closures answer with sets of
    node indices (turned into ids only for the answer check, untimed)."""

    name = "rustworkx"

    def __init__(self):
        import rustworkx as rx

        self.rx = rx
        g = self.g = rx.PyDiGraph(multigraph=False)
        index = self.index = {}
        self.refuted = set()
        hidden = self.hidden = {}
        add_node, add_edge = g.add_node, g.add_edge

        def add(e):
            eid = e[ID]
            i = index.get(eid)
            if e[BRANCH] in self.refuted and i is None:
                hidden[eid] = list(e[LINKS])
                return
            if i is None:
                i = index[eid] = add_node(eid)
            for link in e[LINKS]:
                j = index.get(link)
                if j is not None:
                    add_edge(j, i, None)

        def ancestors(eid):
            i = index.get(eid)
            if i is not None:
                return rx.ancestors(g, i)
            out = set()
            for link in hidden.get(eid, ()):
                j = index.get(link)
                if j is not None and j not in out:
                    out.add(j)
                    out |= rx.ancestors(g, j)
            return out

        self.add = add
        self.ancestors = ancestors
        self.descendants = lambda eid: rx.descendants(g, index[eid])
        self.effects = lambda eid: g.successor_indices(index[eid])
        self.has_cycle = lambda: not rx.is_directed_acyclic_graph(g)

    def ids_of(self, nodes):
        g = self.g
        return sorted(g[i] for i in nodes)

    def drop_invisible(self, store: pystore.PyStore):
        vis = store._visible
        gone = {i for eid, i in self.index.items() if not vis(eid, None, None)}
        self.g.remove_nodes_from(list(gone))
        kept = {eid: i for eid, i in self.index.items() if i not in gone}
        self.index.clear()
        self.index.update(kept)  # the closures hold this dict
        self.refuted = set(store.refuted)


class _StaticIntervals:
    """A static interval index over the records of the pure-Python store, rebuilt from all
    records on the first window after appends (that rebuild counts in the interleaved rows).
    Hits are post-filtered exactly and returned in (valid_from, position) order."""

    def __init__(self, store: pystore.PyStore):
        import numpy as np

        self.np = np
        self.recs = list(store.recs)
        self.refuted = set(store.refuted)
        self.vf = [us(r[VF]) for r in self.recs]
        self.vt = [us(r[VT]) for r in self.recs]
        self.dirty = True

        def add(e):
            self.recs.append(e)
            self.vf.append(us(e[VF]))
            self.vt.append(us(e[VT]))
            self.dirty = True

        self.add = add

    def window(self, start, end, as_of=None):
        if self.dirty:
            self._build()
            self.dirty = False
        s, e = us(start), us(end)
        vf, vt, recs, refuted = self.vf, self.vt, self.recs, self.refuted
        hits = [p for p in self._candidates(s, e) if vf[p] <= e and vt[p] >= s]
        hits.sort(key=lambda p: (vf[p], p))
        if as_of is None:
            return [recs[p] for p in hits if recs[p][BRANCH] not in refuted]
        return [recs[p] for p in hits if recs[p][BRANCH] not in refuted and recs[p][REC] <= as_of]

    key_events = staticmethod(PurePython.key_events)


class NCLS(_StaticIntervals):
    """ncls (nested containment list, 64-bit) over [vf, vt + 1 µs), half-open as ncls wants."""

    name = "ncls"

    def _build(self):
        import ncls

        np = self.np
        starts = np.fromiter(self.vf, dtype=np.int64, count=len(self.vf))
        ends = np.fromiter(self.vt, dtype=np.int64, count=len(self.vt)) + 1
        self.index = ncls.NCLS(starts, ends, np.arange(len(starts), dtype=np.int64))
        self._one = np.zeros(1, dtype=np.int64)

    def _candidates(self, s, e):
        np = self.np
        _, found = self.index.all_overlaps_both(
            np.array([s], dtype=np.int64), np.array([e + 1], dtype=np.int64), self._one
        )
        return found.tolist()


class SuperIntervals(_StaticIntervals):
    """superintervals IntervalMap over 32-bit positions: times rebased to whole seconds since
    the earliest start (ends rounded up), then hits filtered on the exact microseconds."""

    name = "superintervals"

    def _build(self):
        from superintervals import IntervalMap

        np = self.np
        vf = np.fromiter(self.vf, dtype=np.int64, count=len(self.vf))
        vt = np.fromiter(self.vt, dtype=np.int64, count=len(self.vt))
        self.base = int(vf.min()) if len(vf) else 0
        lim = np.iinfo(np.int32)
        starts = np.clip((vf - self.base) // SEC, lim.min, lim.max).astype(np.int32)
        ends = np.clip(-((self.base - vt) // SEC), lim.min, lim.max).astype(np.int32)
        # Values carry the record positions: the map's own indices follow its sorted order.
        self.index = IntervalMap.from_arrays(starts, ends, range(len(starts)))

    def _candidates(self, s, e):
        lo = max(min((s - self.base) // SEC, 2**31 - 1), -(2**31))
        hi = max(min(-((self.base - e) // SEC), 2**31 - 1), -(2**31))
        return self.index.search_values(lo, hi)
