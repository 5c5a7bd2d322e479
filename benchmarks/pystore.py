"""A careful pure-Python store with the same semantics as orvelin's.

What a Python developer would write by hand: the records in a list, a dict of version lists
(newest first), a time index kept sorted on every append (parallel lists, bisect.insort;
appends land near the end, so the insertion is cheap), one such index per branch, and the
causal graph as two dicts of lists maintained on append. Times are the caller's aware
datetimes, kept as they are. Reads return the stored tuples (immutable) without copying.
A prune compacts the records lazily, on the next read or write; a hypothetical explanation
appends the mutation, explains and undoes the append instead of copying the store.
"""

from __future__ import annotations

import pickle
from bisect import bisect_left, bisect_right
from datetime import UTC, datetime, timedelta
from itertools import compress

from .workload import BRANCH, CONF, DATA, ID, LINKS, REC, TYPE, VF, VT

UTC = UTC
EPOCH = datetime(1970, 1, 1, tzinfo=UTC)
ONE_US = timedelta(microseconds=1)
MAIN = "main"

# Allen relations by their values (0 precedes ... 12 preceded_by), as orvelin numbers them.
(
    PRECEDES,
    MEETS,
    OVERLAPS,
    FINISHED_BY,
    CONTAINS,
    STARTS,
    EQUALS,
    STARTED_BY,
    DURING,
    FINISHES,
    OVERLAPPED_BY,
    MET_BY,
    PRECEDED_BY,
) = range(13)


def classify(af, at, bf, bt) -> int:
    if at < bf:
        return PRECEDES
    if at == bf and not (af == at == bt):
        return MEETS
    if bt < af:
        return PRECEDED_BY
    if bt == af and af != at:
        return MET_BY
    if af == bf:
        return EQUALS if at == bt else (STARTS if at < bt else STARTED_BY)
    if at == bt:
        return FINISHED_BY if af < bf else FINISHES
    if af < bf and at > bt:
        return CONTAINS
    if af > bf and at < bt:
        return DURING
    if af < bf and at < bt:
        return OVERLAPS
    return OVERLAPPED_BY


class _TimeIndex:
    __slots__ = ("vf", "pos", "vt")

    def __init__(self):
        self.vf, self.pos, self.vt = [], [], []

    def insert(self, vf, p, vt) -> int:
        i = bisect_right(self.vf, vf)
        self.vf.insert(i, vf)
        self.pos.insert(i, p)
        self.vt.insert(i, vt)
        return i

    def remove_at(self, i):
        del self.vf[i], self.pos[i], self.vt[i]


class PyStore:
    def __init__(self):
        self.recs: list[tuple] = []
        self.versions: dict[str, list[int]] = {}
        self.tindex = _TimeIndex()
        self.bindex: dict[str, _TimeIndex] = {}
        self.causes: dict[str, list[str]] = {}
        self.effects: dict[str, list[str]] = {}
        self.refuted: set[str] = set()
        self.last_tx: datetime | None = None
        self._pending_prune: set[str] = set()

    # ---- appending ---------------------------------------------------------------------
    def add(self, eid, vf, vt, rec, type_, data, links, branch=MAIN, conf=1.0, _undo=None):
        if self._pending_prune:
            self._compact()
        recs = self.recs
        p = len(recs)
        links = tuple(links)
        recs.append((eid, vf, vt, rec, type_, dict(data), links, branch, conf))
        if self.last_tx is None or rec > self.last_tx:
            self.last_tx = rec
        vs = self.versions.get(eid)
        if vs is None:
            self.versions[eid] = [p]
            vi = 0
        elif rec > recs[vs[0]][REC]:
            vs.insert(0, p)
            vi = 0
        else:  # first listed version recorded strictly earlier
            vi = 0
            while vi < len(vs) and recs[vs[vi]][REC] >= rec:
                vi += 1
            vs.insert(vi, p)
        ti = self.tindex.insert(vf, p, vt)
        bidx = self.bindex.get(branch)
        new_branch = bidx is None
        if new_branch:
            bidx = self.bindex[branch] = _TimeIndex()
        bi = bidx.insert(vf, p, vt)
        causes = self.causes.get(eid)
        new_id = causes is None
        if new_id:
            causes = self.causes[eid] = []
        n_causes = len(causes)
        effects = self.effects
        for link in links:
            if link not in causes:
                causes.append(link)
                lst = effects.get(link)
                if lst is None:
                    effects[link] = [eid]
                else:
                    lst.append(eid)
        if _undo is not None:
            _undo.append((vi, ti, bi, new_branch, new_id, n_causes))

    def add_event(self, e, _undo=None):
        self.add(e[ID], e[VF], e[VT], e[REC], e[TYPE], e[DATA], e[LINKS], e[BRANCH], e[CONF], _undo)

    def _undo_last(self, undo):
        vi, ti, bi, new_branch, new_id, n_causes = undo
        r = self.recs.pop()
        eid = r[ID]
        vs = self.versions[eid]
        del vs[vi]
        if not vs:
            del self.versions[eid]
        self.tindex.remove_at(ti)
        if new_branch:
            del self.bindex[r[BRANCH]]
        else:
            self.bindex[r[BRANCH]].remove_at(bi)
        causes = self.causes[eid]
        for link in causes[n_causes:]:
            lst = self.effects[link]
            lst.pop()
            if not lst:
                del self.effects[link]
        if new_id:
            del self.causes[eid]
        else:
            del causes[n_causes:]

    # ---- branch lifecycle ---------------------------------------------------------------
    def refute(self, branch):
        if branch != MAIN:
            self.refuted.add(branch)

    def promote(self, branch):
        if self._pending_prune:
            self._compact()
        if branch == MAIN or branch not in self.bindex:
            return
        t = datetime.now(UTC)
        if self.last_tx is not None and t <= self.last_tx:
            t = self.last_tx + ONE_US
        for r in self.recs:
            if r[REC] >= t:
                t = r[REC] + ONE_US
        self.last_tx = t
        mine = [r for r in self.recs if r[BRANCH] == branch]
        mine.sort(key=lambda r: r[REC], reverse=True)  # stable: ties stay in append order
        for r in mine:
            self.add(r[ID], r[VF], r[VT], t, r[TYPE], r[DATA], r[LINKS], MAIN, 1.0)
        self.refuted.discard(branch)

    def prune(self, branch):
        if branch == MAIN or branch not in self.bindex:
            return
        self._pending_prune.add(branch)
        self.refuted.discard(branch)

    def _compact(self):
        gone = self._pending_prune
        keep = [r for r in self.recs if r[BRANCH] not in gone]
        self._pending_prune = set()
        last_tx, refuted = self.last_tx, self.refuted
        self.__init__()
        self.refuted = refuted
        recs = self.recs = keep
        versions = self.versions
        for p, r in enumerate(keep):
            versions.setdefault(r[ID], []).append(p)
        for vs in versions.values():
            if len(vs) > 1:
                vs.sort(key=lambda p: recs[p][REC], reverse=True)
        order = sorted(range(len(keep)), key=lambda p: keep[p][VF])
        t = self.tindex
        t.pos = order
        t.vf = [keep[p][VF] for p in order]
        t.vt = [keep[p][VT] for p in order]
        for p in order:
            r = keep[p]
            b = self.bindex.get(r[BRANCH])
            if b is None:
                b = self.bindex[r[BRANCH]] = _TimeIndex()
            b.vf.append(r[VF])
            b.pos.append(p)
            b.vt.append(r[VT])
        causes, effects = self.causes, self.effects
        for r in keep:
            eid = r[ID]
            c = causes.get(eid)
            if c is None:
                c = causes[eid] = []
            for link in r[LINKS]:
                if link not in c:
                    c.append(link)
                    effects.setdefault(link, []).append(eid)
        self.last_tx = last_tx

    def _fresh(self):
        if self._pending_prune:
            self._compact()

    # ---- reads --------------------------------------------------------------------------
    def get(self, eid, as_of=None, branch=None):
        if self._pending_prune:
            self._compact()
        vs = self.versions.get(eid)
        if vs is None:
            return None
        recs, refuted = self.recs, self.refuted
        if as_of is None and branch is None:
            for p in vs:
                r = recs[p]
                if r[BRANCH] not in refuted:
                    return r
            return None
        for p in vs:
            r = recs[p]
            if as_of is not None and r[REC] > as_of:
                continue
            if branch is not None:
                if r[BRANCH] != branch:
                    continue
            elif r[BRANCH] in refuted:
                continue
            return r
        return None

    def query_range(self, start, end, as_of=None, branch=None):
        if self._pending_prune:
            self._compact()
        if branch is None:
            idx = self.tindex
        else:
            idx = self.bindex.get(branch)
            if idx is None:
                return []
        hi = bisect_right(idx.vf, end)
        cands = compress(idx.pos[:hi], map(start.__le__, idx.vt[:hi]))
        recs = self.recs
        if branch is None:
            refuted = self.refuted
            if as_of is None:
                return [r for r in map(recs.__getitem__, cands) if r[BRANCH] not in refuted]
            return [r for r in map(recs.__getitem__, cands) if r[BRANCH] not in refuted and r[REC] <= as_of]
        if as_of is None:
            return [recs[p] for p in cands]
        return [r for r in map(recs.__getitem__, cands) if r[REC] <= as_of]

    def all_events(self):
        self._fresh()
        return list(self.recs)

    def _visible(self, eid, as_of, branch):
        vs = self.versions.get(eid)
        if vs is None:
            return False
        recs = self.recs
        if as_of is None and branch is None:
            refuted = self.refuted
            if not refuted:
                return True
            for p in vs:
                if recs[p][BRANCH] not in refuted:
                    return True
            return False
        for p in vs:
            r = recs[p]
            if as_of is not None and r[REC] > as_of:
                continue
            if branch is not None:
                if r[BRANCH] == branch:
                    return True
            elif r[BRANCH] not in self.refuted:
                return True
        return False

    def _start_ok(self, eid, as_of):
        vs = self.versions.get(eid)
        if not vs:  # never stored (or only linked to): no graph entry
            return False
        if as_of is None:
            return True
        return min(self.recs[p][REC] for p in vs) <= as_of

    def _closure(self, graph, eid, as_of, branch):
        self._fresh()
        if not self._start_ok(eid, as_of):
            return []
        visited = {eid}
        queue = [eid]
        out = []
        visible = self._visible
        for x in queue:
            for c in graph.get(x, ()):
                if c in visited or not visible(c, as_of, branch):
                    continue
                visited.add(c)
                out.append(c)
                queue.append(c)
        return out

    def ancestors(self, eid, as_of=None, branch=None):
        return self._closure(self.causes, eid, as_of, branch)

    def descendants(self, eid, as_of=None, branch=None):
        return self._closure(self.effects, eid, as_of, branch)

    def _neighbours(self, graph, eid, as_of, branch):
        self._fresh()
        if not self._start_ok(eid, as_of):
            return []
        visible = self._visible
        return [c for c in graph.get(eid, ()) if visible(c, as_of, branch)]

    def causes_of(self, eid, as_of=None, branch=None):
        return self._neighbours(self.causes, eid, as_of, branch)

    def effects_of(self, eid, as_of=None, branch=None):
        return self._neighbours(self.effects, eid, as_of, branch)

    def has_cycle(self) -> bool:
        self._fresh()
        causes, versions = self.causes, self.versions
        WHITE, GREY, BLACK = 0, 1, 2
        colour = dict.fromkeys(causes, WHITE)
        for root in causes:
            if colour[root] != WHITE:
                continue
            colour[root] = GREY
            stack = [(root, iter(causes[root]))]
            while stack:
                node, it = stack[-1]
                for child in it:
                    c = colour.get(child)
                    if c is None or child not in versions:
                        continue
                    if c == GREY:
                        return True
                    if c == WHITE:
                        colour[child] = GREY
                        stack.append((child, iter(causes[child])))
                        break
                else:
                    colour[node] = BLACK
                    stack.pop()
        return False

    def find_related(self, eid, relation, as_of=None, branch=None):
        self._fresh()
        vs = self.versions.get(eid)
        if not vs:
            return []
        recs = self.recs
        src = None
        for p in vs:
            if as_of is None or recs[p][REC] <= as_of:
                src = recs[p]
                break
        if src is None:
            return []
        idx = self.tindex if branch is None else self.bindex.get(branch)
        if idx is None:
            return []
        sf, st = src[VF], src[VT]
        if relation in (MET_BY, PRECEDED_BY):
            lo, hi, floor = 0, bisect_right(idx.vf, sf), None
        elif relation in (PRECEDES, MEETS):
            lo, hi, floor = bisect_left(idx.vf, st), len(idx.vf), None
        else:
            lo, hi, floor = 0, bisect_right(idx.vf, st), sf
        refuted = self.refuted
        out = []
        pos, vts = idx.pos, idx.vt
        for i in range(lo, hi):
            if floor is not None and vts[i] < floor:
                continue
            r = recs[pos[i]]
            if r[ID] == eid:
                continue
            if as_of is not None and r[REC] > as_of:
                continue
            if branch is None and r[BRANCH] in refuted:
                continue
            if classify(sf, st, r[VF], r[VT]) == relation:
                out.append(r[ID])
        return out

    def explain(self, target, as_of=None, require_completed_before=True, branch=None):
        causes = [self.get(x, as_of, branch) for x in self.ancestors(target, as_of, branch)]
        causes = [c for c in causes if c is not None]
        causes.sort(key=lambda r: r[VF])
        if require_completed_before:
            t = self.get(target, as_of, None)
            if t is not None:
                tvf = t[VF]
                causes = [c for c in causes if c[VT] <= tvf]
        return causes, require_completed_before

    def explain_with(self, target, mutation, as_of=None, require_completed_before=True, branch=None):
        undo = []
        self.add_event(mutation, undo)
        try:
            return self.explain(target, as_of, require_completed_before, branch)
        finally:
            self._undo_last(undo[0])

    # ---- snapshots ----------------------------------------------------------------------
    def save(self, path):
        self._fresh()
        with open(path, "wb") as f:
            pickle.dump(self.__dict__, f, protocol=pickle.HIGHEST_PROTOCOL)

    @classmethod
    def load(cls, path):
        s = cls.__new__(cls)
        with open(path, "rb") as f:
            s.__dict__.update(pickle.load(f))
        return s


# ---- a pure-Python tool dispatcher over the store -------------------------------------------
def _iso(dt: datetime) -> str:
    return dt.isoformat(timespec="milliseconds")[:-6] + "Z"


def _ns(dt: datetime) -> int:
    return (dt - EPOCH) // ONE_US * 1000


def event_to_json(r) -> dict:
    vf, vt, rec = r[VF], r[VT], r[REC]
    return {
        "branch_id": r[BRANCH],
        "causal_links": list(r[LINKS]),
        "confidence": float(r[CONF]),
        "data": dict(r[DATA]),
        "id": r[ID],
        "recorded_at": _iso(rec),
        "recorded_at_ns": _ns(rec),
        "type": r[TYPE],
        "valid_from": _iso(vf),
        "valid_from_ns": _ns(vf),
        "valid_to": _iso(vt),
        "valid_to_ns": _ns(vt),
    }


def _parse_ts(v) -> datetime:
    if isinstance(v, str):
        return datetime.fromisoformat(v)
    if isinstance(v, int) and not isinstance(v, bool):
        q = abs(v) // 1000  # toward zero
        return EPOCH + timedelta(microseconds=q if v >= 0 else -q)
    raise RuntimeError("timestamp must be ISO string or int64 nanoseconds")


class PyDispatcher:
    """handle_tool_call for three tools, over PyStore, with the same envelopes."""

    def __init__(self, store: PyStore):
        self.s = store

    def handle_tool_call(self, name, args):
        try:
            if name == "get_event":
                r = self.s.get(args["id"], _opt_ts(args, "as_of"), args.get("branch"))
                return {"ok": True, "result": None if r is None else event_to_json(r)}
            if name == "query_range":
                rs = self.s.query_range(
                    _parse_ts(args["start"]), _parse_ts(args["end"]), _opt_ts(args, "as_of"), args.get("branch")
                )
                return {"ok": True, "result": [event_to_json(r) for r in rs]}
            if name == "get_ancestors":
                return {"ok": True, "result": self.s.ancestors(args["id"], _opt_ts(args, "as_of"), args.get("branch"))}
            return {"ok": False, "error": "unknown tool: " + name}
        except Exception as e:  # the envelope carries every failure
            return {"ok": False, "error": str(e)}


def _opt_ts(args, key):
    v = args.get(key)
    return None if v is None else _parse_ts(v)
