"""Branch lifecycles in durable memories: refutations and promotions are written with their
times and replayed exactly; a memory of schema 1 (timeless refutations, promotions as
un-refutations) still opens, and opening brings it to schema 2."""

from __future__ import annotations

import sqlite3
import struct

import orvelin
import pytest
from conftest import make_event, ts
from orvelin_agent import open_memory
from orvelin_agent.memory.records import split_entries
from orvelin_agent.memory.sqlite import APPLICATION_ID, SCHEMA_VERSION


def lifecycle_story(core) -> None:
    core.add_event(make_event("cause", 0, 1, 1))
    core.add_projection(make_event("pred", 2, 3, 2, links=["cause"], branch="P"))
    core.add_projection(make_event("plan", 4, 5, 3, branch="Q"))
    core.add_projection(make_event("later", 6, 7, 4, branch="R"))
    core.refute_branch("P", at=ts(10))
    core.promote_branch("Q", at=ts(20))
    core.promote_branch("R", at=ts(30))
    core.add_projection(make_event("again", 8, 9, 40, branch="R"))  # opens R again


def seen(core) -> tuple:
    """What a replay must reproduce: the versions, the lifecycles, and reads as of each change."""
    as_ofs = [None, ts(5), ts(10), ts(15), ts(20), ts(35), ts(40)]
    reads = [[(e.id, e.branch_id) for e in core.query_range(orvelin.TimeWindow(ts(0), ts(9)), as_of=t)] for t in as_ofs]
    return core.get_all_events(), core.branches(), core.get_refuted_branches(), reads


def test_a_memory_replays_every_lifecycle_change_with_its_time(tmp_path):
    url = f"sqlite:///{tmp_path}/memory.db"
    with open_memory(url) as memory:
        lifecycle_story(memory.core)
        memory.commit()
        expected = seen(memory.core)
    with open_memory(url) as memory:
        assert seen(memory.core) == expected
    assert expected[1][0]["refuted_at"] == ts(10)


def test_the_tools_of_a_memory_take_at_and_list_branches(tmp_path):
    url = f"sqlite:///{tmp_path}/memory.db"
    event = {"id": "p", "valid_from": "2024-05-01T10:00:00Z", "valid_to": "2024-05-01T10:01:00Z"}
    with open_memory(url) as memory:
        memory.call("add_projection", dict(event, branch_id="plan", recorded_at="2024-05-01T09:00:00Z"))
        assert memory.call("refute_branch", {"branch": "plan", "at": "2024-05-01T09:30:00Z"})["ok"] is True
    with open_memory(url) as memory:
        (listed,) = memory.call("list_branches", {})["result"]
    assert (listed["status"], listed["refuted_at"]) == ("refuted", "2024-05-01T09:30:00.000Z")


# ---- schema 1 -------------------------------------------------------------------------------


def _marker(kind: int, branch: str) -> bytes:
    name = branch.encode()
    return bytes([kind]) + struct.pack("<I", len(name)) + name


def _schema_1_memory(path) -> bytes:
    """A memory as schema 1 wrote it: P refuted, Q promoted (copies, then an un-refutation
    of the refutation it cleared); returns the appends' bytes."""
    core = orvelin.TemporalCore()
    core.start_journal()
    core.add_event(make_event("cause", 0, 1, 1))
    core.add_projection(make_event("pred", 2, 3, 2, branch="P"))
    core.add_projection(make_event("plan", 4, 5, 3, branch="Q"))
    appends = core.take_journal()
    copy = make_event("plan", 4, 5, 9, branch="main")
    core.add_event(copy)
    promotion = core.take_journal()
    rows = [
        ("append", None, 3, appends),
        ("refute", "P", 0, _marker(1, "P")),
        ("refute", "Q", 0, _marker(1, "Q")),
        ("append", None, 1, promotion),
        ("unrefute", "Q", 0, _marker(2, "Q")),
    ]
    con = sqlite3.connect(path)
    con.execute(f"PRAGMA application_id = {APPLICATION_ID}")
    con.execute("PRAGMA user_version = 1")
    con.execute("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID")
    con.execute(
        "CREATE TABLE changes (seq INTEGER PRIMARY KEY, kind TEXT NOT NULL CHECK (kind IN "
        "('append', 'refute', 'unrefute', 'prune')), branch TEXT, count INTEGER NOT NULL, records BLOB NOT NULL)"
    )
    con.executemany(
        "INSERT INTO metadata VALUES (?, ?)",
        [
            ("format", "orvelin memory"),
            ("created_at", "2025-01-01T00:00:00+00:00"),
            ("created_by", "orvelin 0.2"),
            ("compacted_through", "0"),
        ],
    )
    con.executemany("INSERT INTO changes VALUES (?, ?, ?, ?, ?)", [(i + 1, *row) for i, row in enumerate(rows)])
    con.commit()
    con.close()
    return b"".join(row[3] for row in rows)


def test_a_schema_1_memory_opens_replays_and_is_brought_to_the_current_schema(tmp_path):
    path = tmp_path / "old.db"
    old = _schema_1_memory(path)
    assert [e.kind for e in split_entries(old)] == ["append", "refute", "refute", "append", "unrefute"]
    with open_memory(f"sqlite:///{path}") as memory:
        core = memory.core
        # A refutation without a time counts from the earliest instant; the old promotion
        # cleared Q's refutation but recorded no promotion.
        assert core.branches() == [
            {
                "name": "P",
                "status": "refuted",
                "opened_at": ts(2),
                "promoted_at": None,
                "refuted_at": None,
                "versions": 1,
            },
            {"name": "Q", "status": "open", "opened_at": ts(3), "promoted_at": None, "refuted_at": None, "versions": 1},
        ]
        assert core.get("pred", as_of=ts(2)) is None
        memory.call("promote_branch", {"branch": "Q", "at": "2030-01-01T00:00:00Z"})
    con = sqlite3.connect(path)
    try:
        assert con.execute("PRAGMA user_version").fetchone() == (SCHEMA_VERSION,) == (3,)
        kinds = [kind for (kind,) in con.execute("SELECT kind FROM changes ORDER BY seq")]
        assert kinds[-2:] == ["append", "promote"]
    finally:
        con.close()
    with open_memory(f"sqlite:///{path}") as memory:
        assert [b["status"] for b in memory.core.branches()] == ["refuted", "promoted"]


@pytest.mark.parametrize("kind, expected", [(4, "refute"), (5, "promote")], ids=["refute", "promote"])
def test_timed_markers_split_with_their_times(kind, expected):
    data = _marker(kind, "b") + struct.pack("<q", 1_000_000)
    (entry,) = split_entries(data)
    assert (entry.kind, entry.branch, entry.count, entry.records) == (expected, "b", 0, data)
    with pytest.raises(ValueError, match="ends inside an entry"):
        split_entries(data[:-1])
