"""Durable memories as a Python user sees them, on both backends: what is acknowledged is
kept, reopening replays the store exactly, and a memory holds nothing it did not write."""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import orvelin
import pytest
from conftest import make_event
from orvelin_agent import open_memory
from orvelin_agent.memory import Memory, MemoryNotEmpty, MemoryNotSaved, MemoryUnavailable
from orvelin_agent.memory.backend import StoreFailure
from postgres_cluster import memory_url, postgres_server  # noqa: F401  (a fixture)


@pytest.fixture(params=["sqlite", "postgresql"])
def url(request: pytest.FixtureRequest, tmp_path) -> str:
    if request.param == "sqlite":
        return f"sqlite:///{tmp_path}/memory.db"
    return memory_url(request.getfixturevalue("postgres_server"))


def event(id: str, minute: int, *, branch: str | None = None, links: tuple[str, ...] = (), **extra: Any) -> dict:
    """A tool-call event: valid for a minute, recorded a second after it starts."""
    record: dict[str, Any] = {
        "id": id,
        "valid_from": f"2024-05-01T10:{minute:02d}:00Z",
        "valid_to": f"2024-05-01T10:{minute:02d}:59Z",
        "recorded_at": f"2024-05-01T10:{minute:02d}:01.123456Z",
        "type": "observation",
        "data": {"note": f"{id} at {minute}"},
        "causal_links": list(links),
        **extra,
    }
    if branch is not None:
        record["branch_id"] = branch
    return record


def ok(envelope: dict) -> Any:
    assert envelope["ok"] is True, envelope
    return envelope["result"]


def versions(core: orvelin.TemporalCore) -> list[tuple]:
    """Every stored version with every field, microseconds included."""
    return [
        (
            e.id,
            e.valid_from,
            e.valid_to,
            e.recorded_at,
            e.type,
            dict(e.data),
            list(e.causal_links),
            e.branch_id,
            e.confidence,
        )
        for e in core.get_all_events()
    ]


BRANCHES = ["plan-a", "plan-b", "gone", "later", "never-used", "refuted-then-pruned"]
QUERIES: list[tuple[str, dict]] = [
    ("get_all_events", {}),
    ("get_refuted_branches", {}),
    ("get_projections", {}),
    ("why_not", {"id": "taxi"}),
    ("explain", {"id": "work"}),
    ("explain", {"id": "work", "as_of": "2024-05-01T10:03:00Z"}),
    ("query_range", {"start": "2024-05-01T10:00:00Z", "end": "2024-05-01T11:00:00Z"}),
    ("get_event", {"id": "taxi", "branch": "later"}),
    ("get_ancestors", {"id": "work"}),
    ("find_related", {"relation": "precedes", "id": "wake"}),
    *[("get_projections", {"branch": b}) for b in BRANCHES],
    *[("is_refuted", {"branch": b}) for b in BRANCHES],
]


def answers(memory: Memory) -> list:
    return [memory.tools.handle_tool_call(tool, args) for tool, args in QUERIES]


def history(memory: Memory) -> None:
    """Every kind of change, through calls and directly on the store."""
    ok(memory.call("add_event", event("wake", 0)))
    ok(memory.call("add_event", event("coffee", 1, links=("wake",))))
    memory.core.add_event(make_event("direct", 30, 40, 50))
    ok(memory.call("add_projection", event("taxi", 2, branch="plan-a", links=("coffee",), confidence=0.4)))
    ok(memory.call("add_projection", event("tram", 3, branch="plan-b")))
    ok(memory.call("refute_branch", {"branch": "plan-a"}))
    ok(memory.call("refute_branch", {"branch": "plan-b"}))
    ok(memory.call("refute_branch", {"branch": "refuted-then-pruned"}))
    ok(memory.call("prune_branch", {"branch": "refuted-then-pruned"}))
    ok(memory.call("add_projection", event("doomed", 4, branch="gone")))
    ok(memory.call("prune_branch", {"branch": "gone"}))
    # Two versions of one id on a branch, promoted: both copies carry the clock's time.
    ok(memory.call("add_projection", event("taxi", 5, branch="later")))
    ok(memory.call("add_projection", event("taxi", 6, branch="later")))
    ok(memory.call("promote_branch", {"branch": "later"}))
    ok(memory.call("add_event", event("work", 7, links=("coffee", "taxi"))))
    ok(memory.call("add_event", event("wake", 8)))  # a second version
    memory.core.refute_branch("later")


def test_reopening_replays_the_store_exactly(url):
    with open_memory(url) as memory:
        history(memory)
        before = versions(memory.core), memory.core.get_refuted_branches(), answers(memory)
    promoted = [v for v in before[0] if v[0] == "taxi" and v[7] == "main"]
    assert len(promoted) == 2 and promoted[0][3] == promoted[1][3]  # the clock's time, shared

    with open_memory(url) as memory:
        assert (versions(memory.core), memory.core.get_refuted_branches(), answers(memory)) == before
        # Names the store learned and then lost every event of are still known: refuting
        # again reuses them, in the same order of the refuted set as the original store.
        ok(memory.call("refute_branch", {"branch": "refuted-then-pruned"}))
        ok(memory.call("prune_branch", {"branch": "refuted-then-pruned"}))
        again = memory.core.get_refuted_branches()
    with open_memory(url) as memory:
        assert memory.core.get_refuted_branches() == again


def test_changes_through_the_store_are_kept_in_order_by_the_next_call(url):
    memory = open_memory(url)
    memory.core.add_event(make_event("first"))
    ok(memory.call("get_all_events"))
    assert len(memory._backend.read(0)) == 1  # a read, too, commits what was pending
    ok(memory.call("add_event", event("second", 1)))
    memory.core.add_event(make_event("unsaved-yet"))
    expected = [v for v in versions(memory.core) if v[0] != "unsaved-yet"]
    memory._backend.close()  # abandoned without a commit, as by a crash
    with open_memory(url) as memory:
        assert versions(memory.core) == expected
        assert [v[0] for v in expected] == ["first", "second"]


# Calls that change nothing of their own, whatever their outcome.
CALLS_OF_NO_CHANGE: dict[str, Callable[[Memory], Any]] = {
    "now": lambda memory: memory.call("now"),
    "a read": lambda memory: memory.call("get_all_events", {}),
    "a refused read": lambda memory: memory.call("get_event", {"bad": 1}),
    "a refused change": lambda memory: memory.call("promote_branch", {"branch": "unknown"}),
    "an unknown tool": lambda memory: memory.call("no_such_tool"),
    "now as text": lambda memory: memory.call_text("now"),
    "a read refused for its size": lambda memory: memory.call_text("get_all_events", {}, 1),
}


@pytest.mark.parametrize("run", CALLS_OF_NO_CHANGE.values(), ids=CALLS_OF_NO_CHANGE.keys())
def test_every_call_leaves_the_direct_changes_before_it_durable(url, run):
    memory = open_memory(url)
    memory.core.add_event(make_event("direct"))
    memory.core.refute_branch("plan")
    run(memory)
    memory._backend.close()  # abandoned without a commit, as by a crash
    with open_memory(url) as reopened:
        assert [e.id for e in reopened.core.get_all_events()] == ["direct"]
        assert reopened.core.get_refuted_branches() == ["plan"]


@pytest.mark.parametrize("run", CALLS_OF_NO_CHANGE.values(), ids=CALLS_OF_NO_CHANGE.keys())
def test_a_call_with_nothing_pending_writes_nothing(url, run):
    with open_memory(url) as memory:
        ok(memory.call("add_event", event("e", 1)))
        rows = memory._backend.read(0)
        run(memory)
        assert memory._backend.read(0) == rows


def test_a_call_that_raises_still_leaves_the_direct_changes_before_it_durable(url):
    memory = open_memory(url)
    memory.core.add_event(make_event("direct"))
    with pytest.raises(TypeError):
        memory.call("add_event", {"id": {"a set"}})
    memory._backend.close()  # abandoned without a commit, as by a crash
    with open_memory(url) as reopened:
        assert [e.id for e in reopened.core.get_all_events()] == ["direct"]


def test_leaving_a_with_block_by_an_exception_still_commits(url):
    with pytest.raises(ZeroDivisionError):
        with open_memory(url) as memory:
            memory.core.add_event(make_event("kept"))
            1 / 0
    assert memory.closed
    with open_memory(url) as memory:
        assert [e.id for e in memory.core.get_all_events()] == ["kept"]


def test_commit_writes_only_what_changed_since_the_last_commit(url):
    with open_memory(url) as memory:
        rows = memory._backend.read  # the rows as the backend holds them
        for i in range(3):
            ok(memory.call("add_event", event(f"e{i}", i)))
        assert [len(r.records) > 0 for r in rows(0)] == [True] * 3
        for tool, args in [("now", {}), ("get_all_events", {}), ("promote_branch", {"branch": "unknown"})]:
            memory.call(tool, args)  # nothing changed, nothing written
        memory.commit()
        assert len(rows(0)) == 3
        memory.core.add_event(make_event("d1"))
        memory.core.add_event(make_event("d2"))
        memory.core.refute_branch("x")
        memory.core.add_event(make_event("d3"))
        memory.commit()
        added = rows(3)
        assert [(r.seq, len(r.records) > 0) for r in added] == [(4, True), (5, True), (6, True)]
        memory.commit()
        assert len(rows(0)) == 6


def test_close_is_idempotent_and_a_closed_memory_refuses_calls(url):
    memory = open_memory(url)
    memory.close()
    memory.close()
    assert memory.closed
    for action in (lambda: memory.call("now"), memory.commit, memory.refresh):
        with pytest.raises(ValueError, match="is closed"):
            action()


TIME_TYPE = "must be an ISO-8601 timestamp or integer nanoseconds"


def test_bad_arguments_raise_before_anything_runs(url):
    with open_memory(url) as memory:
        with pytest.raises(TypeError):
            memory.call("add_event", {"id": {"a set"}})
        huge = memory.call("add_event", dict(event("big", 1), valid_from=2**70))
        assert huge == {"ok": False, "error": f"add_event: argument 'valid_from' {TIME_TYPE}"}
        envelope = memory.call("add_event", {"valid_from": 0})
        assert envelope == {"ok": False, "error": "add_event: missing required argument 'id'"}
        unknown = memory.call("no_such_tool")
        assert unknown["ok"] is False and unknown["error"].startswith("unknown tool: no_such_tool (available: ")
        ok(memory.call("add_event", event("fine", 1)))
    with open_memory(url) as memory:
        assert [e.id for e in memory.core.get_all_events()] == ["fine"]


def test_snapshots_export_and_import_into_a_new_memory(url, tmp_path):
    snapshot = tmp_path / "memory.orv"
    source = tmp_path / "source.db"
    with open_memory(f"sqlite:///{source}") as memory:
        history(memory)
        memory.export_snapshot(snapshot)
        expected = versions(memory.core), sorted(memory.core.get_refuted_branches())

    with open_memory(url, import_snapshot=snapshot) as memory:
        assert (versions(memory.core), sorted(memory.core.get_refuted_branches())) == expected
    with open_memory(url) as memory:  # the import was committed
        assert (versions(memory.core), sorted(memory.core.get_refuted_branches())) == expected

    with pytest.raises(MemoryNotEmpty, match="imported only into a new, empty one"):
        open_memory(url, import_snapshot=snapshot)
    with open_memory(url) as memory:
        assert len(versions(memory.core)) == len(expected[0])


def test_a_snapshot_that_does_not_load_is_not_imported(url, tmp_path):
    broken = tmp_path / "broken.orv"
    broken.write_bytes(b"ORVELIN-TP\x01\x00\x00\x00\x05\x00")
    with pytest.raises(MemoryUnavailable, match=r"cannot import the snapshot .*broken\.orv: persistence: read failed"):
        open_memory(url, import_snapshot=broken)
    with open_memory(url) as memory:
        assert memory.core.get_all_events() == []


def test_the_memory_answers_like_a_plain_store(url):
    plain = orvelin.TemporalCore()
    plain_tools = orvelin.LLMToolAdapter(plain, orvelin.TemporalEngine(plain))
    with open_memory(url) as memory:
        for tool, args in [
            ("add_event", event("a", 1)),
            ("add_event", event("b", 2, links=("a",))),
            ("add_projection", event("c", 3, branch="p", links=("b",))),
            ("refute_branch", {"branch": "p"}),
        ]:
            assert memory.call(tool, args) == plain_tools.handle_tool_call(tool, args)
        for tool, args in QUERIES:
            assert memory.call(tool, args) == plain_tools.handle_tool_call(tool, args), tool
        assert repr(memory).startswith("<orvelin memory ")


@pytest.mark.parametrize("landed", [True, False], ids=["write-landed", "write-lost"])
def test_a_write_reported_as_failed_is_kept_once_whether_or_not_it_landed(url, landed):
    """The commit's answer was lost (a connection that died after COMMIT) or the write was
    refused: either way the next write leaves every change in the memory exactly once."""
    with open_memory(url) as memory:
        ok(memory.call("add_event", event("before", 0)))
        real = memory._backend.writing

        @contextmanager
        def failing() -> Iterator[None]:
            with real():
                yield
                if not landed:
                    raise StoreFailure("the disk is full")
            raise StoreFailure("the connection was lost")

        memory._backend.writing = failing  # type: ignore[method-assign]
        reason = "the connection was lost" if landed else "the disk is full"
        envelope = memory.call("add_event", event("unknown", 1))
        assert envelope == {"ok": False, "error": f"add_event: applied in memory but not saved: {reason}"}
        memory.core.add_event(make_event("direct"))
        with pytest.raises(MemoryNotSaved, match=reason):
            memory.commit()
        del memory._backend.writing
        ok(memory.call("add_event", event("after", 2)))
        expected = versions(memory.core)
    with open_memory(url) as memory:
        assert versions(memory.core) == expected
        assert [v[0] for v in expected] == ["before", "unknown", "direct", "after"]


def test_calls_from_several_threads_run_one_at_a_time(url):
    with open_memory(url) as memory:

        def worker(name: str) -> None:
            for i in range(25):
                ok(memory.call("add_event", event(f"{name}-{i}", i % 60)))
                if i % 10 == 0:
                    memory.commit()

        threads = [threading.Thread(target=worker, args=(f"t{n}",)) for n in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        expected = versions(memory.core)
    with open_memory(url) as memory:
        assert versions(memory.core) == expected
        assert sorted(v[0] for v in expected) == sorted(f"t{n}-{i}" for n in range(4) for i in range(25))
