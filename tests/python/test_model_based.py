"""A rule-based state machine drives orvelin and a small pure-Python model of the same
semantics through random sequences of additions, branch operations (refutations and
promotions at clock readings or at times of their own), clones, snapshot round trips and
queries (as of times before, at and after each lifecycle change), comparing every answer;
each query is also asked through the tool adapter and must agree with the direct call.

The test command runs a bounded number of examples. A long campaign:

    ORVELIN_MODEL_EXAMPLES=20000 pytest tests/python/test_model_based.py

(ORVELIN_MODEL_STEPS sets the steps per example, default 60.)
"""

from __future__ import annotations

import json
import os
import tempfile
from dataclasses import dataclass, field, replace
from datetime import UTC, datetime, timedelta

import orvelin
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

EPOCH = datetime(1970, 1, 1, tzinfo=UTC)
BASE_US = 1_700_000_000 * 1_000_000  # 2023-11-14, so ISO text and nanoseconds both apply
MAIN = "main"
# The time a refutation without one counts from (a snapshot of format 1 keeps none).
EARLIEST = -(2**62)
OPEN, PROMOTED, REFUTED = "open", "promoted", "refuted"

IDS = ["a", "b", "c", "d"]
BRANCHES = [MAIN, "p", "q"]
# Small grids so that equal times, touching intervals and ties happen often. Recording times
# include one off by a microsecond, which only nanoseconds can carry through a tool call.
VALID_GRID = [0, 1, 2, 3, 4]
RECORDED_GRID = [0, 1, 2, 3]
RELATIONS = list(orvelin.AllenRelation.__members__.values())
RELATION_NAMES = {
    "Precedes": "precedes",
    "Meets": "meets",
    "Overlaps": "overlaps",
    "FinishedBy": "finished_by",
    "Contains": "contains",
    "Starts": "starts",
    "Equals": "equals",
    "StartedBy": "started_by",
    "During": "during",
    "Finishes": "finishes",
    "OverlappedBy": "overlapped_by",
    "MetBy": "met_by",
    "PrecededBy": "preceded_by",
}

# Tools that change the store (or its clock): asked once, by either path.
CHANGING_TOOLS = {tool["name"] for tool in orvelin.tool_catalogue() if tool["changes_store"]}

STEPS = int(os.environ.get("ORVELIN_MODEL_STEPS", "60"))
EXAMPLES = int(os.environ.get("ORVELIN_MODEL_EXAMPLES", "60"))
# Steps run in this process, reported at the end of a campaign.
STEP_COUNT = [0]


def us_to_dt(us: int) -> datetime:
    return EPOCH + timedelta(microseconds=us)


def dt_to_us(value: datetime) -> int:
    delta = value - EPOCH
    return (delta.days * 86_400 + delta.seconds) * 1_000_000 + delta.microseconds


def grid_us(seconds: int, extra_us: int = 0) -> int:
    return BASE_US + seconds * 1_000_000 + extra_us


def iso(us: int) -> str:
    """The tool adapter's timestamp text of an instant (milliseconds truncated)."""
    value = us_to_dt(us)
    return value.strftime("%Y-%m-%dT%H:%M:%S.") + f"{value.microsecond // 1000:03d}Z"


# ---- the model ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Rec:
    id: str
    vf: int
    vt: int
    ra: int
    type: str = ""
    data: tuple = ()
    links: tuple = ()
    branch: str = MAIN
    conf: float = 1.0


@dataclass
class Model:
    """The store as a list of versions in append order plus each branch's lifecycle: its
    status changes (time, status), oldest first."""

    records: list = field(default_factory=list)
    lifecycles: dict = field(default_factory=dict)
    known_branches: set = field(default_factory=lambda: {MAIN})
    clock: int | None = None  # latest transaction time handed out or carried by an event

    def copy(self) -> Model:
        lifecycles = {name: list(changes) for name, changes in self.lifecycles.items()}
        return Model(list(self.records), lifecycles, set(self.known_branches), self.clock)

    def tick(self, t: int) -> None:
        self.clock = t if self.clock is None else max(self.clock, t)

    def add(self, rec: Rec) -> None:
        self.records.append(rec)
        self.known_branches.add(rec.branch)
        self.tick(rec.ra)
        # A version appended to a promoted branch opens it again.
        if rec.branch != MAIN and self.status(rec.branch) == PROMOTED:
            self.change(rec.branch, rec.ra, OPEN)

    # -- lifecycles --
    def status(self, branch, as_of=None) -> str:
        current = OPEN
        for t, status in self.lifecycles.get(branch, []):
            if as_of is None or t <= as_of:
                current = status
        return current

    def change(self, branch, t, status) -> None:
        changes = self.lifecycles.setdefault(branch, [])
        changes.append((max(t, changes[-1][0]) if changes else t, status))

    @property
    def refuted(self) -> set:
        return {name for name in self.lifecycles if self.status(name) == REFUTED}

    def change_times(self) -> list:
        return sorted({t for changes in self.lifecycles.values() for t, _ in changes if t != EARLIEST})

    def branches(self) -> list:
        listed: dict = {}
        for r in self.records:
            if r.branch != MAIN:
                entry = listed.setdefault(r.branch, {"versions": 0, "opened_at": r.ra})
                entry["versions"] += 1
                entry["opened_at"] = min(entry["opened_at"], r.ra)
        for name, changes in self.lifecycles.items():
            if changes:
                listed.setdefault(name, {"versions": 0, "opened_at": None})
        result = []
        for name in sorted(listed):
            changes = self.lifecycles.get(name, [])
            status = self.status(name)
            promoted = [t for t, s in changes if s == PROMOTED]
            refuted_at = changes[-1][0] if status == REFUTED and changes[-1][0] != EARLIEST else None
            result.append(
                {
                    "name": name,
                    "status": status,
                    "opened_at": None if listed[name]["opened_at"] is None else us_to_dt(listed[name]["opened_at"]),
                    "promoted_at": us_to_dt(promoted[-1]) if promoted else None,
                    "refuted_at": None if refuted_at is None else us_to_dt(refuted_at),
                    "versions": listed[name]["versions"],
                }
            )
        return result

    # -- visibility (as_of, branch) --
    def passes(self, rec: Rec, as_of, branch) -> bool:
        if as_of is not None and rec.ra > as_of:
            return False
        if branch is not None:
            return rec.branch == branch
        return self.status(rec.branch, as_of) == OPEN

    def versions(self, id: str) -> list:
        """Versions of an id, newest recorded_at first, ties in append order."""
        indexed = [(i, r) for i, r in enumerate(self.records) if r.id == id]
        indexed.sort(key=lambda pair: (-pair[1].ra, pair[0]))
        return [r for _, r in indexed]

    def get(self, id, as_of=None, branch=None):
        for rec in self.versions(id):
            if self.passes(rec, as_of, branch):
                return rec
        return None

    def current_index(self, id, as_of, branch) -> int | None:
        """The position of the version get() returns, or None."""
        indexed = sorted(((i, r) for i, r in enumerate(self.records) if r.id == id), key=lambda p: (-p[1].ra, p[0]))
        return next((i for i, r in indexed if self.passes(r, as_of, branch)), None)

    def only(self, versions, hits, as_of, branch) -> list:
        """The records of (position, record) hits; with versions "current", only get()'s versions."""
        if versions == "current":
            hits = [(i, r) for i, r in hits if self.current_index(r.id, as_of, branch) == i]
        return [r for _, r in hits]

    def query_range(self, start, end, as_of=None, branch=None, versions="all") -> list:
        hits = [
            (i, r)
            for i, r in enumerate(self.records)
            if r.vf <= end and r.vt >= start and self.passes(r, as_of, branch)
        ]
        return self.only(versions, hits, as_of, branch)

    # -- causal graph --
    def stored_ids(self) -> set:
        return {r.id for r in self.records}

    def causes_index(self) -> dict:
        stored = self.stored_ids()
        index: dict = {}
        for r in self.records:
            lst = index.setdefault(r.id, [])
            for link in r.links:
                if link in stored and link not in lst:
                    lst.append(link)
        return index

    def effects_index(self) -> dict:
        stored = self.stored_ids()
        index: dict = {}
        for r in self.records:
            for link in r.links:
                if link in stored:
                    lst = index.setdefault(link, [])
                    if r.id not in lst:
                        lst.append(r.id)
        return index

    def counts(self, id, as_of, branch) -> bool:
        return any(self.passes(r, as_of, branch) for r in self.records if r.id == id)

    def start_ok(self, id, as_of) -> bool:
        return as_of is None or any(r.ra <= as_of for r in self.records if r.id == id)

    def neighbours(self, index, id, as_of, branch) -> list:
        if not self.start_ok(id, as_of):
            return []
        return [x for x in index.get(id, []) if self.counts(x, as_of, branch)]

    def closure(self, index, id, as_of, branch) -> list:
        if not self.start_ok(id, as_of):
            return []
        result, queue, visited = [], [id], {id}
        while queue:
            current = queue.pop(0)
            for x in index.get(current, []):
                if x in visited or not self.counts(x, as_of, branch):
                    continue
                visited.add(x)
                result.append(x)
                queue.append(x)
        return result

    def has_cycle(self) -> bool:
        index = self.causes_index()
        state: dict = {}

        def visit(node) -> bool:
            state[node] = 1
            for nxt in index.get(node, []):
                if state.get(nxt) == 1 or (nxt not in state and visit(nxt)):
                    return True
            state[node] = 2
            return False

        return any(node not in state and visit(node) for node in index)

    # -- interval relations --
    @staticmethod
    def relation(a: Rec, b: Rec) -> str:
        """Allen's relation of a to b by the ordered rules, which settle every pair of intervals."""
        if a.vt < b.vf:
            return "Precedes"
        if a.vt == b.vf and not (a.vf == a.vt == b.vt):
            return "Meets"
        if b.vt < a.vf:
            return "PrecededBy"
        if b.vt == a.vf and a.vf != a.vt:
            return "MetBy"
        if a.vf == b.vf:
            return "Equals" if a.vt == b.vt else "Starts" if a.vt < b.vt else "StartedBy"
        if a.vt == b.vt:
            return "FinishedBy" if a.vf < b.vf else "Finishes"
        if a.vf < b.vf and a.vt > b.vt:
            return "Contains"
        if a.vf > b.vf and a.vt < b.vt:
            return "During"
        if a.vf < b.vf and a.vt < b.vt:
            return "Overlaps"
        return "OverlappedBy"

    def find_related(self, id, relation, as_of, branch, versions="all") -> list:
        source = next((r for r in self.versions(id) if as_of is None or r.ra <= as_of), None)
        if source is None:
            return []
        hits = [
            (i, r)
            for i, r in enumerate(self.records)
            if r.id != id
            and (as_of is None or r.ra <= as_of)
            and self.passes(r, as_of, branch)
            and self.relation(source, r) == relation
        ]
        return [r.id for r in self.only(versions, hits, as_of, branch)]

    # -- branches --
    def projections(self, branch) -> list:
        return [
            r
            for r in self.records
            if r.branch != MAIN and (r.branch == branch if branch is not None else self.status(r.branch) == OPEN)
        ]

    def refute(self, branch, refuted_at) -> None:
        """Refutes the branch at `refuted_at`; refuting a refuted branch changes nothing."""
        if branch == MAIN:
            return
        self.known_branches.add(branch)
        if self.status(branch) != REFUTED:
            self.change(branch, refuted_at, REFUTED)
            self.tick(refuted_at)

    def promote(self, branch, promote_time) -> None:
        if branch == MAIN or branch not in self.known_branches:
            return
        indexed = [(i, r) for i, r in enumerate(self.records) if r.branch == branch]
        # Newest branch version first, so that its copy becomes the current truth.
        indexed.sort(key=lambda pair: (-pair[1].ra, pair[0]))
        for _, r in indexed:
            self.records.append(replace(r, branch=MAIN, ra=promote_time, conf=1.0))
        self.tick(promote_time)
        self.change(branch, promote_time, PROMOTED)

    def prune(self, branch) -> None:
        if branch == MAIN or branch not in self.known_branches:
            return
        self.records = [r for r in self.records if r.branch != branch]
        self.lifecycles.pop(branch, None)

    def explain(self, id, as_of, require, branch) -> list:
        causes = [self.get(x, as_of, branch) for x in self.closure(self.causes_index(), id, as_of, branch)]
        causes = sorted((c for c in causes if c is not None), key=lambda r: r.vf)
        if require:
            target = self.get(id, as_of, None)
            if target is not None:
                causes = [c for c in causes if c.vt <= target.vf]
        return causes

    def why_not(self, id) -> list:
        if any(r.id == id and r.branch == "main" for r in self.records):
            return []  # it happened
        index = self.causes_index()
        chain, queue, visited = [], [id], {id}
        while queue:
            current = queue.pop(0)
            for cause in index.get(current, []):
                if cause in visited:
                    continue
                visited.add(cause)
                chain.append(self.versions(cause)[0])
                queue.append(cause)
        return [(r.branch, r, chain) for r in self.records if r.id == id and r.branch in self.refuted]


# ---- comparing -----------------------------------------------------------------------------


def rec_of(e: orvelin.TemporalEvent) -> Rec:
    return Rec(
        e.id,
        dt_to_us(e.valid_from),
        dt_to_us(e.valid_to),
        dt_to_us(e.recorded_at),
        e.type,
        tuple(sorted(e.data.items())),
        tuple(e.causal_links),
        e.branch_id,
        e.confidence,
    )


def event_of(rec: Rec) -> orvelin.TemporalEvent:
    e = orvelin.TemporalEvent()
    e.id, e.type, e.branch_id, e.confidence = rec.id, rec.type, rec.branch, rec.conf
    e.valid_from, e.valid_to, e.recorded_at = us_to_dt(rec.vf), us_to_dt(rec.vt), us_to_dt(rec.ra)
    e.data = dict(rec.data)
    e.causal_links = list(rec.links)
    return e


def json_of(rec: Rec) -> dict:
    """The adapter's event object for a version."""
    return {
        "id": rec.id,
        "valid_from": iso(rec.vf),
        "valid_from_ns": rec.vf * 1000,
        "valid_to": iso(rec.vt),
        "valid_to_ns": rec.vt * 1000,
        "recorded_at": iso(rec.ra),
        "recorded_at_ns": rec.ra * 1000,
        "type": rec.type,
        "data": dict(rec.data),
        "causal_links": list(rec.links),
        "branch_id": rec.branch,
        "confidence": rec.conf,
    }


def key(rec: Rec) -> tuple:
    return (rec.id, rec.vf, rec.vt, rec.ra, rec.type, rec.data, rec.links, rec.branch, rec.conf)


def json_key(obj: dict) -> str:
    return repr(sorted(obj.items()))


# ---- strategies ------------------------------------------------------------------------------

ids = st.sampled_from(IDS)
branches = st.sampled_from(BRANCHES)
projection_branches = st.sampled_from(BRANCHES[1:])
# A lifecycle change's time is only known while the machine runs: ("change", k, delta) names
# the k-th change time (cyclically) moved by delta microseconds, resolved by the machine.
as_ofs = st.one_of(
    st.none(),
    st.sampled_from(RECORDED_GRID).map(grid_us),
    st.sampled_from(RECORDED_GRID).map(lambda s: grid_us(s, 1)),
    st.tuples(st.just("change"), st.integers(0, 7), st.sampled_from([-1, 0, 1])),
)
# Where a refutation or promotion is dated: None for a clock reading, else microseconds past
# the store's clock.
change_times = st.sampled_from([None, 0, 1, 1000])
branch_filters = st.one_of(st.none(), st.sampled_from(BRANCHES + ["unknown"]))


@st.composite
def records(draw, branch=None):
    vf = draw(st.sampled_from(VALID_GRID))
    vt = draw(st.sampled_from([v for v in VALID_GRID if v >= vf]))
    ra = grid_us(draw(st.sampled_from(RECORDED_GRID)), draw(st.sampled_from([0, 0, 1])))
    links = tuple(draw(st.lists(st.sampled_from(IDS + ["ghost"]), max_size=3)))  # dangling and self links
    data = tuple(
        sorted(draw(st.dictionaries(st.sampled_from(["k", "m"]), st.sampled_from(["1", "2"]), max_size=2)).items())
    )
    return Rec(
        draw(ids),
        grid_us(vf),
        grid_us(vt),
        ra,
        draw(st.sampled_from(["", "t"])),
        data,
        links,
        branch if branch is not None else draw(branches),
        draw(st.sampled_from([1.0, 0.5])),
    )


# ---- the machine ------------------------------------------------------------------------------


class StoreMachine(RuleBasedStateMachine):
    def __init__(self) -> None:
        super().__init__()
        self.text_turn = False
        self.tmp = tempfile.TemporaryDirectory()
        self.reset(orvelin.TemporalCore(), Model())

    def teardown(self) -> None:
        self.tmp.cleanup()

    def reset(self, core, model) -> None:
        self.core = core
        self.model = model
        self.engine = orvelin.TemporalEngine(core)
        self.tools = orvelin.LLMToolAdapter(core, self.engine)
        self.extended = orvelin.LLMToolAdapter(core, self.engine, catalogue="extended")

    def tool(self, name, args, tools=None):
        """A call through handle_tool_call; a read is also asked as text and must say the same,
        and every other change goes through the text path instead."""
        tools = tools or self.tools
        if name in CHANGING_TOOLS:
            self.text_turn = not self.text_turn
            if self.text_turn:
                return json.loads(tools.call_tool_text(name, args))
            return tools.handle_tool_call(name, args)
        reply = tools.handle_tool_call(name, args)
        assert json.loads(tools.call_tool_text(name, args)) == reply, (name, args)
        return reply

    def resolve(self, as_of):
        """An as-of time of the strategy as microseconds (or None)."""
        if not isinstance(as_of, tuple):
            return as_of
        _, k, delta = as_of
        times = self.model.change_times()
        return (times[k % len(times)] if times else grid_us(3)) + delta

    def change_time(self, offset):
        """The `at` of a refutation or promotion `offset` microseconds past the store's clock."""
        if offset is None:
            return None
        return (BASE_US if self.model.clock is None else self.model.clock) + offset

    def lifecycle_call(self, tool, branch, at):
        """refute_branch or promote_branch with `at`: through the extended tools when asked,
        else the Python method. Returns the tool's reply, or None."""
        args = {"branch": branch}
        if at is not None:
            args["at"] = self.time_arg(at)
        return self.tool(tool, args, self.extended if at is not None else self.tools)

    def listed(self, branch) -> dict | None:
        return next((b for b in self.core.branches() if b["name"] == branch), None)

    def tool_ok(self, name, args):
        reply = self.tool(name, args)
        assert reply["ok"] is True, (name, args, reply)
        return reply["result"]

    @staticmethod
    def time_arg(us: int):
        """Whole milliseconds may travel as text; anything finer only as nanoseconds."""
        return iso(us) if us % 1000 == 0 else us * 1000

    def filter_args(self, as_of, branch) -> dict:
        args = {}
        if as_of is not None:
            args["as_of"] = self.time_arg(as_of)
        if branch is not None:
            args["branch"] = branch
        return args

    def step(self) -> None:
        STEP_COUNT[0] += 1

    # -- changes --

    @rule(rec=records(), via_tool=st.booleans())
    def add_event(self, rec, via_tool):
        self.step()
        if via_tool:
            args = json_of(rec)
            if rec.vf % 1000 or rec.vt % 1000 or rec.ra % 1000:
                for name in ("valid_from", "valid_to", "recorded_at"):
                    args[name] = args[name + "_ns"]
            assert self.tool_ok("add_event", args) == {"status": "added"}
        else:
            self.core.add_event(event_of(rec))
        self.model.add(rec)

    @rule(rec=records(), branch=branches, via_tool=st.booleans())
    def add_projection(self, rec, branch, via_tool):
        self.step()
        rec = replace(rec, branch=branch)
        if via_tool:
            args = json_of(rec)
            for name in ("valid_from", "valid_to", "recorded_at"):
                args[name] = args[name + "_ns"]
            reply = self.tool("add_projection", args)
            if branch == MAIN:
                assert reply == {"ok": False, "error": "add_projection: branch_id must not be 'main'"}
            else:
                assert reply == {"ok": True, "result": {"status": "added"}}
        else:
            self.core.add_projection(event_of(rec))
        if branch != MAIN:
            self.model.add(rec)

    @rule(branch=st.sampled_from(BRANCHES + ["fresh"]), via_tool=st.booleans(), offset=change_times)
    def refute(self, branch, via_tool, offset):
        self.step()
        at = self.change_time(offset)
        was_refuted = self.model.status(branch) == REFUTED
        if via_tool:
            reply = self.lifecycle_call("refute_branch", branch, at)
            expected = (
                {"ok": False, "error": "refute_branch: the main branch is protected"}
                if branch == MAIN
                else {"ok": True, "result": {"status": "refuted"}}
            )
            assert reply == expected
        else:
            self.core.refute_branch(branch, at=None if at is None else us_to_dt(at))
        if branch == MAIN or was_refuted:
            return
        # Without `at` the refutation takes a clock reading: read it from the listing.
        refuted_at = dt_to_us(self.listed(branch)["refuted_at"])
        assert at is None or refuted_at == at
        assert self.model.clock is None or refuted_at >= self.model.clock
        self.model.refute(branch, refuted_at)

    @rule(
        branch=st.sampled_from(BRANCHES[1:] + ["fresh"]),
        tool=st.sampled_from(["refute_branch", "promote_branch"]),
        via_tool=st.booleans(),
        early=st.sampled_from([1, 1000]),
    )
    def refuse_an_early_change(self, branch, tool, via_tool, early):
        """A refutation or promotion dated before the store's clock is refused, changing nothing."""
        self.step()
        if self.model.clock is None:
            return
        at = self.model.clock - early
        before = (self.core.get_all_events(), self.core.branches())
        if via_tool:
            reply = self.tool(tool, {"branch": branch, "at": self.time_arg(at)}, self.extended)
            if tool == "promote_branch" and branch not in self.model.known_branches:
                assert reply == {"ok": False, "error": f"promote_branch: unknown branch: {branch}"}
            else:
                # The message shows milliseconds: the clock's own text, and at's, truncated.
                assert reply == {
                    "ok": False,
                    "error": f"{tool}: at {iso(at)} is earlier than the store's clock {iso(self.model.clock)}",
                }
        else:
            with pytest.raises(ValueError, match="is earlier than the store's clock"):
                getattr(self.core, tool)(branch, at=us_to_dt(at))
        assert (self.core.get_all_events(), self.core.branches()) == before

    def branch_tool_expectation(self, tool, branch, status):
        if branch == MAIN:
            return {"ok": False, "error": f"{tool}: the main branch is protected"}
        if branch not in self.model.known_branches:
            return {"ok": False, "error": f"{tool}: unknown branch: {branch}"}
        return {"ok": True, "result": {"status": status}}

    @rule(branch=st.sampled_from(BRANCHES + ["fresh"]), via_tool=st.booleans(), offset=change_times)
    def promote(self, branch, via_tool, offset):
        self.step()
        at = self.change_time(offset)
        before = len(self.core.get_all_events())
        clock_before = self.model.clock
        if via_tool:
            assert self.lifecycle_call("promote_branch", branch, at) == self.branch_tool_expectation(
                "promote_branch", branch, "promoted"
            )
        else:
            self.core.promote_branch(branch, at=None if at is None else us_to_dt(at))
        if branch == MAIN or branch not in self.model.known_branches:
            assert len(self.core.get_all_events()) == before
            return
        # Without `at` the promotion time comes from the wall clock: read it from the listing.
        promote_time = dt_to_us(self.listed(branch)["promoted_at"])
        copies = self.core.get_all_events()[before:]
        assert all(dt_to_us(c.recorded_at) == promote_time for c in copies)
        assert all(r.ra < promote_time for r in self.model.records)
        if at is None:
            assert clock_before is None or promote_time > clock_before
        else:
            latest = max((r.ra for r in self.model.records), default=None)
            assert promote_time == (at if latest is None or at > latest else latest + 1)
        self.model.promote(branch, promote_time)

    @rule(branch=st.sampled_from(BRANCHES + ["fresh"]), via_tool=st.booleans())
    def prune(self, branch, via_tool):
        self.step()
        if via_tool:
            assert self.tool("prune_branch", {"branch": branch}) == self.branch_tool_expectation(
                "prune_branch", branch, "pruned"
            )
        else:
            self.core.prune_branch(branch)
        self.model.prune(branch)

    @rule(rec=records())
    def clone(self, rec):
        """A clone answers like the original and is independent of it; carry on with the clone."""
        self.step()
        copy = self.core.clone()
        model_copy = self.model.copy()
        self.core.add_event(event_of(rec))
        self.core.refute_branch("p")
        self.reset(copy, model_copy)
        self.check_all_events()
        self.check_refuted()

    @rule(merge=st.booleans())
    def save_and_reload(self, merge):
        """Save, then either load into a fresh store (which carries on) or merge into this one."""
        self.step()
        path = os.path.join(self.tmp.name, "snapshot.bin")
        orvelin.TemporalPersistence(self.core).save(path)
        if merge:
            orvelin.TemporalPersistence(self.core).load(path)
            for rec in list(self.model.records):
                self.model.add(rec)
            return
        fresh = orvelin.TemporalCore()
        orvelin.TemporalPersistence(fresh).load(path)
        # Format 1 keeps the refuted names only, each refuted from the earliest instant.
        model = Model()
        for rec in self.model.records:
            model.add(rec)
        model.lifecycles = {name: [(EARLIEST, REFUTED)] for name in self.model.refuted}
        model.known_branches |= self.model.refuted
        self.reset(fresh, model)

    # -- queries, each also through the tool adapter --

    @rule(id=st.sampled_from(IDS + ["ghost", "never"]), as_of=as_ofs, branch=branch_filters)
    def get(self, id, as_of, branch):
        self.step()
        as_of = self.resolve(as_of)
        got = self.core.get(id, as_of=None if as_of is None else us_to_dt(as_of), branch=branch)
        expected = self.model.get(id, as_of, branch)
        assert (None if got is None else rec_of(got)) == expected
        result = self.tool_ok("get_event", {"id": id, **self.filter_args(as_of, branch)})
        assert result == (None if expected is None else json_of(expected))

    @rule(
        start=st.sampled_from(VALID_GRID),
        end=st.sampled_from(VALID_GRID),
        as_of=as_ofs,
        branch=branch_filters,
        versions=st.sampled_from(["all", "current"]),
    )
    def query_range(self, start, end, as_of, branch, versions):
        self.step()
        as_of = self.resolve(as_of)
        start_us, end_us = grid_us(start), grid_us(end)
        window = orvelin.TimeWindow(us_to_dt(start_us), us_to_dt(end_us))
        as_of_dt = None if as_of is None else us_to_dt(as_of)
        self.current_windows(window, start_us, end_us, as_of, branch, versions)
        got = [rec_of(e) for e in self.core.query_range(window, as_of=as_of_dt, branch=branch)]
        expected = self.model.query_range(start_us, end_us, as_of, branch)
        # Equal valid_from leaves the order open.
        assert [r.vf for r in got] == sorted(r.vf for r in got)
        assert sorted(map(key, got)) == sorted(map(key, expected))
        args = {"start": iso(start_us), "end": end_us * 1000, **self.filter_args(as_of, branch)}
        for name in ("query_range", "what_happened_during"):
            result = self.tool_ok(name, args)
            assert sorted(map(json_key, result)) == sorted(json_key(json_of(r)) for r in expected)
        during = self.engine.what_happened_during(window, as_of=as_of_dt, branch=branch)
        assert sorted(map(key, map(rec_of, during))) == sorted(map(key, expected))

    def current_windows(self, window, start_us, end_us, as_of, branch, versions) -> None:
        """A window asked for `versions` through both methods and the extended tools."""
        as_of_dt = None if as_of is None else us_to_dt(as_of)
        expected = sorted(map(key, self.model.query_range(start_us, end_us, as_of, branch, versions)))
        for ask in (self.core.query_range, self.engine.what_happened_during):
            got = [rec_of(e) for e in ask(window, as_of=as_of_dt, branch=branch, versions=versions)]
            assert [r.vf for r in got] == sorted(r.vf for r in got)
            assert sorted(map(key, got)) == expected
        args = {"start": iso(start_us), "end": end_us * 1000, **self.filter_args(as_of, branch)}
        if versions == "all":
            args["versions"] = versions  # the extended default is "current"
        for name in ("query_range", "what_happened_during"):
            reply = self.extended.handle_tool_call(name, args)
            assert json.loads(self.extended.call_tool_text(name, args)) == reply
            assert sorted(map(json_key, reply["result"])) == sorted(
                json_key(json_of(r)) for r in self.model.query_range(start_us, end_us, as_of, branch, versions)
            )

    @rule(
        id=st.sampled_from(IDS + ["ghost"]),
        as_of=as_ofs,
        branch=branch_filters,
        kind=st.sampled_from(["causes", "effects", "ancestors", "descendants"]),
    )
    def causal(self, id, as_of, branch, kind):
        self.step()
        as_of = self.resolve(as_of)
        got = getattr(self.core, f"get_{kind}")(id, as_of=None if as_of is None else us_to_dt(as_of), branch=branch)
        m = self.model
        expected = {
            "causes": lambda: m.neighbours(m.causes_index(), id, as_of, branch),
            "effects": lambda: m.neighbours(m.effects_index(), id, as_of, branch),
            "ancestors": lambda: m.closure(m.causes_index(), id, as_of, branch),
            "descendants": lambda: m.closure(m.effects_index(), id, as_of, branch),
        }[kind]()
        assert got == expected
        assert self.tool_ok(f"get_{kind}", {"id": id, **self.filter_args(as_of, branch)}) == expected

    @rule(
        id=st.sampled_from(IDS),
        relation=st.sampled_from(RELATIONS),
        as_of=as_ofs,
        branch=branch_filters,
        versions=st.sampled_from(["all", "current"]),
    )
    def find_related(self, id, relation, as_of, branch, versions):
        self.step()
        as_of = self.resolve(as_of)
        as_of_dt = None if as_of is None else us_to_dt(as_of)
        chosen = self.model.find_related(id, relation.name, as_of, branch, versions)
        assert sorted(self.core.find_related(id, relation, as_of=as_of_dt, branch=branch, versions=versions)) == sorted(
            chosen
        )
        args = {
            "relation": RELATION_NAMES[relation.name],
            "id": id,
            "versions": versions,
            **self.filter_args(as_of, branch),
        }
        assert sorted(self.extended.handle_tool_call("find_related", args)["result"]) == sorted(chosen)
        got = self.core.find_related(id, relation, as_of=None if as_of is None else us_to_dt(as_of), branch=branch)
        expected = self.model.find_related(id, relation.name, as_of, branch)
        assert sorted(got) == sorted(expected)
        result = self.tool_ok(
            "find_related", {"relation": RELATION_NAMES[relation.name], "id": id, **self.filter_args(as_of, branch)}
        )
        assert sorted(result) == sorted(expected)

    @rule(a=records(), b=records(), reverse_a=st.booleans())
    def allen(self, a, b, reverse_a):
        """The pure classification, also for an interval whose ends are reversed."""
        self.step()
        if reverse_a:
            a = replace(a, vf=a.vt, vt=a.vf)
        expected = self.model.relation(a, b)
        assert self.core.get_allen_relation(event_of(a), event_of(b)).name == expected
        assert [r.name for r in RELATIONS if self.core.holds(r, event_of(a), event_of(b))] == [expected]

    @rule(id=st.sampled_from(IDS), as_of=as_ofs, branch=branch_filters, require=st.booleans())
    def explain(self, id, as_of, branch, require):
        self.step()
        as_of = self.resolve(as_of)
        explanation = self.engine.explain(
            id, as_of=None if as_of is None else us_to_dt(as_of), require_completed_before=require, branch=branch
        )
        got = [rec_of(e) for e in explanation.causes]
        expected = self.model.explain(id, as_of, require, branch)
        assert explanation.completed_before_target is require
        assert [r.vf for r in got] == sorted(r.vf for r in got)
        assert sorted(map(key, got)) == sorted(map(key, expected))
        result = self.tool_ok(
            "explain", {"id": id, "require_completed_before": require, **self.filter_args(as_of, branch)}
        )
        assert result["completed_before_target"] is require
        assert sorted(map(json_key, result["causes"])) == sorted(json_key(json_of(r)) for r in expected)

    @rule(target_id=st.sampled_from(IDS), mutation=records(), as_of=as_ofs, branch=branch_filters)
    def explain_with(self, target_id, mutation, as_of, branch):
        self.step()
        as_of = self.resolve(as_of)
        before = self.core.get_all_events()
        explanation = self.engine.explain_with(
            target_id, event_of(mutation), as_of=None if as_of is None else us_to_dt(as_of), branch=branch
        )
        hypothetical = self.model.copy()
        hypothetical.add(mutation)
        expected = hypothetical.explain(target_id, as_of, True, branch)
        assert sorted(map(key, map(rec_of, explanation.causes))) == sorted(map(key, expected))
        args = json_of(mutation)
        for name in ("valid_from", "valid_to", "recorded_at"):
            args[name] = args[name + "_ns"]
        result = self.tool_ok(
            "explain_with", {"mutation": args, "target_id": target_id, **self.filter_args(as_of, branch)}
        )
        assert sorted(map(json_key, result["causes"])) == sorted(json_key(json_of(r)) for r in expected)
        assert [rec_of(e) for e in self.core.get_all_events()] == [rec_of(e) for e in before]

    @rule(
        target_id=st.sampled_from(IDS),
        mutations=st.lists(records(), min_size=2, max_size=3),
        as_of=as_ofs,
        branch=branch_filters,
    )
    def explain_with_several(self, target_id, mutations, as_of, branch):
        """Several mutations answer as if all were appended in order, and leave no trace."""
        self.step()
        as_of = self.resolve(as_of)
        before = self.core.get_all_events()
        explanation = self.engine.explain_with(
            target_id, [event_of(m) for m in mutations], as_of=None if as_of is None else us_to_dt(as_of), branch=branch
        )
        hypothetical = self.model.copy()
        for mutation in mutations:
            hypothetical.add(mutation)
        expected = hypothetical.explain(target_id, as_of, True, branch)
        assert sorted(map(key, map(rec_of, explanation.causes))) == sorted(map(key, expected))
        args = [json_of(m) for m in mutations]
        for one in args:
            for name in ("valid_from", "valid_to", "recorded_at"):
                one[name] = one[name + "_ns"]
        call = {"mutations": args, "target_id": target_id, **self.filter_args(as_of, branch)}
        reply = self.extended.handle_tool_call("explain_with", call)
        assert json.loads(self.extended.call_tool_text("explain_with", call)) == reply
        assert sorted(map(json_key, reply["result"]["causes"])) == sorted(json_key(json_of(r)) for r in expected)
        assert [rec_of(e) for e in self.core.get_all_events()] == [rec_of(e) for e in before]

    @rule(branch=branch_filters)
    def projections(self, branch):
        self.step()
        expected = self.model.projections(branch)
        assert [rec_of(e) for e in self.core.get_projections(branch=branch)] == expected
        args = {} if branch is None else {"branch": branch}
        assert self.tool_ok("get_projections", args) == [json_of(r) for r in expected]

    @rule(id=st.sampled_from(IDS + ["ghost"]))
    def why_not(self, id):
        self.step()
        got = self.core.why_not(id)
        expected = self.model.why_not(id)
        assert [
            (g.branch, rec_of(g.hypothetical_event), [rec_of(c) for c in g.would_have_been_causes]) for g in got
        ] == expected
        assert self.tool_ok("why_not", {"id": id}) == [
            {"branch": b, "hypothetical_event": json_of(r), "would_have_been_causes": [json_of(c) for c in chain]}
            for b, r, chain in expected
        ]

    @rule(branch=st.sampled_from(BRANCHES + ["fresh"]))
    def is_refuted(self, branch):
        self.step()
        expected = branch in self.model.refuted
        assert self.core.is_refuted(branch) is expected
        assert self.tool_ok("is_refuted", {"branch": branch}) is expected

    @rule()
    def has_cycle(self):
        self.step()
        assert self.core.has_cycle() is self.model.has_cycle()

    # -- always --

    @invariant()
    def check_all_events(self):
        assert [rec_of(e) for e in self.core.get_all_events()] == self.model.records

    @invariant()
    def check_summary(self):
        records = self.model.records
        counts: dict[str, int] = {}
        for rec in records:
            counts[rec.branch] = counts.get(rec.branch, 0) + 1
        names = sorted(set(counts) | self.model.refuted, key=lambda name: (name != MAIN, name))
        expected = {
            "versions": len(records),
            "ids": len({rec.id for rec in records}),
            "valid_from": us_to_dt(min(rec.vf for rec in records)) if records else None,
            "valid_to": us_to_dt(max(rec.vt for rec in records)) if records else None,
            "branches": [
                {"name": name, "versions": counts.get(name, 0), "refuted": name in self.model.refuted} for name in names
            ],
        }
        assert self.core.summary() == expected
        holding = sum(1 for name in counts)
        assert repr(self.core) == f"<TemporalCore versions={len(records)} branches={holding}>"

    @invariant()
    def check_refuted(self):
        assert self.core.get_refuted_branches() == sorted(self.model.refuted)
        assert self.tool_ok("get_refuted_branches", None) == sorted(self.model.refuted)

    @invariant()
    def check_branches(self):
        expected = self.model.branches()
        assert self.core.branches() == expected
        listed = self.tool("list_branches", None, self.extended)["result"]
        assert [(b["name"], b["status"], b["versions"]) for b in listed] == [
            (b["name"], b["status"], b["versions"]) for b in expected
        ]


StoreMachine.TestCase.settings = settings(
    max_examples=EXAMPLES,
    stateful_step_count=STEPS,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    database=None,
)
TestStoreMachine = StoreMachine.TestCase


def test_get_all_events_through_the_tool_matches_the_direct_call():
    core = orvelin.TemporalCore()
    tools = orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))
    rec = Rec("a", grid_us(0), grid_us(1), grid_us(0, 1), "t", (("k", "v"),), ("b", "a"), "p", 0.5)
    core.add_event(event_of(rec))
    assert [rec_of(e) for e in core.get_all_events()] == [rec]
    assert tools.handle_tool_call("get_all_events", None) == {"ok": True, "result": [json_of(rec)]}


@pytest.fixture(scope="module", autouse=True)
def report_steps():
    yield
    if os.environ.get("ORVELIN_MODEL_EXAMPLES"):
        print(f"\nstate-machine steps run: {STEP_COUNT[0]}")
