"""Snapshot files as a Python user sees them: the byte layout, round trips and merges, every
load error with its message, saves that fail without touching an existing snapshot, loads
that fail without touching the store, and a golden file of format version 1."""

from __future__ import annotations

import gc
import importlib.util
import os
import pathlib
import resource
import shutil
import signal
import stat
import struct
import tempfile
from datetime import UTC, datetime, timedelta

import orvelin
import pytest
from conftest import make_event, ts

UTC = UTC
GOLDEN_DIR = pathlib.Path(__file__).with_name("golden")
TRUNCATED = "persistence: read failed (truncated)"
EMPTY_SNAPSHOT = b"ORVELIN-TP" + bytes([1, 0, 0, 0]) + bytes(4) + bytes(4)
NOBODY = 65534


# ---- helpers --------------------------------------------------------------------------


def u32(n: int) -> bytes:
    return struct.pack("<I", n)


def i64(n: int) -> bytes:
    return struct.pack("<q", n)


def f64(x: float) -> bytes:
    return struct.pack("<d", x)


def s(text: str | bytes) -> bytes:
    raw = text.encode() if isinstance(text, str) else text
    return u32(len(raw)) + raw


def header(events: int, version: int = 1) -> bytes:
    return b"ORVELIN-TP" + u32(version) + u32(events)


def record(
    id: str,
    ns: int = 0,
    *,
    data: list[tuple[str, str]] = (),
    links: list[str] = (),
    branch: str = "main",
    confidence: float = 1.0,
) -> bytes:
    """One event record as the format lays it out; all three times are `ns`."""
    out = s(id) + i64(ns) + i64(ns) + i64(ns) + s("type") + u32(len(data))
    for key, value in data:
        out += s(key) + s(value)
    out += u32(len(links)) + b"".join(s(link) for link in links)
    return out + s(branch) + f64(confidence)


def fields(e: orvelin.TemporalEvent) -> tuple:
    return (e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, e.data, e.causal_links, e.branch_id, e.confidence)


def contents(core: orvelin.TemporalCore) -> tuple:
    """Everything a store holds that a snapshot could change."""
    return ([fields(e) for e in core.get_all_events()], sorted(core.get_refuted_branches()))


def save(core: orvelin.TemporalCore, path: pathlib.Path) -> bytes:
    orvelin.TemporalPersistence(core).save(str(path))
    return path.read_bytes()


def load_into(core: orvelin.TemporalCore, path: pathlib.Path) -> None:
    orvelin.TemporalPersistence(core).load(str(path))


class Cursor:
    """Reads the fields of a snapshot front to back."""

    def __init__(self, data: bytes) -> None:
        self.data, self.at = data, 0

    def take(self, fmt: str):
        (value,) = struct.unpack_from(fmt, self.data, self.at)
        self.at += struct.calcsize(fmt)
        return value

    def u32(self) -> int:
        return self.take("<I")

    def i64(self) -> int:
        return self.take("<q")

    def f64(self) -> float:
        return self.take("<d")

    def string(self) -> bytes:
        n = self.u32()
        self.at += n
        return self.data[self.at - n : self.at]


def failure_in_child(action, *, unprivileged: bool = False, file_size_limit: int | None = None) -> str:
    """Runs `action` in a forked child, optionally without root's privileges or with a
    limit on the size of files it writes; returns the text of the RuntimeError it raised
    ("" if none)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: report through the pipe, never return into pytest
        try:
            os.close(read_end)
            if unprivileged and os.geteuid() == 0:
                os.setgid(NOBODY)
                os.setuid(NOBODY)
            if file_size_limit is not None:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
            action()
            message = ""
        except RuntimeError as error:
            message = str(error)
        except BaseException as error:  # noqa: BLE001 - reported to the parent instead
            message = f"child failed: {type(error).__name__}: {error}"
        finally:
            os.write(write_end, message.encode())
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        message = pipe.read().decode()
    os.waitpid(pid, 0)
    return message


def sample_store() -> orvelin.TemporalCore:
    core = orvelin.TemporalCore()
    core.add_event(make_event("a", 1, 2, 3, type="t", data={"k": "v"}, links=["b"]))
    core.add_event(make_event("p", 4, 5, 6, branch="plan", confidence=0.5))
    core.refute_branch("plan")
    return core


@pytest.fixture
def snapshot(tmp_path) -> pathlib.Path:
    """An existing good snapshot of the sample store."""
    path = tmp_path / "snap.bin"
    save(sample_store(), path)
    return path


@pytest.fixture
def readonly_dir():
    """A directory the test process (or, under root, its unprivileged child) cannot write,
    holding a snapshot that anyone may write."""
    path = pathlib.Path(tempfile.mkdtemp())
    save(sample_store(), path / "snap.bin")
    (path / "snap.bin").chmod(0o666)
    path.chmod(0o555)
    yield path
    path.chmod(0o755)
    shutil.rmtree(path)


# ---- the class ------------------------------------------------------------------------


def test_format_version_is_a_read_only_class_property(core):
    persistence = orvelin.TemporalPersistence(core)
    assert orvelin.TemporalPersistence.format_version == 1
    assert persistence.format_version == 1
    with pytest.raises(AttributeError):
        orvelin.TemporalPersistence.format_version = 2
    with pytest.raises(AttributeError):
        persistence.format_version = 2
    assert orvelin.TemporalPersistence.format_version == 1


def test_persistence_keeps_its_core_alive(tmp_path):
    persistence = orvelin.TemporalPersistence(sample_store())
    gc.collect()
    persistence.save(str(tmp_path / "snap.bin"))
    persistence.load(str(tmp_path / "snap.bin"))
    loaded = orvelin.TemporalCore()
    load_into(loaded, tmp_path / "snap.bin")
    assert contents(loaded) == contents(sample_store())


def test_paths_are_str_bytes_or_path_objects(core, tmp_path):
    persistence = orvelin.TemporalPersistence(core)
    path = tmp_path / "snap.bin"
    persistence.save(path)
    persistence.load(path)
    persistence.save(str(path))
    persistence.load(path=os.fsencode(path))
    persistence.save(path=os.fsencode(path))
    assert path.read_bytes() == EMPTY_SNAPSHOT


# ---- the byte layout ------------------------------------------------------------------


def test_empty_store_is_exactly_22_bytes(core, tmp_path):
    data = save(core, tmp_path / "empty.bin")
    assert len(data) == 22
    assert data == EMPTY_SNAPSHOT


def test_byte_layout_field_by_field(core, tmp_path):
    core.add_event(
        make_event(
            "e1", 1, 2, 3, type="action", data={"b": "2", "a": "1", "é": "x"}, links=["x", "e1", "x"], confidence=0.25
        )
    )
    proj = make_event("p", 0, 0, 4, branch="plan", confidence=0.5)
    proj.valid_from = ts(-1, micros=1)  # -999,999 µs
    core.add_event(proj)
    core.refute_branch("plan")
    data = save(core, tmp_path / "small.bin")

    c = Cursor(data)
    assert data[:10] == b"ORVELIN-TP"
    c.at = 10
    assert c.u32() == 1  # format version
    assert c.u32() == 2  # events
    # first record
    assert c.string() == b"e1"
    assert (c.i64(), c.i64(), c.i64()) == (1_000_000_000, 2_000_000_000, 3_000_000_000)
    assert c.string() == b"action"
    assert c.u32() == 3
    assert [(c.string(), c.string()) for _ in range(3)] == [
        (b"a", b"1"),
        (b"b", b"2"),
        ("é".encode(), b"x"),
    ]  # ascending bytes
    assert c.u32() == 3
    assert [c.string() for _ in range(3)] == [b"x", b"e1", b"x"]  # link order, repeats kept
    assert c.string() == b"main"
    assert c.f64() == 0.25
    # second record
    assert c.string() == b"p"
    assert (c.i64(), c.i64(), c.i64()) == (-999_999_000, 0, 4_000_000_000)
    assert c.string() == b""
    assert c.u32() == 0
    assert c.u32() == 0
    assert c.string() == b"plan"
    assert c.f64() == 0.5
    # trailer
    assert c.u32() == 1
    assert c.string() == b"plan"
    assert c.at == len(data)
    assert data == (
        header(2)
        + s("e1")
        + i64(10**9)
        + i64(2 * 10**9)
        + i64(3 * 10**9)
        + s("action")
        + u32(3)
        + s("a")
        + s("1")
        + s("b")
        + s("2")
        + s("é")
        + s("x")
        + u32(3)
        + s("x")
        + s("e1")
        + s("x")
        + s("main")
        + f64(0.25)
        + s("p")
        + i64(-999_999_000)
        + i64(0)
        + i64(4 * 10**9)
        + s("")
        + u32(0)
        + u32(0)
        + s("plan")
        + f64(0.5)
        + u32(1)
        + s("plan")
    )


def test_all_versions_of_all_branches_in_append_order(core, tmp_path):
    core.add_event(make_event("e", 0, 1, 5, branch="x"))
    core.add_event(make_event("e", 0, 1, 1))  # older version, appended later
    core.add_event(make_event("f", 0, 1, 2, branch="y"))
    core.refute_branch("x")
    c = Cursor(save(core, tmp_path / "s.bin"))
    c.at = 14
    assert c.u32() == 3
    ids_and_branches = []
    for _ in range(3):
        id = c.string()
        c.at += 24
        c.string()
        for _ in range(2 * c.u32()):
            c.string()
        for _ in range(c.u32()):
            c.string()
        ids_and_branches.append((id, c.string()))
        c.f64()
    assert ids_and_branches == [(b"e", b"x"), (b"e", b"main"), (b"f", b"y")]
    assert (c.u32(), c.string()) == (1, b"x")


# ---- round trips and merges ---------------------------------------------------------------


def test_round_trip_reproduces_every_version(tmp_path):
    core = orvelin.TemporalCore()
    early = datetime(1677, 9, 21, 0, 12, 43, 145225, tzinfo=UTC)  # the extremes that fit
    late = datetime(2262, 4, 11, 23, 47, 16, 854775, tzinfo=UTC)
    e = make_event(
        "ünï", type="t\x00y", data={"": "", "k": "v\x00w", "z": "ß"}, links=["", "b"], branch="🌿", confidence=-0.0
    )
    e.valid_from, e.valid_to, e.recorded_at = early, late, ts(5, micros=7)
    core.add_event(e)
    core.add_event(make_event("", 1.5, 1, 2, confidence=1e300))
    core.add_event(make_event("ünï", 3, 4, 5))
    core.refute_branch("🌿")
    data = save(core, tmp_path / "s.bin")

    loaded = orvelin.TemporalCore()
    load_into(loaded, tmp_path / "s.bin")
    assert contents(loaded) == contents(core)
    assert loaded.is_refuted("🌿")
    assert save(loaded, tmp_path / "again.bin") == data


def test_branch_refuted_before_any_event_stays_refuted(core, tmp_path):
    core.refute_branch("b")
    data = save(core, tmp_path / "s.bin")
    assert data == header(0) + u32(1) + s("b")
    loaded = orvelin.TemporalCore()
    load_into(loaded, tmp_path / "s.bin")
    assert loaded.is_refuted("b")
    assert loaded.get_refuted_branches() == ["b"]


def test_main_in_the_refuted_list_is_ignored(core, tmp_path):
    (tmp_path / "s.bin").write_bytes(header(0) + u32(2) + s("main") + s("x"))
    load_into(core, tmp_path / "s.bin")
    assert core.get_refuted_branches() == ["x"]


def test_loading_merges_and_twice_doubles(snapshot):
    core = orvelin.TemporalCore()
    core.add_event(make_event("own", 0, 1, 0))
    load_into(core, snapshot)
    load_into(core, snapshot)
    saved = [fields(e) for e in sample_store().get_all_events()]
    assert [fields(e) for e in core.get_all_events()] == [fields(make_event("own", 0, 1, 0))] + saved + saved
    assert core.get_refuted_branches() == ["plan"]


def test_load_moves_the_clock_past_the_latest_recorded_at(core, tmp_path):
    future = datetime(2100, 1, 1, tzinfo=UTC)
    source = orvelin.TemporalCore()
    e = make_event("e")
    e.recorded_at = future
    source.add_event(e)
    save(source, tmp_path / "s.bin")
    load_into(core, tmp_path / "s.bin")
    assert core.now() > future


def test_equal_recorded_at_keeps_its_ranking_through_a_reload(core, tmp_path):
    core.add_event(make_event("e", 0, 1, 7, type="first"))
    core.add_event(make_event("e", 0, 1, 7, type="second"))
    assert core.get("e").type == "first"
    save(core, tmp_path / "s.bin")
    loaded = orvelin.TemporalCore()
    load_into(loaded, tmp_path / "s.bin")
    assert loaded.get("e").type == "first"
    assert loaded.get("e", as_of=ts(7)).type == "first"


def test_promoted_current_version_stays_current_through_a_reload(core, tmp_path):
    core.add_event(make_event("p", 0, 1, 1, type="stale", branch="plan"))
    core.add_event(make_event("p", 0, 1, 2, type="refined", branch="plan"))
    core.promote_branch("plan")
    assert core.get("p").type == "refined"
    save(core, tmp_path / "s.bin")
    loaded = orvelin.TemporalCore()
    load_into(loaded, tmp_path / "s.bin")
    assert loaded.get("p").type == "refined"
    assert loaded.get("p", branch="main").type == "refined"


def test_nanoseconds_are_truncated_toward_zero(core, tmp_path):
    (tmp_path / "s.bin").write_bytes(
        header(1)
        + s("e")
        + i64(1_999)
        + i64(-1_999)
        + i64(-999)
        + s("")
        + u32(0)
        + u32(0)
        + s("main")
        + f64(1.0)
        + u32(0)
    )
    load_into(core, tmp_path / "s.bin")
    e = core.get_all_events()[0]
    assert (e.valid_from, e.valid_to, e.recorded_at) == (ts(micros=1), ts(micros=-1), ts(0))


def test_repeated_data_key_keeps_its_first_value_and_trailing_bytes_are_ignored(core, tmp_path):
    (tmp_path / "s.bin").write_bytes(
        header(1) + record("e", data=[("z", "1"), ("k", "first"), ("k", "second")]) + u32(0) + b"junk"
    )
    load_into(core, tmp_path / "s.bin")
    assert core.get("e").data == {"k": "first", "z": "1"}


# ---- load errors ------------------------------------------------------------------------------

_two_records = header(3) + record("r1") + record("r2")
CORRUPT, VERSION = orvelin.SnapshotCorrupt, orvelin.SnapshotVersionError
# name -> (file content, message, class raised)
LOAD_ERRORS = {
    "empty file": (b"", TRUNCATED, CORRUPT),
    "short magic": (b"ORVELIN-T", TRUNCATED, CORRUPT),
    "short and wrong magic": (b"NOPE", TRUNCATED, CORRUPT),
    "bad magic": (
        b"ORVELIN-TX" + u32(1) + u32(0) + u32(0),
        "TemporalPersistence::load: bad magic in {path}",
        CORRUPT,
    ),
    "version cut": (b"ORVELIN-TP\x01\x00", TRUNCATED, CORRUPT),
    "version 2": (
        header(0, version=2) + u32(0),
        "TemporalPersistence::load: unsupported format version 2 in {path}",
        VERSION,
    ),
    "version 0": (header(0, version=0), "TemporalPersistence::load: unsupported format version 0 in {path}", VERSION),
    "version 2^32-1": (
        b"ORVELIN-TP" + u32(0xFFFFFFFF),
        "TemporalPersistence::load: unsupported format version 4294967295 in {path}",
        VERSION,
    ),
    "count cut": (b"ORVELIN-TP" + u32(1) + b"\x01", TRUNCATED, CORRUPT),
    "records missing": (header(2) + record("r1"), TRUNCATED, CORRUPT),
    "third record cut": (_two_records + record("r3")[:20], TRUNCATED, CORRUPT),
    "confidence cut": (header(1) + record("r1")[:-1], TRUNCATED, CORRUPT),
    "refuted count missing": (header(1) + record("r1"), TRUNCATED, CORRUPT),
    "refuted name cut": (header(0) + u32(2) + s("x") + u32(5) + b"ab", TRUNCATED, CORRUPT),
    "string at the bound without bytes": (header(1) + u32(268_435_456) + b"abc", TRUNCATED, CORRUPT),
    "string over the bound": (
        header(1) + u32(268_435_457),
        "persistence: absurdly long string (268435457 bytes) \u2014 file likely corrupt",
        CORRUPT,
    ),
    "absurd data value": (
        header(1) + s("e") + i64(0) * 3 + s("") + u32(1) + s("k") + u32(0xFFFFFFFF),
        "persistence: absurdly long string (4294967295 bytes) \u2014 file likely corrupt",
        CORRUPT,
    ),
    "absurd refuted name": (
        header(0) + u32(1) + u32(300_000_000),
        "persistence: absurdly long string (300000000 bytes) \u2014 file likely corrupt",
        CORRUPT,
    ),
    "event count far beyond the file": (header(0xFFFFFFFF) + record("r1"), TRUNCATED, CORRUPT),
    "link count far beyond the file": (
        header(1) + s("e") + i64(0) * 3 + s("") + u32(0) + u32(0xFFFFFFFF),
        TRUNCATED,
        CORRUPT,
    ),
}


@pytest.mark.parametrize("data, message, raised", LOAD_ERRORS.values(), ids=LOAD_ERRORS.keys())
def test_load_error_leaves_the_store_exactly_as_it_was(tmp_path, data, message, raised):
    path = tmp_path / "bad.bin"
    path.write_bytes(data)
    core = sample_store()
    before = contents(core)
    with pytest.raises(RuntimeError) as error:
        load_into(core, path)
    assert type(error.value) is raised
    assert str(error.value) == message.format(path=path)
    assert contents(core) == before
    assert core.get("r1") is None


# name -> (path below the test's folder, message): files that cannot be opened or read are
# no damage to any snapshot, and raise plain RuntimeError as before.
UNREADABLE = {
    "missing file": ("missing.bin", "TemporalPersistence::load: cannot open {path}"),
    "missing folder": ("no-such-dir/snap.bin", "TemporalPersistence::load: cannot open {path}"),
    "a folder": (".", TRUNCATED),
}


@pytest.mark.parametrize("name, message", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_a_file_that_cannot_be_read_raises_plain_runtime_error(tmp_path, name, message):
    path = str(tmp_path / name)
    core = sample_store()
    before = contents(core)
    with pytest.raises(RuntimeError) as error:
        orvelin.TemporalPersistence(core).load(path)
    assert type(error.value) is RuntimeError
    assert str(error.value) == message.format(path=path)
    assert contents(core) == before


def test_snapshot_errors_are_runtime_errors_of_the_module():
    for cls in (orvelin.SnapshotCorrupt, orvelin.SnapshotVersionError):
        assert issubclass(cls, RuntimeError) and cls.__module__ == "orvelin"
    assert not issubclass(orvelin.SnapshotCorrupt, orvelin.SnapshotVersionError)
    assert not issubclass(orvelin.SnapshotVersionError, orvelin.SnapshotCorrupt)


def test_load_errors_come_in_reading_order(core, tmp_path):
    path = tmp_path / "bad.bin"
    # A later absurd length does not hide a wrong version ...
    path.write_bytes(header(0, version=9) + u32(400_000_000))
    with pytest.raises(RuntimeError, match="unsupported format version 9"):
        load_into(core, path)
    # ... and an absurd length is reported before the bytes missing after it.
    path.write_bytes(header(1) + u32(400_000_000))
    with pytest.raises(RuntimeError, match="absurdly long string"):
        load_into(core, path)


def test_path_with_nul_is_refused_before_any_file_is_touched(tmp_path, snapshot):
    core = sample_store()
    before, old = contents(core), snapshot.read_bytes()
    persistence = orvelin.TemporalPersistence(core)
    bad = str(snapshot) + "\x00.tmp"
    # The text of a C++ error ends at the NUL, so the message shows the path up to it.
    with pytest.raises(RuntimeError) as error:
        persistence.save(bad)
    assert str(error.value) == f"TemporalPersistence::save: cannot open {snapshot}"
    with pytest.raises(RuntimeError) as error:
        persistence.load(bad)
    assert str(error.value) == f"TemporalPersistence::load: cannot open {snapshot}"
    assert snapshot.read_bytes() == old
    assert contents(core) == before
    assert os.listdir(tmp_path) == ["snap.bin"]


# ---- saves that fail -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "when",
    [
        datetime(1677, 9, 21, 0, 12, 43, 145224, tzinfo=UTC),
        datetime(2262, 4, 11, 23, 47, 16, 854776, tzinfo=UTC),
        datetime(1, 1, 1, tzinfo=UTC),
        datetime(9999, 12, 31, tzinfo=UTC),
    ],
    ids=["just before", "just after", "year 1", "year 9999"],
)
@pytest.mark.parametrize("field", ["valid_from", "valid_to", "recorded_at"])
def test_time_beyond_64_bit_nanoseconds_never_reaches_the_store(snapshot, when, field):
    # Such a time would make every later save fail, so Python refuses it where it enters;
    # the C++ save still refuses one given through the C++ interface (test_persistence.cpp).
    core = sample_store()
    e = make_event("late")
    with pytest.raises(ValueError, match=f"^{field} is outside the supported range "):
        setattr(e, field, when)
    core.add_event(e)
    orvelin.TemporalPersistence(core).save(str(snapshot))
    loaded = orvelin.TemporalCore()
    orvelin.TemporalPersistence(loaded).load(str(snapshot))
    assert contents(loaded) == contents(core)


def test_string_the_reader_would_refuse_is_refused_before_writing(snapshot):
    old = snapshot.read_bytes()
    core = orvelin.TemporalCore()
    core.add_event(make_event("e", type="x" * 268_435_457))
    with pytest.raises(RuntimeError) as error:
        orvelin.TemporalPersistence(core).save(str(snapshot))
    assert str(error.value) == "persistence: string too long to serialize"
    del core
    assert snapshot.read_bytes() == old
    assert os.listdir(snapshot.parent) == ["snap.bin"]


def test_save_into_a_missing_directory_creates_nothing(core, tmp_path):
    path = str(tmp_path / "no-such-dir" / "snap.bin")
    with pytest.raises(RuntimeError) as error:
        orvelin.TemporalPersistence(core).save(path)
    assert str(error.value) == "TemporalPersistence::save: cannot open " + path
    assert os.listdir(tmp_path) == []


def test_save_onto_a_directory_cannot_open(core, tmp_path):
    with pytest.raises(RuntimeError) as error:
        orvelin.TemporalPersistence(core).save(str(tmp_path))
    assert str(error.value) == f"TemporalPersistence::save: cannot open {tmp_path}"
    assert os.listdir(tmp_path) == []


def test_save_into_a_read_only_directory_keeps_the_snapshot(readonly_dir):
    path = readonly_dir / "snap.bin"
    old = path.read_bytes()
    core = orvelin.TemporalCore()
    core.add_event(make_event("new"))
    message = failure_in_child(lambda: orvelin.TemporalPersistence(core).save(str(path)), unprivileged=True)
    assert message == f"TemporalPersistence::save: cannot open {path}"
    assert path.read_bytes() == old
    assert os.listdir(readonly_dir) == ["snap.bin"]


@pytest.mark.parametrize(
    "events, limit, message",
    [
        (3000, 100_000, "persistence: write failed"),  # refused while the save is under way
        (1, 30, "TemporalPersistence::save: write failed for {path}"),  # refused at the final flush
    ],
    ids=["mid-save", "final flush"],
)
def test_write_failing_part_way_keeps_the_snapshot(snapshot, events, limit, message):
    old = snapshot.read_bytes()
    core = orvelin.TemporalCore()
    for i in range(events):
        core.add_event(make_event(f"e{i}", i, i + 1, i, type="x" * 1000))
    result = failure_in_child(lambda: orvelin.TemporalPersistence(core).save(str(snapshot)), file_size_limit=limit)
    assert result == message.format(path=snapshot)
    assert snapshot.read_bytes() == old
    assert os.listdir(snapshot.parent) == ["snap.bin"]


# ---- saves that succeed ------------------------------------------------------------------------


def test_replacing_keeps_the_mode(snapshot):
    snapshot.chmod(0o604)
    save(orvelin.TemporalCore(), snapshot)
    assert stat.S_IMODE(snapshot.stat().st_mode) == 0o604
    assert snapshot.read_bytes() == EMPTY_SNAPSHOT


@pytest.mark.parametrize("umask", [0o022, 0o027, 0o000, 0o277], ids=["022", "027", "000", "277"])
def test_a_new_file_is_private_whatever_the_umask(tmp_path, umask):
    previous = os.umask(umask)
    try:
        save(orvelin.TemporalCore(), tmp_path / "new.bin")
    finally:
        os.umask(previous)
    assert stat.S_IMODE((tmp_path / "new.bin").stat().st_mode) == 0o600


def test_successful_save_removes_temporaries_left_by_a_killed_save(core, snapshot):
    # A temporary named as a save names it, by a process that has since been killed.
    child = os.fork()
    if child == 0:
        os.kill(os.getpid(), signal.SIGKILL)
    os.waitpid(child, 0)
    stale = snapshot.parent / f".snap.bin.orvelin-tmp.{child}.k1ll3d"
    stale.write_bytes(b"ORVELIN-TP partial")
    other = snapshot.parent / f".other.bin.orvelin-tmp.{child}.k1ll3d"
    other.write_bytes(b"not ours")

    save(core, snapshot)
    assert sorted(os.listdir(snapshot.parent)) == [other.name, "snap.bin"]
    assert snapshot.read_bytes() == EMPTY_SNAPSHOT


def test_save_through_a_symbolic_link_updates_the_file_it_names(core, tmp_path, snapshot):
    link = tmp_path / "link.bin"
    link.symlink_to(snapshot)
    save(core, link)
    assert link.is_symlink()
    assert snapshot.read_bytes() == EMPTY_SNAPSHOT


# ---- the golden file of format version 1 ----------------------------------------------------------


def _golden_script():
    spec = importlib.util.spec_from_file_location("make_snapshot_v1", GOLDEN_DIR / "make_snapshot_v1.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_golden_v1_is_read_by_todays_reader(core):
    load_into(core, GOLDEN_DIR / "snapshot_v1.bin")
    opened = datetime(2024, 1, 2, 3, 4, 5, 123456, tzinfo=UTC)
    before_epoch = datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)
    assert [fields(e) for e in core.get_all_events()] == [
        (
            "door-opened",
            opened,
            opened + timedelta(seconds=1.5),
            datetime(2024, 1, 2, 3, 4, 6, tzinfo=UTC),
            "perception",
            {"camera": "c1", "sensor": "front"},
            [],
            "main",
            1.0,
        ),
        (
            "alarm",
            before_epoch,
            ts(1),
            datetime(2024, 1, 2, 3, 4, 7, tzinfo=UTC),
            "action",
            {"B": "", "é": "ü"},
            ["door-opened", "door-opened", "unknown"],
            "main",
            0.75,
        ),
        (
            "alarm",
            before_epoch,
            ts(2),
            datetime(2024, 1, 2, 3, 4, 7, tzinfo=UTC),
            "action-refined",
            {},
            ["door-opened"],
            "main",
            0.5,
        ),
        (
            "intruder",
            opened,
            opened + timedelta(minutes=5),
            datetime(2024, 1, 2, 3, 4, 8, tzinfo=UTC),
            "prediction",
            {"by": "planner"},
            ["alarm"],
            "threat",
            0.3,
        ),
    ]
    assert core.get_refuted_branches() == ["threat"]
    assert core.get("alarm").type == "action"  # the first of two equal recording times
    assert core.get("intruder") is None


def test_golden_v1_is_reproduced_byte_for_byte_by_todays_writer(tmp_path):
    golden = (GOLDEN_DIR / "snapshot_v1.bin").read_bytes()
    assert save(_golden_script().build_store(), tmp_path / "written.bin") == golden
    reloaded = orvelin.TemporalCore()
    load_into(reloaded, GOLDEN_DIR / "snapshot_v1.bin")
    assert save(reloaded, tmp_path / "resaved.bin") == golden
