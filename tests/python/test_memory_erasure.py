"""Erasure in durable memories: committed when it returns, replayed by the next open, and
the erased text gone from every byte the memory wrote (SQLite files; PostgreSQL heap, TOAST
and index files), while the kept text stays. Retention erases by age, at open."""

from __future__ import annotations

import sqlite3
import uuid
from datetime import UTC, datetime, timedelta
from pathlib import Path
from typing import Any

import orvelin
import psycopg
import pytest
from conftest import make_event
from orvelin_agent import open_memory
from orvelin_agent.memory import Memory, MemoryUnavailable
from postgres_cluster import memory_url, postgres_server  # noqa: F401  (fixtures)

ERASED = ("ERASED-ID-7f3a", "ERASED-TYPE-19c2", "ERASED-KEY-c0de", "ERASED-VALUE-b4d1", "ERASED-LINK-e77e")
KEPT = ("KEPT-ID-5a5a", "KEPT-VALUE-9e9e")


def fresh(texts: tuple[str, ...]) -> tuple[str, ...]:
    """Texts no other test wrote (PostgreSQL memories of a session share one table)."""
    tag = uuid.uuid4().hex[:8]
    return tuple(f"{text}-{tag}" for text in texts)


@pytest.fixture(params=["sqlite", "postgresql"])
def url(request: pytest.FixtureRequest, tmp_path) -> str:
    if request.param == "sqlite":
        return f"sqlite:///{tmp_path}/memory.db"
    return memory_url(request.getfixturevalue("postgres_server"))


def event(id: str, minute: int, **extra: Any) -> dict[str, Any]:
    return {
        "id": id,
        "valid_from": f"2024-05-01T10:{minute:02d}:00Z",
        "valid_to": f"2024-05-01T10:{minute:02d}:59Z",
        "recorded_at": f"2024-05-01T10:{minute:02d}:01Z",
        **extra,
    }


def ok(envelope: dict) -> Any:
    assert envelope["ok"] is True, envelope
    return envelope["result"]


def versions(core: orvelin.TemporalCore) -> list[tuple]:
    return [
        (e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, dict(e.data), list(e.causal_links), e.branch_id)
        for e in core.get_all_events()
    ]


def write_distinctive(memory: Memory, erased: tuple[str, ...] = ERASED, kept: tuple[str, ...] = KEPT) -> None:
    """Kept and erased events, in rows of their own and sharing rows, on main and a branch."""
    secret, kind, key, value, link = erased
    ok(memory.call("add_event", event(secret, 0, type=kind, data={key: value}, causal_links=[link])))
    ok(memory.call("add_event", event(kept[0], 1, data={"note": kept[1]}, causal_links=[secret])))
    memory.core.add_event(make_event(secret, 5, 6, 7, type=kind, data={key: value}))  # shares a row
    memory.core.add_event(make_event("other", 5, 6, 8))
    memory.core.add_projection(make_event(secret, 5, 6, 9, branch="plan", data={key: value}))
    memory.commit()
    ok(memory.call("promote_branch", {"branch": "plan"}))


def test_erase_is_durable_and_the_reopened_memory_equals_the_live_one(url):
    with open_memory(url) as memory:
        write_distinctive(memory)
        assert memory.erase([ERASED[0]]) == 4  # two on main, the projection and its promotion copy
        ok(memory.call("add_event", event("after", 9)))
        live = versions(memory.core)
        assert memory.last_erasure()[1:] == (4, "erase (ids)")
    with open_memory(url) as reopened:
        assert versions(reopened.core) == live
        assert reopened.core.get(KEPT[0]).causal_links == [ERASED[0]]
        assert reopened.core.get(ERASED[0]) is None


def test_erase_where_and_direct_erasures_are_durable(url):
    with open_memory(url) as memory:
        write_distinctive(memory)
        assert memory.erase_where(where={ERASED[2]: ERASED[3]}) == 4
        memory.core.erase(["other"])  # on the store directly: kept by the next commit
        memory.commit()
        live = versions(memory.core)
        assert memory.last_erasure()[2] == "core.erase on the store directly"
    with open_memory(url) as reopened:
        assert versions(reopened.core) == live
        assert {e.id for e in reopened.core.get_all_events()} == {KEPT[0]}


def test_a_refused_erasure_changes_nothing(url):
    with open_memory(url) as memory:
        write_distinctive(memory)
        before = versions(memory.core)
        with pytest.raises(ValueError, match="at least one condition"):
            memory.erase_where()
        with pytest.raises(TypeError, match="erase takes a list of ids"):
            memory.erase(ERASED[0])
        assert memory.erase(["no-such-id"]) == 0
        assert versions(memory.core) == before
        assert memory.last_erasure() is None


def test_snapshots_written_after_an_erasure_hold_none_of_it(url, tmp_path):
    path = tmp_path / "after.orv"
    with open_memory(url) as memory:
        write_distinctive(memory)
        memory.erase([ERASED[0]])
        memory.export_snapshot(path)
    written = path.read_bytes()
    for text in ERASED[1:]:
        assert text.encode() not in written
    assert KEPT[1].encode() in written


# ---- the bytes -------------------------------------------------------------------------


def _absent_and_present(blobs: dict[str, bytes], erased: tuple[str, ...], kept: tuple[str, ...]) -> None:
    everything = b"".join(blobs.values())
    for text in erased[1:]:
        found = [name for name, blob in blobs.items() if text.encode() in blob]
        assert not found, f"{text} still in {found}"
    # The erased id stays as the link text of the kept event.
    assert everything.count(erased[0].encode()) >= 1
    for text in kept:
        assert text.encode() in everything, f"{text} missing: the scan would not find anything"


def test_sqlite_files_hold_no_byte_of_what_was_erased(tmp_path):
    url = f"sqlite:///{tmp_path}/memory.db"
    erased, kept = fresh(ERASED), fresh(KEPT)
    with open_memory(url) as memory:
        write_distinctive(memory, erased, kept)
        before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
        assert any(erased[3].encode() in blob for blob in before.values())  # the scan can see it
        memory.erase([erased[0]])
        during = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
        _absent_and_present(during, erased, kept)  # erased and committed: already gone while the memory is open
    after = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    assert "memory.db" in after
    _absent_and_present(after, erased, kept)
    # The link text of the kept event is the only place the erased id remains.
    con = sqlite3.connect(tmp_path / "memory.db")
    try:
        assert [r[0] for r in con.execute("SELECT kind FROM changes WHERE kind = 'erase'")] == ["erase"]
        (at, count, rule) = con.execute("SELECT at, versions, rule FROM erasures").fetchone()
        assert (count, rule) == (4, "erase (ids)") and erased[0] not in at
    finally:
        con.close()


def _relation_files(conninfo: str, relation: str) -> list[Path]:
    """The files of a table, its TOAST table and their indexes, after a CHECKPOINT."""
    with psycopg.connect(conninfo, autocommit=True) as conn:
        conn.execute("CHECKPOINT")
        (data_directory,) = conn.execute("SHOW data_directory").fetchone()
        rows = conn.execute(
            """SELECT pg_relation_filepath(c.oid) FROM pg_class c
               WHERE c.oid = %s::regclass
                  OR c.oid = (SELECT reltoastrelid FROM pg_class WHERE oid = %s::regclass)
                  OR c.oid IN (SELECT indexrelid FROM pg_index WHERE indrelid = %s::regclass
                               OR indrelid = (SELECT reltoastrelid FROM pg_class WHERE oid = %s::regclass))""",
            (relation, relation, relation, relation),
        ).fetchall()
    paths: list[Path] = []
    for (relative,) in rows:
        base = Path(data_directory) / relative
        paths.extend(sorted(base.parent.glob(base.name + "*")))  # segments .1, .2 and the forks
    return paths


def test_postgres_files_hold_no_byte_of_what_was_erased_and_others_reload(postgres_server):  # noqa: F811
    url = memory_url(postgres_server)
    conninfo = postgres_server
    erased, kept = fresh(ERASED), fresh(KEPT)
    with open_memory(url) as memory, open_memory(url) as other:
        write_distinctive(memory, erased, kept)
        other.refresh()
        assert any(e.id == erased[0] for e in other.core.get_all_events())
        before = {str(p): p.read_bytes() for p in _relation_files(conninfo, "orvelin_changes")}
        assert any(erased[3].encode() in blob for blob in before.values())  # the scan can see it
        memory.erase([erased[0]])
        after = {str(p): p.read_bytes() for p in _relation_files(conninfo, "orvelin_changes")}
        _absent_and_present(after, erased, kept)
        # The other process sees the marker among the new rows and reloads from the rows.
        other.refresh()
        assert versions(other.core) == versions(memory.core)
        assert other.core.get(erased[0]) is None
        ok(other.call("add_event", event("from-other", 20)))
    after_write = {str(p): p.read_bytes() for p in _relation_files(conninfo, "orvelin_changes")}
    for text in erased[1:]:
        assert not any(text.encode() in blob for blob in after_write.values())  # nothing written back


# ---- retention -------------------------------------------------------------------------


def test_retention_erases_what_is_older_than_the_period_at_open(url):
    now = datetime.now(UTC)
    with open_memory(url) as memory:
        for days, name in ((200, "ancient"), (100, "old"), (1, "recent")):
            e = make_event(name, 0, 1, 0)
            e.recorded_at = now - timedelta(days=days)
            memory.core.add_event(e)
    with open_memory(url, retain=timedelta(days=90)) as memory:
        assert [e.id for e in memory.core.get_all_events()] == ["recent"]
        assert memory.last_erasure()[1:] == (2, "retention P90D")
        assert memory.retain == timedelta(days=90)
    with open_memory(url) as memory:
        assert [e.id for e in memory.core.get_all_events()] == ["recent"]


def test_retention_runs_again_during_a_commit_once_an_hour_has_passed(tmp_path):
    old = make_event("old", 0, 1, 0)
    old.recorded_at = datetime.now(UTC) - timedelta(days=100)
    with open_memory(f"sqlite:///{tmp_path}/m.db", retain=timedelta(days=90)) as memory:
        memory.core.add_event(old)
        memory.commit()  # within the hour: kept
        assert memory.core.get("old") is not None
        memory._retained_at -= 3601  # an hour later
        new = make_event("new", 0, 1, 0)
        new.recorded_at = datetime.now(UTC)
        memory.core.add_event(new)
        memory.commit()
        assert memory.core.get("old") is None and memory.core.get("new") is not None
        assert memory.last_erasure()[1:] == (1, "retention P90D")


@pytest.mark.parametrize("retain", [timedelta(0), timedelta(days=-1), 90], ids=["zero", "negative", "not-a-timedelta"])
def test_a_retention_period_must_be_positive(tmp_path, retain):
    with pytest.raises(ValueError, match="retain must be a positive"):
        open_memory(f"sqlite:///{tmp_path}/m.db", retain=retain)
    assert not (tmp_path / "m.db").exists()


# ---- older memories --------------------------------------------------------------------

_SCHEMA_1 = (
    "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID",
    """CREATE TABLE changes (seq INTEGER PRIMARY KEY,
        kind TEXT NOT NULL CHECK (kind IN ('append', 'refute', 'unrefute', 'prune')),
        branch TEXT, count INTEGER NOT NULL, records BLOB NOT NULL)""",
)


def test_a_memory_of_schema_version_1_opens_and_can_erase(tmp_path):
    path = tmp_path / "old.db"
    core = orvelin.TemporalCore()
    core.start_journal()
    core.add_event(make_event("old-secret", 0, 1, 1))
    core.add_event(make_event("old-kept", 0, 1, 2))
    con = sqlite3.connect(path)
    con.execute("PRAGMA application_id = 1330796109")
    con.execute("PRAGMA user_version = 1")
    for statement in _SCHEMA_1:
        con.execute(statement)
    con.execute("INSERT INTO metadata VALUES ('compacted_through', '0')")
    con.execute("INSERT INTO changes VALUES (1, 'append', NULL, 2, ?)", (core.take_journal(),))
    con.commit()
    con.close()
    with open_memory(f"sqlite:///{path}") as memory:
        assert memory.erase(["old-secret"]) == 1
    with open_memory(f"sqlite:///{path}") as memory:
        assert [e.id for e in memory.core.get_all_events()] == ["old-kept"]
    con = sqlite3.connect(path)
    assert con.execute("PRAGMA user_version").fetchone() == (3,)
    con.close()
    assert b"old-secret" not in path.read_bytes()


def test_a_newer_schema_is_still_refused(tmp_path):
    path = tmp_path / "new.db"
    con = sqlite3.connect(path)
    con.execute("PRAGMA application_id = 1330796109")
    con.execute("PRAGMA user_version = 99")
    con.execute("CREATE TABLE t (x)")
    con.commit()
    con.close()
    with pytest.raises(MemoryUnavailable, match="newer"):
        open_memory(f"sqlite:///{path}")


_POSTGRES_SCHEMA_1 = (
    "CREATE TABLE orvelin_metadata (key text PRIMARY KEY, value text NOT NULL)",
    """CREATE TABLE orvelin_memories (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
        name text NOT NULL UNIQUE, created_at timestamptz NOT NULL DEFAULT now())""",
    """CREATE TABLE orvelin_changes (memory integer NOT NULL REFERENCES orvelin_memories (id),
        seq bigint NOT NULL, writer bigint NOT NULL,
        kind text NOT NULL CHECK (kind IN ('append', 'refute', 'unrefute', 'prune')),
        branch text, count integer NOT NULL, records bytea NOT NULL, PRIMARY KEY (memory, seq))""",
    "INSERT INTO orvelin_metadata VALUES ('schema_version', '1')",
)


def test_postgres_tables_of_schema_version_1_are_upgraded_and_can_erase(postgres_server):  # noqa: F811
    database = f"old_{uuid.uuid4().hex[:8]}"
    with psycopg.connect(postgres_server.replace("/orvelin?", "/postgres?"), autocommit=True) as admin:
        admin.execute(f'CREATE DATABASE "{database}"')
    conninfo = postgres_server.replace("/orvelin?", f"/{database}?")
    core = orvelin.TemporalCore()
    core.start_journal()
    core.add_event(make_event("old-secret", 0, 1, 1))
    core.add_event(make_event("old-kept", 0, 1, 2))
    with psycopg.connect(conninfo, autocommit=True) as con:
        for statement in _POSTGRES_SCHEMA_1:
            con.execute(statement)
        con.execute("INSERT INTO orvelin_memories (name) VALUES ('old')")
        con.execute("INSERT INTO orvelin_changes VALUES (1, 1, 7, 'append', NULL, 2, %s)", (core.take_journal(),))
    url = memory_url(conninfo, "old")
    with open_memory(url) as memory:
        assert memory.erase(["old-secret"]) == 1
    with open_memory(url) as memory:
        assert [e.id for e in memory.core.get_all_events()] == ["old-kept"]
    with psycopg.connect(conninfo, autocommit=True) as con:
        assert con.execute("SELECT value FROM orvelin_metadata WHERE key = 'schema_version'").fetchone() == ("3",)
        assert con.execute("SELECT versions, rule FROM orvelin_erasures").fetchall() == [(1, "erase (ids)")]
