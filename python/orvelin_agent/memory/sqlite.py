"""A memory in one SQLite file, owned by one memory object at a time.

The file is an ordinary SQLite database (``sqlite3 memory.db .schema`` shows it):

- ``metadata``: key/value text about the memory (what wrote it, when it was made, how far
  its rows were compacted);
- ``changes``: one row per journal entry, in replay order (records.Entry);
- ``erasures``: one audit row per erasure: when, how many versions, which rule (no id).

``PRAGMA application_id`` marks the file as an orvelin memory and ``PRAGMA user_version``
holds its schema version, so that a database of another application or of a newer orvelin
is refused before anything in it is changed; one of an older orvelin is upgraded at open.
``PRAGMA secure_delete`` is on, so that what a row held before an erasure rewrote it is
overwritten with zeros, and an erasure ends with a checkpoint that empties the log (see
erasure.py). The memory object holds SQLite's exclusive
lock from open to close: a second opener, in this process or another, is told the memory
is in use. Writes go through the write-ahead log, synchronous=FULL unless asked otherwise.
"""

from __future__ import annotations

import os
import sqlite3
import stat
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from datetime import UTC, datetime
from typing import NamedTuple
from urllib.parse import quote

import orvelin

from orvelin_agent.memory.backend import Row, StoreFailure
from orvelin_agent.memory.compaction import compact
from orvelin_agent.memory.erasure import Erased
from orvelin_agent.memory.errors import MemoryInUse, MemoryUnavailable
from orvelin_agent.memory.records import KINDS, Entry
from orvelin_agent.memory.url import SQLiteLocation

__all__ = ["APPLICATION_ID", "SCHEMA", "SCHEMA_VERSION", "SQLiteBackend"]

#: "ORVM" in ASCII: what `PRAGMA application_id` reads in an orvelin memory.
APPLICATION_ID = 0x4F52564D
#: Version 2 records refutations and promotions with their times (records.py, kinds 4 and 5);
#: version 3 adds erase markers among the rows and the audit table of erasures.
SCHEMA_VERSION = 3
_KIND_LIST = ", ".join(repr(kind) for kind in KINDS)
SCHEMA = (
    """CREATE TABLE metadata (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
) WITHOUT ROWID""",
    f"""CREATE TABLE changes (
    seq     INTEGER PRIMARY KEY,  -- replay order
    kind    TEXT NOT NULL CHECK (kind IN ({_KIND_LIST})),
    branch  TEXT,                 -- the branch of a refute, unrefute, prune or promote; NULL otherwise
    count   INTEGER NOT NULL,     -- versions an append added; an erase marker's generation; else 0
    records BLOB NOT NULL         -- the entry in the journal encoding
)""",
    """CREATE TABLE erasures (
    at       TEXT NOT NULL,     -- when, ISO 8601 UTC
    versions INTEGER NOT NULL,  -- how many versions went
    rule     TEXT NOT NULL      -- which rule asked for it; never an erased id
)""",
)
#: Below this many erased ids, the rows holding them are found by searching for each id;
#: above it, every append row is read once.
_SEARCHED_IDS = 16

#: About one automatic checkpoint's worth of log (1000 pages and their frame headers).
_LOG_RESERVE = 4200 * 1000
_RESERVE_CHUNK = 1 << 20
#: Memory files hold what users told an agent: owner only.
_PRIVATE = 0o600


class _Header(NamedTuple):
    application_id: int
    user_version: int
    pages: int


def _peek(path: str, shown: str) -> _Header | None:
    """The header fields of the database at `path`, None when there is no file.

    Read through SQLite as an immutable file: no lock, no journal, no write-ahead log, so
    nothing is touched. (Reading the bytes with open() and closing them would drop every
    lock this process holds on the file, a second opener's check would free the owner's.)
    """
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return None
    except OSError as err:
        raise MemoryUnavailable(f"cannot read {shown}: {err.strerror}") from err
    if stat.S_ISDIR(mode):
        raise MemoryUnavailable(f"{shown} is a directory, not an orvelin memory")
    if not stat.S_ISREG(mode):
        raise MemoryUnavailable(f"{shown} is not a regular file, so not an orvelin memory")
    try:
        con = sqlite3.connect(f"file:{quote(path)}?mode=ro&immutable=1", uri=True, check_same_thread=False)
    except sqlite3.Error as err:
        raise MemoryUnavailable(f"cannot read {shown}: {err}") from err
    try:
        (application_id,) = con.execute("PRAGMA application_id").fetchone()
        (user_version,) = con.execute("PRAGMA user_version").fetchone()
        (pages,) = con.execute("PRAGMA page_count").fetchone()
    except sqlite3.DatabaseError as err:
        raise MemoryUnavailable(
            f"{shown} is not a SQLite database, so not an orvelin memory; it was left untouched"
        ) from err
    finally:
        con.close()
    return _Header(int(application_id), int(user_version), int(pages))


def _newer_schema(shown: str, version: int) -> MemoryUnavailable:
    return MemoryUnavailable(
        f"{shown} holds an orvelin memory of schema version {version}, newer than this orvelin "
        f"{orvelin.__version__} reads (version {SCHEMA_VERSION}): upgrade orvelin to open it; "
        "the file was left untouched"
    )


def _foreign(shown: str, application_id: int) -> MemoryUnavailable:
    return MemoryUnavailable(
        f"{shown} is a SQLite database of another application (application_id {application_id:#010x}), "
        "not an orvelin memory; it was left untouched"
    )


def _check_header(header: _Header, shown: str) -> None:
    """Refuses, from the file's header alone, what is plainly not an orvelin memory."""
    if header.application_id == APPLICATION_ID:
        if header.user_version > SCHEMA_VERSION:
            raise _newer_schema(shown, header.user_version)
    elif header.application_id != 0 or header.pages > 1:
        raise _foreign(shown, header.application_id)


class SQLiteBackend:
    """The rows of one SQLite memory, under the file's exclusive lock."""

    shared = False
    kind = "sqlite"
    writer = 0
    schema_version = SCHEMA_VERSION

    def __init__(self, connection: sqlite3.Connection, shown: str, path: str = "") -> None:
        self._con: sqlite3.Connection | None = connection
        self.shown = shown
        self.path = path

    @classmethod
    def open(cls, location: SQLiteLocation) -> SQLiteBackend:
        """Opens (creating when missing) the memory at `location` and takes its lock."""
        path = os.path.abspath(location.path)
        shown = location.shown or path
        header = _peek(path, shown)
        if header is not None:
            _check_header(header, shown)
        else:
            _create_private(path, shown)
        try:
            con = sqlite3.connect(path, timeout=0, isolation_level=None, check_same_thread=False)
        except sqlite3.Error as err:
            raise MemoryUnavailable(f"cannot open {shown}: {err}") from err
        try:
            cls._prepare(con, shown, location.synchronous)
            _reserve_log(con, path)
        except MemoryInUse:
            con.close()  # the owner may have created the file a moment ago: leave it be
            raise
        except BaseException:
            con.close()
            if header is None:
                _remove_if_empty(path)
            raise
        return cls(con, shown, path)

    @staticmethod
    def _prepare(con: sqlite3.Connection, shown: str, synchronous: str) -> None:
        # A file that turns out not to be ours must keep its write-ahead log as it is.
        con.setconfig(sqlite3.SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, True)
        con.setconfig(sqlite3.SQLITE_DBCONFIG_DEFENSIVE, True)
        try:
            con.execute("PRAGMA trusted_schema = OFF")
            con.execute("PRAGMA secure_delete = ON")
            con.execute("PRAGMA locking_mode = EXCLUSIVE")
            try:
                con.execute("BEGIN EXCLUSIVE")
            except sqlite3.OperationalError as err:
                if "locked" in str(err) or "busy" in str(err):
                    raise MemoryInUse(
                        f"{shown} is in use: another process or memory object has it open, and a SQLite "
                        "memory has one owner at a time"
                    ) from err
                raise
            if _validate(con, shown):
                _create(con)
            else:
                _upgrade(con)
            con.execute("COMMIT")
            (mode,) = con.execute("PRAGMA journal_mode = WAL").fetchone()
            if str(mode).lower() != "wal":
                raise MemoryUnavailable(f"cannot use write-ahead logging for {shown} (journal mode {mode})")
            con.execute(f"PRAGMA synchronous = {synchronous}")
        except sqlite3.DatabaseError as err:
            raise MemoryUnavailable(f"cannot open {shown}: {err}") from err
        con.setconfig(sqlite3.SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, False)

    # ---- reading ---------------------------------------------------------------------

    def _connection(self) -> sqlite3.Connection:
        if self._con is None:
            raise StoreFailure(f"{self.shown} is closed")
        return self._con

    def load(self, upto: int | None = None) -> tuple[bytes, int]:
        con = self._connection()
        try:
            last = self.last_seq() if upto is None else upto
            cursor = con.execute("SELECT records FROM changes WHERE seq <= ? ORDER BY seq", (last,))
            return b"".join([records for (records,) in cursor]), last
        except sqlite3.Error as err:
            raise StoreFailure(str(err)) from err

    def read(self, after: int) -> list[Row]:
        try:
            cursor = self._connection().execute("SELECT seq, records FROM changes WHERE seq > ? ORDER BY seq", (after,))
            return [Row(seq, None, records) for seq, records in cursor]
        except sqlite3.Error as err:
            raise StoreFailure(str(err)) from err

    def last_seq(self) -> int:
        try:
            (last,) = self._connection().execute("SELECT coalesce(max(seq), 0) FROM changes").fetchone()
        except sqlite3.Error as err:
            raise StoreFailure(str(err)) from err
        return int(last)

    # ---- writing ---------------------------------------------------------------------

    @contextmanager
    def writing(self) -> Iterator[None]:
        con = self._connection()
        try:
            con.execute("BEGIN IMMEDIATE")
        except sqlite3.Error as err:
            self._roll_back()
            raise StoreFailure(str(err)) from err
        try:
            yield
            con.execute("COMMIT")
        except sqlite3.Error as err:
            self._roll_back()
            raise StoreFailure(str(err)) from err
        except BaseException:
            self._roll_back()
            raise

    def insert(self, first_seq: int, entries: Sequence[Entry]) -> None:
        sql = "INSERT INTO changes (seq, kind, branch, count, records) VALUES (?, ?, ?, ?, ?)"
        con = self._connection()
        if len(entries) == 1:
            (entry,) = entries
            con.execute(sql, (first_seq, entry.kind, entry.branch, entry.count, entry.records))
        else:
            con.executemany(sql, [(first_seq + i, e.kind, e.branch, e.count, e.records) for i, e in enumerate(entries)])

    # ---- erasing ---------------------------------------------------------------------

    def rewrite(self, erased: Erased) -> int:
        """Inside `writing()`: rewrites every row holding an erased version without it;
        returns how many rows changed."""
        con = self._connection()
        if len(erased.ids) <= _SEARCHED_IDS:
            seqs: set[int] = set()
            for key in erased.ids:
                sql = "SELECT seq FROM changes WHERE kind = 'append' AND instr(records, ?) > 0"
                seqs.update(seq for (seq,) in con.execute(sql, (key,)))
            candidates: list[tuple[int, bytes]] = [
                con.execute("SELECT seq, records FROM changes WHERE seq = ?", (seq,)).fetchone() for seq in sorted(seqs)
            ]
        else:
            candidates = con.execute("SELECT seq, records FROM changes WHERE kind = 'append'").fetchall()
        changed = 0
        for seq, records in candidates:
            rewritten = erased.rewrite(records)
            if rewritten is not None:
                con.execute("UPDATE changes SET count = ?, records = ? WHERE seq = ?", (*rewritten, seq))
                changed += 1
        return changed

    def next_generation(self) -> int:
        """The generation the next erase marker carries."""
        (last,) = (
            self._connection().execute("SELECT coalesce(max(count), 0) FROM changes WHERE kind = 'erase'").fetchone()
        )
        return int(last) + 1

    def audit(self, versions: int, rule: str) -> None:
        """Inside `writing()`: the audit row of one erasure."""
        at = datetime.now(UTC).isoformat(timespec="seconds")
        self._connection().execute("INSERT INTO erasures (at, versions, rule) VALUES (?, ?, ?)", (at, versions, rule))

    def last_erasure(self) -> tuple[str, int, str] | None:
        """(when, versions, rule) of the latest erasure, or None."""
        row = (
            self._connection().execute("SELECT at, versions, rule FROM erasures ORDER BY rowid DESC LIMIT 1").fetchone()
        )
        return None if row is None else (str(row[0]), int(row[1]), str(row[2]))

    def size_on_disk(self) -> int:
        return sum(os.path.getsize(p) for p in (self.path, self.path + "-wal", self.path + "-shm") if os.path.exists(p))

    def scrub(self) -> None:
        """After an erasure committed: moves every log frame into the database and cuts the
        log to nothing, so that no frame keeps a page as it was before the rewrite."""
        con = self._connection()
        try:
            (busy, _, _) = con.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
        except sqlite3.Error as err:
            raise StoreFailure(str(err)) from err
        if busy:
            raise StoreFailure("the write-ahead log could not be emptied (busy)")
        if self.path:
            _reserve_log(con, self.path)

    def _roll_back(self) -> None:
        con = self._con
        if con is not None and con.in_transaction:
            try:
                con.execute("ROLLBACK")
            except sqlite3.Error:
                pass  # SQLite has rolled back already

    # ---- closing ---------------------------------------------------------------------

    def compact(self) -> None:
        con = self._con
        if con is None:
            return
        try:
            with self.writing():
                compact(con)
        except StoreFailure:
            pass  # compaction only speeds up the next open; the rows stay as they were

    def close(self) -> None:
        con, self._con = self._con, None
        if con is not None:
            con.close()


def _reserve_log(con: sqlite3.Connection, path: str) -> None:
    """Gives the write-ahead log its working length once, at open.

    A commit that lengthens a file also waits for the file system to record the new length,
    several times the cost of one that writes within the file (on this project's ext4
    machines about 4 ms against 0.2 ms). The log keeps its length from checkpoint to
    checkpoint, so a log written full of zeros once takes the session's commits without
    growing. The zeros go straight into the emptied log file, never through the database,
    whose file therefore stays as small as its rows; SQLite reads a log without a valid
    header as empty and deletes the log when the memory closes.
    """
    log = path + "-wal"
    try:
        if os.path.getsize(log) >= _LOG_RESERVE:
            return
    except OSError:
        pass
    try:
        # Moves every frame into the database and cuts the log to nothing, so that the zeros
        # cover nothing SQLite still needs; the memory's exclusive lock keeps others out.
        (busy, _, _) = con.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
        if busy:
            return
        fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, _PRIVATE)
        try:
            if os.fstat(fd).st_size != 0:
                return
            zeros = memoryview(bytes(_RESERVE_CHUNK))
            written = 0
            while written < _LOG_RESERVE:
                written += os.write(fd, zeros[: _LOG_RESERVE - written])
            os.fsync(fd)
        finally:
            os.close(fd)
    except (sqlite3.Error, OSError):
        pass  # only a speed-up: a disk without room shows itself at the first commit


def _create_private(path: str, shown: str) -> None:
    """Creates the memory's file readable by its owner alone, whatever the umask; SQLite gives
    the log the database's mode. An existing file keeps the mode it has."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, _PRIVATE)
    except FileExistsError:
        return
    except OSError as err:
        raise MemoryUnavailable(f"cannot open {shown}: {err.strerror}") from err
    try:
        os.fchmod(fd, _PRIVATE)
    finally:
        os.close(fd)


def _validate(con: sqlite3.Connection, shown: str) -> bool:
    """True when the database is new and empty; raises for what is not an orvelin memory."""
    (application_id,) = con.execute("PRAGMA application_id").fetchone()
    (version,) = con.execute("PRAGMA user_version").fetchone()
    tables = {name for (name,) in con.execute("SELECT name FROM sqlite_schema WHERE type = 'table'")}
    if application_id == APPLICATION_ID:
        if version > SCHEMA_VERSION:
            raise _newer_schema(shown, version)
        if version < 1 or not {"metadata", "changes"} <= tables:
            raise MemoryUnavailable(
                f"{shown} is marked as an orvelin memory but lacks its tables; it was left untouched"
            )
        return False
    if application_id != 0 or tables:
        raise _foreign(shown, application_id)
    return True


def _upgrade(con: sqlite3.Connection) -> None:
    """Brings a memory of an older schema version up to this one, inside the open's transaction."""
    (version,) = con.execute("PRAGMA user_version").fetchone()
    if version >= SCHEMA_VERSION:
        return
    for target, step in _UPGRADES:
        if version < target:
            step(con)
    con.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")


def _allow_new_kinds(con: sqlite3.Connection) -> None:
    """Versions 2 and 3: the 'promote' kind and erase markers among the rows (SQLite cannot
    change a CHECK in place, so the rows move into a table made as SCHEMA says), and the audit
    table of erasures."""
    changes = next(statement for statement in SCHEMA if statement.startswith("CREATE TABLE changes"))
    con.execute(changes.replace("CREATE TABLE changes", "CREATE TABLE changes_upgraded", 1))
    con.execute("INSERT INTO changes_upgraded SELECT seq, kind, branch, count, records FROM changes")
    con.execute("DROP TABLE changes")
    con.execute("ALTER TABLE changes_upgraded RENAME TO changes")
    audit = next(statement for statement in SCHEMA if statement.startswith("CREATE TABLE erasures"))
    con.execute(audit.replace("CREATE TABLE", "CREATE TABLE IF NOT EXISTS", 1))


#: (version, step) in ascending order: the step brings a memory below that version up to it.
_UPGRADES: tuple[tuple[int, Callable[[sqlite3.Connection], None]], ...] = ((3, _allow_new_kinds),)


def _create(con: sqlite3.Connection) -> None:
    con.execute(f"PRAGMA application_id = {APPLICATION_ID}")
    con.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
    for statement in SCHEMA:
        con.execute(statement)
    created = datetime.now(UTC).isoformat(timespec="seconds")
    con.executemany(
        "INSERT INTO metadata (key, value) VALUES (?, ?)",
        [
            ("format", "orvelin memory"),
            ("created_at", created),
            ("created_by", f"orvelin {orvelin.__version__}"),
            ("compacted_through", "0"),
        ],
    )


def _remove_if_empty(path: str) -> None:
    """Removes the empty file a failed first open left behind; anything written stays."""
    try:
        if os.stat(path).st_size == 0:
            os.unlink(path)
    except OSError:
        pass
