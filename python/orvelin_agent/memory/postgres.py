"""Memories in a PostgreSQL database, shared by every process that opens them.

Three tables, created on first use (their names are fixed; every value is a parameter):

- ``orvelin_metadata``: key/value text, among them ``schema_version``;
- ``orvelin_memories``: one row per memory name (``?memory=NAME`` in the URL);
- ``orvelin_changes``: per memory, one row per journal entry under a sequence number that
  gives the replay order, and the writer that wrote it (records.Entry).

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
from orvelin_agent.memory.errors import MemoryUnavailable
from orvelin_agent.memory.records import Entry
from orvelin_agent.memory.url import PostgresLocation

try:
    import psycopg
except ImportError as err:  # pragma: no cover - depends on the installed extras
    raise MemoryUnavailable('PostgreSQL memories need psycopg: pip install "orvelin[postgresql]"') from err

__all__ = ["LOCK_CLASS", "SCHEMA", "SCHEMA_VERSION", "PostgresBackend"]

T = TypeVar("T")

#: Version 2 records refutations and promotions with their times (records.py, kinds 4 and 5).
SCHEMA_VERSION = 2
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
    """CREATE TABLE orvelin_changes (
    memory  integer NOT NULL REFERENCES orvelin_memories (id),
    seq     bigint NOT NULL,   -- replay order within the memory
    writer  bigint NOT NULL,   -- the memory object that wrote the row
    kind    text NOT NULL CONSTRAINT orvelin_changes_kind_check
                CHECK (kind IN ('append', 'refute', 'unrefute', 'prune', 'promote')),
    branch  text,              -- the branch of a refute, unrefute, prune or promote; NULL for an append
    count   integer NOT NULL,  -- versions an append added; 0 for the others
    records bytea NOT NULL,    -- the entry in the journal encoding
    PRIMARY KEY (memory, seq)
)""",
)


def _reason(err: BaseException) -> str:
    return str(err).strip() or type(err).__name__


class PostgresBackend:
    """The rows of one memory in a PostgreSQL database."""

    shared = True
    kind = "postgresql"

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
    """Brings tables of schema 1 to this schema: the kind check gains 'promote'. From then on
    only an orvelin that reads schema 2 opens the database's memories."""
    with conn.transaction():
        conn.execute("SELECT pg_advisory_xact_lock(%s, 0)", (LOCK_CLASS,))
        if (_schema_version(conn) or 0) >= SCHEMA_VERSION:
            return  # another opener upgraded them while this one waited
        conn.execute("ALTER TABLE orvelin_changes DROP CONSTRAINT IF EXISTS orvelin_changes_kind_check")
        conn.execute(
            "ALTER TABLE orvelin_changes ADD CONSTRAINT orvelin_changes_kind_check"
            " CHECK (kind IN ('append', 'refute', 'unrefute', 'prune', 'promote'))"
        )
        conn.execute("UPDATE orvelin_metadata SET value = %s WHERE key = 'schema_version'", (str(SCHEMA_VERSION),))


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
