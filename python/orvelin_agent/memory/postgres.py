"""Memories in a PostgreSQL database, shared by every process that opens them.

Three tables, created on first use (their names are fixed; every value is a parameter):

- ``orvelin_metadata``: key/value text, among them ``schema_version``;
- ``orvelin_memories``: one row per memory name (``?memory=NAME`` in the URL);
- ``orvelin_changes``: per memory, one row per journal entry under a sequence number that
  gives the replay order, and the writer that wrote it (records.Entry);
- ``orvelin_erasures``: per memory, one audit row per erasure (when, how many, which rule).

An erasure rewrites the rows that held what it erased, and after its transaction runs
``VACUUM FULL orvelin_changes``, which rewrites the table's files without the dead row
versions the rewrite left. VACUUM FULL holds an ACCESS EXCLUSIVE lock on the table while it
runs: every memory in the database waits for it. What it cannot reach stays until
PostgreSQL itself lets go of it: WAL segments in ``pg_wal`` until they are recycled, WAL
archives, replicas and backups (docs/erasure.md).

Writers of one memory are serialized by a transaction-scoped advisory lock on
(0x4F52, memory id): a writer takes it, catches up on the rows it has not seen, writes its
own under the next numbers and commits, which releases it. Every process therefore replays
one order. PostgreSQL releases the lock of a writer whose connection dies.
"""

from __future__ import annotations

import secrets
from collections.abc import Callable, Iterator, Sequence
from contextlib import ExitStack, contextmanager, suppress
from typing import Any, TypeVar

from orvelin_agent.memory.backend import Row, StoreFailure
from orvelin_agent.memory.erasure import Erased
from orvelin_agent.memory.errors import MemoryUnavailable
from orvelin_agent.memory.records import KINDS, Entry
from orvelin_agent.memory.url import PostgresLocation

try:
    import psycopg
except ImportError as err:  # pragma: no cover - depends on the installed extras
    raise MemoryUnavailable('PostgreSQL memories need psycopg: pip install "orvelin[postgresql]"') from err

__all__ = ["LOCK_CLASS", "SCHEMA", "SCHEMA_VERSION", "PostgresBackend"]

T = TypeVar("T")

#: Version 2 records refutations and promotions with their times (records.py, kinds 4 and 5);
#: version 3 adds erase markers among the rows and the audit table of erasures.
SCHEMA_VERSION = 3
_KIND_CHECK = f"CHECK (kind IN ({', '.join(repr(kind) for kind in KINDS)}))"
#: Below this many erased ids, the rows holding them are found by searching for each id.
_SEARCHED_IDS = 16
#: First key of orvelin's advisory locks ("OR"); the second is the memory's id, or 0 while
#: the tables are created.
LOCK_CLASS = 0x4F52
SCHEMA = (
    """CREATE TABLE orvelin_metadata (
    key   text PRIMARY KEY,
    value text NOT NULL
)""",
    """CREATE TABLE orvelin_memories (
    id         integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name       text NOT NULL UNIQUE,
    created_at timestamptz NOT NULL DEFAULT now()
)""",
    f"""CREATE TABLE orvelin_changes (
    memory  integer NOT NULL REFERENCES orvelin_memories (id),
    seq     bigint NOT NULL,   -- replay order within the memory
    writer  bigint NOT NULL,   -- the memory object that wrote the row
    kind    text NOT NULL CONSTRAINT orvelin_changes_kind_check {_KIND_CHECK},
    branch  text,              -- the branch of a refute, unrefute, prune or promote; NULL otherwise
    count   integer NOT NULL,  -- versions an append added; an erase marker's generation; else 0
    records bytea NOT NULL,    -- the entry in the journal encoding
    PRIMARY KEY (memory, seq)
)""",
    """CREATE TABLE orvelin_erasures (
    memory   integer NOT NULL REFERENCES orvelin_memories (id),
    at       timestamptz NOT NULL DEFAULT now(),
    versions integer NOT NULL,  -- how many versions went
    rule     text NOT NULL      -- which rule asked for it; never an erased id
)""",
)


def _reason(err: BaseException) -> str:
    return str(err).strip() or type(err).__name__


class PostgresBackend:
    """The rows of one memory in a PostgreSQL database."""

    shared = True
    kind = "postgresql"
    schema_version = SCHEMA_VERSION

    def __init__(self, location: PostgresLocation, conn: Any, memory_id: int) -> None:
        self._location = location
        self._conn: Any = conn
        self._transaction: Any = None  # the connection of the write under way, if any
        self._memory_id = memory_id
        self._closed = False
        self.shown = location.shown
        self.writer = secrets.randbits(63)

    @classmethod
    def open(cls, location: PostgresLocation) -> PostgresBackend:
        """Connects, creates the tables and the memory when missing, and checks the schema."""
        conn = _connect(location, MemoryUnavailable)
        try:
            memory_id = _prepare(conn, location)
        except psycopg.Error as err:
            conn.close()
            raise MemoryUnavailable(f"cannot open {location.shown}: {_reason(err)}") from err
        except BaseException:
            conn.close()
            raise
        return cls(location, conn, memory_id)

    def _connection(self) -> Any:
        if self._closed:
            raise StoreFailure(f"{self.shown} is closed")
        if self._conn.closed:  # lost earlier; the server may be back
            self._conn = _connect(self._location, StoreFailure)
        return self._conn

    def _run(self, statement: Callable[[Any], T]) -> T:
        """Runs `statement` on the connection. Outside a write, a connection found broken (a
        server restart, an idle timeout) is replaced once; inside one, never: what follows
        must run in the same transaction, under its lock."""
        try:
            if self._transaction is not None:
                return statement(self._transaction)
            conn = self._connection()
            try:
                return statement(conn)
            except psycopg.OperationalError:
                if not conn.broken:
                    raise
            return statement(self._connection())
        except psycopg.Error as err:
            raise StoreFailure(_reason(err)) from err

    # ---- reading ---------------------------------------------------------------------

    def load(self, upto: int | None = None) -> tuple[bytes, int]:
        limit = (1 << 63) - 1 if upto is None else upto

        def select(conn: Any) -> list[tuple[int, bytes]]:
            with conn.cursor(binary=True) as cursor:
                cursor.execute(
                    "SELECT seq, records FROM orvelin_changes WHERE memory = %s AND seq <= %s ORDER BY seq",
                    (self._memory_id, limit),
                )
                return list(cursor.fetchall())

        rows = self._run(select)
        last = rows[-1][0] if rows else 0
        return b"".join([records for _, records in rows]), last

    def read(self, after: int) -> list[Row]:
        def select(conn: Any) -> list[Row]:
            with conn.cursor(binary=True) as cursor:
                cursor.execute(
                    "SELECT seq, writer, records FROM orvelin_changes WHERE memory = %s AND seq > %s ORDER BY seq",
                    (self._memory_id, after),
                )
                return [Row(*row) for row in cursor.fetchall()]

        return self._run(select)

    def last_seq(self) -> int:
        def select(conn: Any) -> int:
            sql = "SELECT coalesce(max(seq), 0) FROM orvelin_changes WHERE memory = %s"
            return int(conn.execute(sql, (self._memory_id,)).fetchone()[0])

        return self._run(select)

    # ---- writing ---------------------------------------------------------------------

    @contextmanager
    def writing(self) -> Iterator[None]:
        try:
            with ExitStack() as transaction:
                self._transaction = self._begin_locked(transaction)
                try:
                    yield
                finally:
                    self._transaction = None
        except psycopg.Error as err:
            raise StoreFailure(_reason(err)) from err

    def _begin_locked(self, transaction: ExitStack) -> Any:
        """Begins a transaction holding the memory's write lock, on a new connection when the
        current one turns out to be broken; `transaction` ends it."""
        for retry in (True, False):
            conn = self._connection()
            begun = ExitStack()
            try:
                begun.enter_context(conn.transaction())
                conn.execute("SELECT pg_advisory_xact_lock(%s, %s)", (LOCK_CLASS, self._memory_id))
            except psycopg.OperationalError:
                with suppress(psycopg.Error):
                    begun.close()
                if retry and conn.broken:
                    continue
                raise
            transaction.enter_context(begun)
            return conn
        raise AssertionError("unreachable")

    def insert(self, first_seq: int, entries: Sequence[Entry]) -> None:
        sql = (
            "INSERT INTO orvelin_changes (memory, seq, writer, kind, branch, count, records) "
            "VALUES (%s, %s, %s, %s, %s, %s, %b)"
        )
        rows = [
            (self._memory_id, first_seq + i, self.writer, e.kind, e.branch, e.count, e.records)
            for i, e in enumerate(entries)
        ]
        conn = self._transaction
        if conn is None:
            raise RuntimeError("insert() belongs inside writing()")
        if len(rows) == 1:
            conn.execute(sql, rows[0])
        else:
            with conn.cursor() as cursor:
                cursor.executemany(sql, rows)

    # ---- erasing ---------------------------------------------------------------------

    def _in_transaction(self) -> Any:
        conn = self._transaction
        if conn is None:
            raise RuntimeError("this belongs inside writing()")
        return conn

    def rewrite(self, erased: Erased) -> int:
        conn = self._in_transaction()
        with conn.cursor(binary=True) as cursor:
            if len(erased.ids) <= _SEARCHED_IDS:
                seqs: set[int] = set()
                for key in erased.ids:
                    cursor.execute(
                        "SELECT seq FROM orvelin_changes WHERE memory = %s AND kind = 'append' "
                        "AND position(%b in records) > 0",
                        (self._memory_id, key),
                    )
                    seqs.update(seq for (seq,) in cursor.fetchall())
                cursor.execute(
                    "SELECT seq, records FROM orvelin_changes WHERE memory = %s AND seq = ANY(%s) ORDER BY seq",
                    (self._memory_id, sorted(seqs)),
                )
            else:
                cursor.execute(
                    "SELECT seq, records FROM orvelin_changes WHERE memory = %s AND kind = 'append' ORDER BY seq",
                    (self._memory_id,),
                )
            candidates = cursor.fetchall()
        changed = 0
        for seq, records in candidates:
            rewritten = erased.rewrite(bytes(records))
            if rewritten is not None:
                conn.execute(
                    "UPDATE orvelin_changes SET count = %s, records = %b WHERE memory = %s AND seq = %s",
                    (*rewritten, self._memory_id, seq),
                )
                changed += 1
        return changed

    def next_generation(self) -> int:
        sql = "SELECT coalesce(max(count), 0) FROM orvelin_changes WHERE memory = %s AND kind = 'erase'"
        return int(self._in_transaction().execute(sql, (self._memory_id,)).fetchone()[0]) + 1

    def audit(self, versions: int, rule: str) -> None:
        self._in_transaction().execute(
            "INSERT INTO orvelin_erasures (memory, versions, rule) VALUES (%s, %s, %s)",
            (self._memory_id, versions, rule),
        )

    def last_erasure(self) -> tuple[str, int, str] | None:
        def select(conn: Any) -> Any:
            return conn.execute(
                "SELECT at, versions, rule FROM orvelin_erasures WHERE memory = %s ORDER BY at DESC LIMIT 1",
                (self._memory_id,),
            ).fetchone()

        row = self._run(select)
        return None if row is None else (row[0].isoformat(timespec="seconds"), int(row[1]), str(row[2]))

    def size_on_disk(self) -> int:
        """The bytes of the memory's rows as PostgreSQL stores them (other memories share the table)."""
        sql = "SELECT coalesce(sum(pg_column_size(records)), 0) FROM orvelin_changes WHERE memory = %s"
        return int(self._run(lambda conn: conn.execute(sql, (self._memory_id,)).fetchone()[0]))

    def scrub(self) -> None:
        """VACUUM FULL of the rows' table, outside any transaction: its files are written anew
        without the dead row versions. It holds the table's ACCESS EXCLUSIVE lock meanwhile."""
        self._run(lambda conn: conn.execute("VACUUM FULL orvelin_changes"))

    def compact(self) -> None:
        """Nothing: other processes track rows by number, so rows are never merged."""

    def close(self) -> None:
        if not self._closed:
            self._closed = True
            self._conn.close()


def _connect(location: PostgresLocation, error: type[Exception]) -> Any:
    try:
        return psycopg.connect(location.conninfo, autocommit=True)
    except psycopg.Error as err:
        raise error(f"cannot connect to {location.shown}: {_reason(err)}") from err


def _prepare(conn: Any, location: PostgresLocation) -> int:
    """The memory's id, after creating what is missing; refuses a newer schema untouched."""
    version = _schema_version(conn)
    if version is None:
        with conn.transaction():
            # Two first openers at once: the second waits, then finds the tables.
            conn.execute("SELECT pg_advisory_xact_lock(%s, 0)", (LOCK_CLASS,))
            if _schema_version(conn) is None:
                for statement in SCHEMA:
                    conn.execute(statement)
                conn.execute(
                    "INSERT INTO orvelin_metadata (key, value) VALUES ('schema_version', %s)",
                    (str(SCHEMA_VERSION),),
                )
        version = _schema_version(conn)
    if version is None or version < 1:
        raise MemoryUnavailable(
            f"{location.shown} has a table orvelin_metadata without a schema version: it is not "
            "orvelin's; nothing was changed"
        )
    if version > SCHEMA_VERSION:
        raise MemoryUnavailable(
            f"the orvelin tables in {location.shown} have schema version {version}, newer than this "
            f"orvelin reads (version {SCHEMA_VERSION}): upgrade orvelin to open it; nothing was changed"
        )
    if version < SCHEMA_VERSION:
        _upgrade(conn)
    row = conn.execute("SELECT id FROM orvelin_memories WHERE name = %s", (location.memory,)).fetchone()
    if row is None:
        conn.execute(
            "INSERT INTO orvelin_memories (name) VALUES (%s) ON CONFLICT (name) DO NOTHING", (location.memory,)
        )
        row = conn.execute("SELECT id FROM orvelin_memories WHERE name = %s", (location.memory,)).fetchone()
    return int(row[0])


def _upgrade(conn: Any) -> None:
    """Brings the tables of an older orvelin up to this schema version, once, under the lock
    that creating them takes."""
    with conn.transaction():
        conn.execute("SELECT pg_advisory_xact_lock(%s, 0)", (LOCK_CLASS,))
        version = _schema_version(conn) or 0
        for target, step in _UPGRADES:
            if version < target:
                step(conn)
        conn.execute("UPDATE orvelin_metadata SET value = %s WHERE key = 'schema_version'", (str(SCHEMA_VERSION),))


def _allow_new_kinds(conn: Any) -> None:
    """Versions 2 and 3: the 'promote' kind and erase markers among the rows, and the audit
    table of erasures."""
    conn.execute("ALTER TABLE orvelin_changes DROP CONSTRAINT IF EXISTS orvelin_changes_kind_check")
    conn.execute(f"ALTER TABLE orvelin_changes ADD CONSTRAINT orvelin_changes_kind_check {_KIND_CHECK}")
    audit = next(statement for statement in SCHEMA if statement.startswith("CREATE TABLE orvelin_erasures"))
    conn.execute(audit.replace("CREATE TABLE", "CREATE TABLE IF NOT EXISTS", 1))


#: (version, step) in ascending order: the step brings tables below that version up to it.
_UPGRADES: tuple[tuple[int, Callable[[Any], None]], ...] = ((3, _allow_new_kinds),)


def _schema_version(conn: Any) -> int | None:
    """The schema version the tables are at; None when there are no orvelin tables yet."""
    # A catalog query, not to_regclass: it sees tables another opener committed while this
    # one waited for the lock, which a name lookup answered from a stale cache would not.
    (table,) = conn.execute(
        "SELECT EXISTS (SELECT FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
        " WHERE c.relname = 'orvelin_metadata' AND n.nspname = ANY (current_schemas(false)))"
    ).fetchone()
    if not table:
        return None
    row = conn.execute("SELECT value FROM orvelin_metadata WHERE key = 'schema_version'").fetchone()
    try:
        return int(row[0]) if row is not None else -1
    except ValueError:
        return -1
