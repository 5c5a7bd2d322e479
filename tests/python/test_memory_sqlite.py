"""SQLite memories: URLs, the file a person can read, one owner at a time, and files that
are not orvelin memories refused without a byte changed."""

from __future__ import annotations

import os
import sqlite3
import subprocess
import sys
from pathlib import Path

import orvelin
import orvelin_agent
import pytest
from conftest import make_event
from orvelin_agent import open_memory
from orvelin_agent.memory import MemoryInUse, MemoryUnavailable
from orvelin_agent.memory.sqlite import APPLICATION_ID, SCHEMA_VERSION

EVENT = {"id": "a", "valid_from": "2024-05-01T10:00:00Z", "valid_to": "2024-05-01T10:01:00Z"}


def ids(url: str) -> list[str]:
    with open_memory(url) as memory:
        return [e.id for e in memory.core.get_all_events()]


def files(folder: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file()}


# ---- URLs -----------------------------------------------------------------------------


def test_three_slashes_are_relative_and_four_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    with open_memory("sqlite:///sub/rel.db") as memory:
        memory.call("add_event", EVENT)
    with open_memory(f"sqlite:///{tmp_path}/sub/abs.db") as memory:  # tmp_path starts with "/"
        memory.call("add_event", EVENT)
    assert sorted(p.name for p in (tmp_path / "sub").iterdir()) == ["abs.db", "rel.db"]
    # The relative path was resolved once, at open: a later chdir changes nothing.
    with open_memory("sqlite:///sub/rel.db") as memory:
        monkeypatch.chdir("/")
        memory.call("add_event", dict(EVENT, id="b"))
    assert ids(f"sqlite:///{tmp_path}/sub/rel.db") == ["a", "b"]
    with open_memory(f"sqlite:///{tmp_path}/with%20space%23.db") as memory:
        assert memory.url.endswith("with%20space%23.db")
    assert (tmp_path / "with space#.db").is_file()


@pytest.mark.parametrize(
    ("url", "message"),
    [
        ("memory.db", "has no scheme: use sqlite:///PATH"),
        ("mysql://host/db", "unknown memory URL scheme 'mysql'"),
        ("file:///tmp/memory.db", "unknown memory URL scheme 'file'"),
        ("sqlite:memory.db", "write sqlite:///relative/path.db or sqlite:////absolute/path.db"),
        ("sqlite://host/memory.db", "(no host)"),
        ("sqlite:///", "names no file"),
        ("sqlite:///folder/", "names no file"),
        ("sqlite:///a#b.db", "write it as %23"),
        ("sqlite:///memory.db?synchronous=off", "use synchronous=full (the default) or synchronous=normal"),
        ("sqlite:///memory.db?cache=shared", "unknown parameter 'cache'"),
    ],
    ids=lambda value: value if "/" in value or "." in value else None,
)
def test_urls_that_name_no_sqlite_memory_are_refused_and_create_nothing(tmp_path, monkeypatch, url, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(MemoryUnavailable) as raised:
        open_memory(url)
    assert message in str(raised.value)
    assert list(tmp_path.iterdir()) == []


def test_a_password_never_appears_in_a_message():
    with pytest.raises(MemoryUnavailable) as raised:
        open_memory("mysqlx://agent:s3cret@db.invalid/memory?password=s3cret")
    assert "s3cret" not in str(raised.value)


def test_synchronous_is_full_unless_normal_is_asked_for(tmp_path):
    def synchronous(url: str) -> int:
        with open_memory(url) as memory:
            (level,) = memory._backend._connection().execute("PRAGMA synchronous").fetchone()
            return int(level)

    assert synchronous(f"sqlite:///{tmp_path}/a.db") == 2  # FULL
    assert synchronous(f"sqlite:///{tmp_path}/b.db?synchronous=normal") == 1
    assert synchronous(f"sqlite:///{tmp_path}/c.db?synchronous=FULL") == 2


# ---- the file -------------------------------------------------------------------------


def test_the_file_is_an_ordinary_sqlite_database_a_person_can_read(tmp_path):
    path = tmp_path / "memory.db"
    with open_memory(f"sqlite:///{path}") as memory:
        memory.call("add_event", EVENT)
        memory.call("add_projection", dict(EVENT, id="p", branch_id="plan"))
        memory.call("refute_branch", {"branch": "plan"})
    con = sqlite3.connect(path)
    try:
        assert con.execute("PRAGMA application_id").fetchone() == (APPLICATION_ID,)
        assert con.execute("PRAGMA user_version").fetchone() == (SCHEMA_VERSION,)
        assert con.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        tables = dict(con.execute("SELECT name, sql FROM sqlite_schema WHERE type = 'table'").fetchall())
        assert sorted(tables) == ["changes", "erasures", "metadata"]
        columns = [row[1] for row in con.execute("PRAGMA table_info(changes)")]
        assert columns == ["seq", "kind", "branch", "count", "records"]
        rows = con.execute("SELECT kind, branch, count FROM changes ORDER BY seq").fetchall()
        # The two appends were merged into one row when the memory closed.
        assert rows == [("append", None, 2), ("refute", "plan", 0)]
        metadata = dict(con.execute("SELECT key, value FROM metadata"))
        assert metadata["format"] == "orvelin memory"
        assert metadata["created_by"] == f"orvelin {orvelin.__version__}"
    finally:
        con.close()


def test_appends_written_one_call_at_a_time_are_merged_when_the_memory_closes(tmp_path):
    url = f"sqlite:///{tmp_path}/memory.db"
    with open_memory(url) as memory:
        for i in range(40):
            memory.call("add_event", dict(EVENT, id=f"e{i}"))
            if i == 19:
                memory.call("refute_branch", {"branch": "x"})
        assert len(memory._backend.read(0)) == 41
        before = [(e.id, e.recorded_at) for e in memory.core.get_all_events()]
    with open_memory(url) as memory:
        assert [(r.seq, len(r.records) > 100) for r in memory._backend.read(0)] == [(20, True), (21, False), (41, True)]
        assert [(e.id, e.recorded_at) for e in memory.core.get_all_events()] == before
        memory.call("add_event", dict(EVENT, id="later"))
        assert [r.seq for r in memory._backend.read(0)] == [20, 21, 41, 42]
    assert ids(url) == [e for e, _ in before] + ["later"]


# ---- one owner --------------------------------------------------------------------------


def test_a_second_opener_is_told_the_memory_is_in_use(tmp_path):
    url = f"sqlite:///{tmp_path}/memory.db"
    code = (
        "import sys\n"
        "from orvelin_agent import open_memory\n"
        "from orvelin_agent.memory import MemoryInUse\n"
        "try:\n"
        f"    open_memory({url!r})\n"
        "except MemoryInUse as err:\n"
        "    print(err)\n"
        "    sys.exit(3)\n"
    )
    env = {**os.environ, "PYTHONPATH": os.path.dirname(os.path.dirname(orvelin_agent.__file__))}
    with open_memory(url) as memory:
        with pytest.raises(MemoryInUse, match="is in use: another process or memory object has it open"):
            open_memory(url)
        other = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        assert other.returncode == 3, other.stderr
        assert "is in use" in other.stdout
        memory.call("add_event", EVENT)  # the owner carries on
    assert ids(url) == ["a"]


# ---- what is not an orvelin memory ----------------------------------------------------


def _foreign_database(path: Path) -> None:
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE notes (body TEXT)")
    con.execute("INSERT INTO notes VALUES ('mine')")
    con.commit()
    con.close()


def _other_application(path: Path) -> None:
    con = sqlite3.connect(path)
    con.execute("PRAGMA application_id = 1234")
    con.commit()
    con.close()


def _newer_schema(path: Path) -> None:
    with open_memory(f"sqlite:///{path}") as memory:
        memory.call("add_event", EVENT)
    con = sqlite3.connect(path)
    con.execute(f"PRAGMA user_version = {SCHEMA_VERSION + 1}")
    con.commit()
    con.close()


def _newer_schema_in_the_log(path: Path) -> None:
    """The newer version sits in the write-ahead log, not yet in the file's header."""
    with open_memory(f"sqlite:///{path}") as memory:
        memory.call("add_event", EVENT)
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode = WAL")
    con.execute(f"PRAGMA user_version = {SCHEMA_VERSION + 7}")
    con.commit()
    con.setconfig(sqlite3.SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, True)
    con.close()


def _text(path: Path) -> None:
    path.write_text("remember the milk\n" * 20)


def _short(path: Path) -> None:
    path.write_bytes(b"SQLite format 3\x00")


def _snapshot(path: Path) -> None:
    core = orvelin.TemporalCore()
    core.add_event(make_event("snap"))
    orvelin.TemporalPersistence(core).save(str(path))


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (_text, "is not a SQLite database, so not an orvelin memory; it was left untouched"),
        (_short, "is not a SQLite database"),
        (_snapshot, "is not a SQLite database"),
        (_foreign_database, "is a SQLite database of another application (application_id 0x00000000)"),
        (_other_application, "is a SQLite database of another application (application_id 0x000004d2)"),
        (_newer_schema, f"holds an orvelin memory of schema version {SCHEMA_VERSION + 1}, newer than this"),
        (_newer_schema_in_the_log, f"holds an orvelin memory of schema version {SCHEMA_VERSION + 7}"),
    ],
    ids=lambda value: value.__name__.strip("_") if callable(value) else None,
)
def test_what_is_not_an_orvelin_memory_is_refused_untouched(tmp_path, make, message):
    path = tmp_path / "memory.db"
    make(path)
    before = files(tmp_path)
    with pytest.raises(MemoryUnavailable) as raised:
        open_memory(f"sqlite:///{path}")
    assert message in str(raised.value)
    assert "upgrade orvelin" in str(raised.value) or "newer" not in message
    assert files(tmp_path) == before


def test_a_directory_is_refused(tmp_path):
    with pytest.raises(MemoryUnavailable, match="is a directory, not an orvelin memory"):
        open_memory(f"sqlite:///{tmp_path}")
    with pytest.raises(MemoryUnavailable, match="cannot open"):
        open_memory(f"sqlite:///{tmp_path}/missing/folder/memory.db")
    assert list(tmp_path.iterdir()) == []


def test_an_empty_file_or_database_becomes_a_memory(tmp_path):
    (tmp_path / "empty.db").write_bytes(b"")
    sqlite3.connect(tmp_path / "blank.db").execute("VACUUM").connection.close()
    for name in ("empty.db", "blank.db"):
        with open_memory(f"sqlite:///{tmp_path}/{name}") as memory:
            memory.call("add_event", EVENT)
        assert ids(f"sqlite:///{tmp_path}/{name}") == ["a"]


# ---- the files on disk ------------------------------------------------------------------


def test_a_closed_memory_of_one_event_is_small(tmp_path):
    # The log's working length is reserved in the log itself, which goes at close; none of it
    # may stay behind as free pages in the database.
    with open_memory(f"sqlite:///{tmp_path}/m.db") as memory:
        memory.call("add_event", EVENT)
    assert [p.name for p in tmp_path.iterdir()] == ["m.db"]
    assert (tmp_path / "m.db").stat().st_size <= 64 * 1024
    assert ids(f"sqlite:///{tmp_path}/m.db") == ["a"]


def test_memory_files_are_private_whatever_the_umask_and_existing_modes_stay(tmp_path):
    old = os.umask(0o022)
    try:
        with open_memory(f"sqlite:///{tmp_path}/new.db") as memory:
            memory.call("add_event", EVENT)
            modes = {p.name: p.stat().st_mode & 0o777 for p in tmp_path.iterdir()}
        assert modes == {"new.db": 0o600, "new.db-wal": 0o600}
        kept = tmp_path / "kept.db"
        kept.touch(mode=0o640)
        kept.chmod(0o640)
        with open_memory(f"sqlite:///{kept}") as memory:
            memory.call("add_event", EVENT)
        assert kept.stat().st_mode & 0o777 == 0o640
    finally:
        os.umask(old)


def test_a_tilde_names_the_home_folder(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    with open_memory("sqlite:///~/home.db") as memory:
        memory.call("add_event", EVENT)
        assert memory.url == "sqlite:///~/home.db"
    assert ids(f"sqlite:///{tmp_path}/home.db") == ["a"]
    with pytest.raises(MemoryUnavailable, match="home folder of an unknown user"):
        open_memory("sqlite:///~no-such-user-here/x.db")
