"""The durable memory: an in-process store whose every change is also kept in a database.

The store journals what it does; each commit takes the journal, splits it into entries
(records.py) and writes them as rows in one transaction. Opening joins every row in order
and applies them in one call, which rebuilds exactly the store that was closed.

With a shared backend (PostgreSQL) other processes write too. Every write happens under
the memory's write lock after catching up on their rows, so that all processes replay one
order. When rows of others arrive while this store holds changes not yet written, applying
them on top would give this store a different order than everyone else replays; the store
is then rebuilt from the rows with its own changes last, and swapped in. The same happens
when the new rows hold an erasure's marker: the rows before it were rewritten, and what
this store holds may include what was erased (erasure.py).
"""

from __future__ import annotations

import json
import os
import threading
import time
from collections.abc import Callable, Iterable, Mapping
from contextlib import AbstractContextManager, nullcontext
from dataclasses import dataclass, replace
from datetime import UTC, datetime, timedelta
from types import TracebackType
from typing import Any, Generic, TypeVar

import orvelin

from orvelin_agent import telemetry
from orvelin_agent.memory.backend import Backend, Row, StoreFailure
from orvelin_agent.memory.erase_tool import ERASE_TOOL, call_erase_events, with_erase_tool
from orvelin_agent.memory.erasure import Erased, is_marker, marker
from orvelin_agent.memory.errors import DurableMemoryError, MemoryNotEmpty, MemoryNotSaved, MemoryUnavailable
from orvelin_agent.memory.records import Entry, split_entries
from orvelin_agent.memory.retention import RETENTION_INTERVAL, retention_rule
from orvelin_agent.memory.url import Location, SQLiteLocation, parse_memory_url

__all__ = ["Memory", "open_memory"]

# The tools whose calls may change what is stored, in every catalogue. A tool that only moves
# the clock is not among them: the journal does not keep the clock, and a reopened store
# takes it from the versions it replays.
WRITING_TOOLS: frozenset[str] = frozenset(
    tool["name"] for tool in orvelin.tool_catalogue("extended") if tool["commits"]
)


#: The audit rule of an erasure made directly on ``core``.
_DIRECT_RULE = "core.erase on the store directly"


def open_memory(
    url: str,
    *,
    import_snapshot: str | os.PathLike[str] | None = None,
    catalogue: str = "extended",
    retain: timedelta | None = None,
    allow_erase: bool = False,
) -> Memory:
    """Opens the durable memory at `url`, creating it when missing.

    ``sqlite:///memory.db`` (relative to the current directory) or ``sqlite:////abs/memory.db``
    for a file that one process owns at a time; ``postgresql://…?memory=NAME`` for a memory
    that several processes share. `import_snapshot` loads a snapshot file into a new, empty
    memory and commits it (MemoryNotEmpty when the memory holds changes already).

    `catalogue` ("extended" or "specified") is the tool catalogue that ``call``, ``call_text``
    and ``tools`` publish and run; any other name is a ValueError, before anything is opened.

    With `retain`, every version recorded longer ago than that is erased at open, and then
    at most once an hour during a commit (per version: a fact recorded long ago goes even
    when it is still current). With `allow_erase`, the catalogue adds the ``erase_events``
    tool; without it, the model cannot erase.

    Raises MemoryUnavailable (MemoryInUse for a SQLite memory open elsewhere) and changes
    nothing when the memory cannot be opened.
    """
    orvelin.tool_catalogue(catalogue)  # refuses an unknown name
    if retain is not None and (not isinstance(retain, timedelta) or retain <= timedelta(0)):
        raise ValueError(f"retain must be a positive datetime.timedelta, not {retain!r}")
    location = parse_memory_url(url)
    if telemetry.tracer() is None:
        return _open(location, import_snapshot, catalogue, retain, allow_erase)
    kind = "sqlite" if isinstance(location, SQLiteLocation) else "postgresql"
    with telemetry.open_span(location.shown, kind) as span:
        memory = _open(location, import_snapshot, catalogue, retain, allow_erase)
        assert span is not None
        span.set_attribute("orvelin.open.rows", memory._seq)
        return memory


def _open(
    location: Location,
    import_snapshot: str | os.PathLike[str] | None,
    catalogue: str,
    retain: timedelta | None,
    allow_erase: bool,
) -> Memory:
    backend = _open_backend(location)
    try:
        return Memory._open(backend, import_snapshot, catalogue, retain=retain, allow_erase=allow_erase)
    except BaseException:
        backend.close()
        raise


def _not_saved(tool: str, envelope: dict[str, Any], reason: str) -> dict[str, Any]:
    if envelope.get("ok"):
        return {"ok": False, "error": f"{tool}: applied in memory but not saved: {reason}"}
    return {"ok": False, "error": f"{envelope['error']}\n{tool}: changes in memory not saved: {reason}"}


def _envelope_text(envelope: dict[str, Any]) -> str:
    # As the adapter writes it: compact, keys in order, text as it is.
    return json.dumps(envelope, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def _open_backend(location: Location) -> Backend:
    # The one place a backend is chosen, by the URL's scheme; a driver is imported only when a
    # memory needs it.
    if isinstance(location, SQLiteLocation):
        from orvelin_agent.memory.sqlite import SQLiteBackend

        return SQLiteBackend.open(location)
    from orvelin_agent.memory.postgres import PostgresBackend

    return PostgresBackend.open(location)


_Reply = TypeVar("_Reply", dict[str, Any], str)


@dataclass(frozen=True, slots=True)
class _ReplyForm(Generic[_Reply]):  # noqa: UP046 (the methods below share _Reply)
    """How a call's reply reports a failure of the memory around the call: as an envelope
    (``call``) or as its JSON text (``call_text``)."""

    error: Callable[[str], _Reply]
    not_saved: Callable[[str, _Reply, str], _Reply]


_ENVELOPE: _ReplyForm[dict[str, Any]] = _ReplyForm(
    error=lambda message: {"ok": False, "error": message},
    not_saved=_not_saved,
)
# A changing call's envelope is a few bytes, so reading it back costs nothing.
_ENVELOPE_TEXT: _ReplyForm[str] = _ReplyForm(
    error=lambda message: _envelope_text({"ok": False, "error": message}),
    not_saved=lambda tool, text, reason: _envelope_text(_not_saved(tool, json.loads(text), reason)),
)


class Memory:
    """A store, its engine and its tool adapter, with every acknowledged change kept durably.

    ``call`` runs a tool and commits what it changed before it returns. Changes made through
    ``core`` directly are committed by the next ``call`` (whatever its tool and outcome),
    ``commit()``, ``close()`` and the end of a ``with`` block (also one left by an exception:
    the store in memory cannot be rolled back, so what it holds is kept). Calls, commits and
    refreshes may come from several threads; they run one at a time. Leave the journal methods and ``swap`` of
    ``core`` to the memory.
    """

    core: orvelin.TemporalCore
    engine: orvelin.TemporalEngine
    tools: orvelin.LLMToolAdapter

    def __init__(
        self,
        backend: Backend,
        core: orvelin.TemporalCore,
        seq: int,
        catalogue: str = "extended",
        *,
        retain: timedelta | None = None,
        allow_erase: bool = False,
    ) -> None:
        """Use open_memory."""
        self.core = core
        self.engine = orvelin.TemporalEngine(core)
        self.tools = orvelin.LLMToolAdapter(core, self.engine, catalogue)
        self.allow_erase = allow_erase
        self._retain = retain
        self._retained_at: float | None = None  # time.monotonic() of the last retention pass
        self._scrub_due = False  # an erasure committed and its freed bytes wait to be overwritten
        self._backend = backend
        self._seq = seq  # the last row this store holds
        self._pending: list[Entry] = []  # changes the store holds and the rows do not, in order
        self._attempt = 0  # pending entries written by a write whose outcome is not known yet
        self._mutex = threading.RLock()
        self._closed = False

    @classmethod
    def _open(
        cls,
        backend: Backend,
        import_snapshot: str | os.PathLike[str] | None,
        catalogue: str,
        *,
        retain: timedelta | None = None,
        allow_erase: bool = False,
    ) -> Memory:
        core = orvelin.TemporalCore()
        try:
            data, seq = backend.load()
        except StoreFailure as err:
            raise MemoryUnavailable(f"cannot read {backend.shown}: {err}") from err
        try:
            core.apply_journal(data)
        except RuntimeError as err:
            raise MemoryUnavailable(f"cannot replay {backend.shown}: {err}") from err
        core.start_journal()
        memory = cls(backend, core, seq, catalogue, retain=retain, allow_erase=allow_erase)
        if import_snapshot is not None:
            memory._import(os.fspath(import_snapshot))
        if retain is not None:
            memory._erase(memory._retained, "")
        return memory

    # ---- what callers see ------------------------------------------------------------

    @property
    def url(self) -> str:
        """The memory's URL, without a password."""
        return self._backend.shown

    @property
    def catalogue(self) -> str:
        """The tool catalogue the memory publishes and runs: "extended" or "specified"."""
        return self.tools.catalogue

    @property
    def closed(self) -> bool:
        return self._closed

    def __repr__(self) -> str:
        return f"<orvelin memory {self.url}{' (closed)' if self._closed else ''}>"

    def __enter__(self) -> Memory:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    def call(self, tool: str, args: Any = None) -> dict[str, Any]:
        """Runs one tool call and returns its envelope. Whatever the tool and its outcome, the
        call commits what changed before it returns: its own change and any made directly on
        ``core`` before it; a reply that reports a failed write says what was not saved. With
        PostgreSQL the store first catches up on the changes of other processes."""
        if tool == ERASE_TOOL and self.allow_erase:
            return self._erase_events(args)
        return self._call(tool, lambda: self.tools.handle_tool_call(tool, args), _ENVELOPE)

    def call_text(
        self,
        tool: str,
        args: Any = None,
        max_result_bytes: int | None = None,
        cancel: orvelin.CancelToken | None = None,
    ) -> str:
        """``call`` with the envelope as compact JSON text, committed in the same way. A read
        whose result would be longer than `max_result_bytes` is refused with its size, and a
        read stops once `cancel` is cancelled; calls that change the memory ignore both, so
        that none is ever half applied."""
        if tool == ERASE_TOOL and self.allow_erase:
            return _envelope_text(self._erase_events(args))
        return self._call(tool, lambda: self.tools.call_tool_text(tool, args, max_result_bytes, cancel), _ENVELOPE_TEXT)

    def _call(self, tool: str, run: Callable[[], _Reply], form: _ReplyForm[_Reply]) -> _Reply:
        if telemetry.tracer() is None:
            return self._call_committed(tool, run, form)
        where = {"orvelin.memory.name": self.url, "orvelin.backend": self._backend.kind}
        with telemetry.tool_span(tool, attributes=where) as span:
            assert span is not None
            reply = self._call_committed(tool, run, form)
            if isinstance(reply, str):
                span.envelope_text(reply)
            else:
                span.envelope(reply)
            return reply

    def _call_committed(self, tool: str, run: Callable[[], _Reply], form: _ReplyForm[_Reply]) -> _Reply:
        with self._mutex:
            self._check_open()
            if self._backend.shared and tool in WRITING_TOOLS:
                return self._call_locked(tool, run, form)
            # Direct changes to the store go to the pending ones first: they come before the
            # call's own change, in the rows as in the store.
            self._hold()
            try:
                reply = self._run_caught_up(tool, run, form)
            except BaseException as err:
                self._commit_before_raising(err)
                raise
            # Every call ends with what is pending durable, whatever the tool and its outcome:
            # the call's own change and the direct changes before it, in one transaction.
            try:
                self._commit()
            except StoreFailure as err:
                return form.not_saved(tool, reply, str(err))
            return reply

    def _run_caught_up(self, tool: str, run: Callable[[], _Reply], form: _ReplyForm[_Reply]) -> _Reply:
        if self._backend.shared:
            try:
                self._catch_up(locked=False)
            except StoreFailure as err:
                return form.error(f"{tool}: cannot catch up with {self.url}: {err}")
        return run()

    def _commit_before_raising(self, err: BaseException) -> None:
        """A call that raised (arguments that do not convert) still leaves what is pending durable."""
        try:
            self._commit()
        except StoreFailure as failure:
            err.add_note(f"changes not saved to {self.url}: {failure}; they stay pending for the next commit")

    def commit(self) -> None:
        """Writes every change not written yet, in one transaction, in time proportional to
        them. Raises MemoryNotSaved when the write fails; the changes stay pending for the
        next commit."""
        with self._mutex:
            self._check_open()
            try:
                self._commit()
            except StoreFailure as err:
                raise MemoryNotSaved(
                    f"changes not saved to {self.url}: {err}; they stay pending for the next commit"
                ) from err

    def refresh(self) -> None:
        """Catches up on the changes other processes wrote (PostgreSQL); reads made directly
        on ``core`` see the memory as of the last catch-up."""
        with self._mutex:
            self._check_open()
            if not self._backend.shared:
                return
            try:
                self._catch_up(locked=False)
            except StoreFailure as err:
                raise MemoryUnavailable(f"cannot catch up with {self.url}: {err}") from err

    def erase(self, ids: Iterable[str]) -> int:
        """Erases every version of the ids, on every branch, and returns how many went.
        Committed and durable when it returns, and the bytes are gone from what the memory
        wrote (docs/erasure.md). It cannot be undone. TypeError for a str or a non-str id."""
        return self._erase(lambda: self.core.erase(ids), "erase (ids)")

    def erase_where(
        self,
        *,
        recorded_before: datetime | None = None,
        types: Iterable[str] | None = None,
        branch: str | None = None,
        where: Mapping[str, str] | None = None,
    ) -> int:
        """Erases every version that meets all the given conditions (as
        ``TemporalCore.erase_where``) and returns how many went; committed as ``erase``.
        Without a condition it is refused (ValueError) and nothing changes."""
        given = [
            name
            for name, value in (
                ("recorded_before", recorded_before),
                ("types", types),
                ("branch", branch),
                ("where", where),
            )
            if value is not None
        ]

        def run() -> int:
            return self.core.erase_where(recorded_before=recorded_before, types=types, branch=branch, where=where)

        return self._erase(run, f"erase_where ({', '.join(given)})")

    @property
    def retain(self) -> timedelta | None:
        """How long versions are kept after they were recorded, or None for ever."""
        return self._retain

    def last_erasure(self) -> tuple[str, int, str] | None:
        """(when, how many versions, which rule) of the memory's latest erasure, or None."""
        with self._mutex:
            self._check_open()
            try:
                return self._backend.last_erasure()
            except StoreFailure as err:
                raise MemoryUnavailable(f"cannot read {self.url}: {err}") from err

    @property
    def schema_version(self) -> int:
        """The schema version of the memory's tables (an older one is upgraded at open)."""
        return int(self._backend.schema_version)

    def size_on_disk(self) -> int:
        """Bytes the memory takes where it is stored: the SQLite files, or its PostgreSQL rows."""
        with self._mutex:
            self._check_open()
            try:
                return self._backend.size_on_disk()
            except StoreFailure as err:
                raise MemoryUnavailable(f"cannot read {self.url}: {err}") from err

    def export_snapshot(self, path: str | os.PathLike[str]) -> None:
        """Writes the whole store, pending changes included, to a snapshot file."""
        with self._mutex:
            orvelin.TemporalPersistence(self.core).save(os.fspath(path))

    def events_table(
        self,
        *,
        window: orvelin.TimeWindow | None = None,
        as_of: datetime | None = None,
        branch: str | None = None,
        versions: str = "current",
    ) -> orvelin.EventsTable:
        """The store's versions as an Arrow table (``TemporalCore.events_table``), copied under
        the memory's lock: pending changes included, unchanged by later calls and by ``close``.
        Read it with ``pyarrow.table``, ``polars.DataFrame`` or ``duckdb.sql``."""
        with self._mutex:
            self._check_open()
            return self.core.events_table(window=window, as_of=as_of, branch=branch, versions=versions)

    def close(self) -> None:
        """Commits what is pending and releases the store; closing again does nothing. When
        the last commit fails, raises MemoryNotSaved and stays open."""
        with self._mutex:
            if self._closed:
                return
            self.commit()
            self._closed = True
            self._backend.compact()
            self._backend.close()

    # ---- inside --------------------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(f"the memory {self.url} is closed")

    def _hold(self, rule: str = _DIRECT_RULE) -> None:
        """Moves what the store's journal recorded into the pending entries; an erasure among
        them is audited under `rule`."""
        if not self.core.journaling():
            raise DurableMemoryError(f"the journal of {self.url}'s store was stopped: changes since then are not kept")
        if self.core.has_journal_changes():
            entries = split_entries(self.core.take_journal())
            self._pending.extend(replace(e, rule=rule) if e.kind == "erase" else e for e in entries)

    # ---- erasure -------------------------------------------------------------------------

    def _erase(self, run: Callable[[], int], rule: str) -> int:
        """Runs the erasure `run` on the store and commits it with the rows rewritten, under
        the write lock after catching up; then removes the freed bytes. A refused erasure
        (TypeError, ValueError) changes nothing. An empty rule is retention's."""
        if telemetry.tracer() is None:
            return self._erase_committed(run, rule)
        with telemetry.erasure_span(self.url, self._backend.kind) as span:
            count = self._erase_committed(run, rule)
            assert span is not None
            span.set_attribute("orvelin.erase.versions", count)
            return count

    def _erase_committed(self, run: Callable[[], int], rule: str) -> int:
        with self._mutex:
            self._check_open()
            rule = rule or retention_rule(self._retain)
            try:
                self._commit()  # what is pending goes first, and direct erasures get their own rule
                if self._backend.shared:
                    with self._backend.writing():
                        self._catch_up(locked=True)
                        count = run()
                        self._hold(rule)
                        self._write()
                    self._written()
                else:
                    count = run()
                    self._hold(rule)
                    self._commit()
            except StoreFailure as err:
                raise MemoryNotSaved(
                    f"changes not saved to {self.url}: {err}; they stay pending for the next commit"
                ) from err
            self._scrub()
            return count

    def _retained(self) -> int:
        """The retention pass: erases what was recorded before now minus the period."""
        if self._retain is None:
            return 0
        self._retained_at = time.monotonic()
        return self.core.erase_where(recorded_before=datetime.now(UTC) - self._retain)

    def _retain_if_due(self) -> None:
        """During a commit: the retention pass, at most once an hour."""
        if self._retain is None or self._retained_at is None:
            return
        if time.monotonic() - self._retained_at >= RETENTION_INTERVAL.total_seconds():
            self._retained()
            self._hold(retention_rule(self._retain))

    def _scrub(self, *, raising: bool = True) -> None:
        """After a commit that held an erasure: the backend overwrites what the rewrite freed."""
        if not self._scrub_due:
            return
        try:
            self._backend.scrub()
        except StoreFailure as err:
            if raising:
                raise DurableMemoryError(
                    f"the erasure is committed to {self.url}, but the bytes it freed are not overwritten yet: "
                    f"{err}; the next commit tries again"
                ) from err
            return
        self._scrub_due = False

    def _erase_events(self, args: Any) -> dict[str, Any]:
        """The erase_events tool, for a memory opened to allow it."""
        try:
            return call_erase_events(self, args)
        except DurableMemoryError as err:
            return {"ok": False, "error": f"{ERASE_TOOL}: {err}"}

    def tool_schemas(self) -> list[dict[str, Any]]:
        """The tools the memory publishes: its catalogue's, and erase_events where allowed."""
        schemas: list[dict[str, Any]] = self.tools.get_tool_schemas()
        return with_erase_tool(schemas) if self.allow_erase else schemas

    def _call_locked(self, tool: str, run: Callable[[], _Reply], form: _ReplyForm[_Reply]) -> _Reply:
        """A changing call on a shared memory: under the write lock, after catching up."""
        reply: _Reply | None = None
        try:
            with self._commit_span(), self._backend.writing():
                self._catch_up(locked=True)
                reply = run()
                self._write()
            self._written()
        except StoreFailure as err:
            if reply is None:  # the store was out of reach: the change waits, in order
                reply = run()
                self._hold()
            return form.not_saved(tool, reply, str(err))
        except BaseException as err:  # the tool raised, so its transaction rolled back
            self._commit_before_raising(err)
            raise
        return reply

    def _commit(self) -> None:
        self._hold()
        if not self._pending:
            self._scrub(raising=False)
            return
        with self._commit_span(), self._backend.writing():
            if self._backend.shared:
                self._catch_up(locked=True)
            self._write()
        self._written()
        self._scrub(raising=False)

    def _commit_span(self) -> AbstractContextManager[object]:
        """The span of one write transaction, or nothing when no spans are emitted."""
        if telemetry.tracer() is None:
            return nullcontext()
        return telemetry.commit_span(self.url, self._backend.kind, written=self._written_counts)

    def _written_counts(self) -> dict[str, int]:
        """What the write transaction that just committed wrote: its entries are still pending."""
        written = self._pending[: self._attempt]
        return {
            "orvelin.commit.rows": len(written),
            "orvelin.commit.versions": sum(entry.count for entry in written),
            "orvelin.commit.bytes": sum(len(entry.records) for entry in written),
        }

    def _write(self) -> None:
        """Inside a write transaction: writes the pending entries as the next rows."""
        self._hold()
        if self._attempt and not self._backend.shared:
            self._settle_attempt(self._backend.last_seq())
        self._retain_if_due()
        if not self._pending:
            return
        self._attempt = len(self._pending)
        if any(entry.kind == "erase" for entry in self._pending):
            self._write_erasures()
        else:
            self._backend.insert(self._seq + 1, self._pending)

    def _write_erasures(self) -> None:
        """The pending entries as rows, one row each, where each erasure rewrites the rows
        before it (written or pending) and becomes a marker row with its audit row."""
        seq = self._seq + 1
        batch: list[Entry] = []
        for entry in self._pending:
            if entry.kind != "erase":
                batch.append(entry)
                continue
            erased = Erased.of(entry)
            batch = erased.rewrite_entries(batch)
            self._backend.rewrite(erased)
            batch.append(marker(self._backend.next_generation()))
            self._backend.insert(seq, batch)
            seq += len(batch)
            batch = []
            self._backend.audit(erased.count, entry.rule or _DIRECT_RULE)
        if batch:
            self._backend.insert(seq, batch)

    def _written(self) -> None:
        """After a write transaction committed."""
        if any(entry.kind == "erase" for entry in self._pending[: self._attempt]):
            self._scrub_due = True
        self._seq += self._attempt
        del self._pending[: self._attempt]
        self._attempt = 0

    def _settle_attempt(self, last: int) -> None:
        """A sole owner learns from the last row number whether its failed write landed."""
        if last == self._seq + self._attempt:
            self._written()
        elif last == self._seq:
            self._attempt = 0
        else:
            raise StoreFailure(f"{self.url} holds rows up to {last}, but this memory knows {self._seq}")

    def _catch_up(self, *, locked: bool) -> None:
        """Applies the rows others wrote since this store last caught up.

        Under the write lock, a write of ours whose outcome was unknown has settled: its rows
        are there (written by us) or they never will be.
        """
        self._hold()
        rows = self._backend.read(self._seq)
        if self._attempt:
            rows = self._settle_shared_attempt(rows, locked=locked)
        if not rows:
            return
        expected = range(self._seq + 1, self._seq + 1 + len(rows))
        if [row.seq for row in rows] != list(expected) or any(r.writer == self._backend.writer for r in rows):
            raise StoreFailure(f"{self.url} has rows out of order after {self._seq}; not applying them")
        try:
            if self._pending or any(is_marker(row.records) for row in rows):
                self._rebuild(rows[-1].seq)
            else:
                self.core.apply_journal(b"".join([row.records for row in rows]))
        except RuntimeError as err:  # a damaged row: the store is left as it was
            raise StoreFailure(f"cannot replay the rows after {self._seq}: {err}") from err
        self._seq = rows[-1].seq

    def _settle_shared_attempt(self, rows: list[Row], *, locked: bool) -> list[Row]:
        mine = 0
        while mine < len(rows) and mine < self._attempt and rows[mine].writer == self._backend.writer:
            mine += 1
        if mine:
            if mine != self._attempt:
                raise StoreFailure(f"{self.url} holds only part of a write of this memory")
            self._written()
            return rows[mine:]
        if rows or locked:  # someone else holds those numbers, or our write has ended
            self._attempt = 0
        return rows

    def _rebuild(self, upto: int) -> None:
        """Replays the rows up to `upto`, then this store's pending changes, into a new store
        and swaps it in: the order every process replays."""
        data, _ = self._backend.load(upto)
        fresh = orvelin.TemporalCore()
        fresh.apply_journal(data)
        fresh.apply_journal(b"".join([entry.records for entry in self._pending]))
        fresh.start_journal()
        self.core.swap(fresh)

    def _import(self, path: str) -> None:
        try:
            with self._commit_span(), self._backend.writing():
                if self._seq != 0 or self._backend.last_seq() != 0:
                    raise MemoryNotEmpty(
                        f"cannot import the snapshot {path}: {self.url} already holds a memory, and a "
                        "snapshot is imported only into a new, empty one"
                    )
                try:
                    orvelin.TemporalPersistence(self.core).load(path)
                except RuntimeError as err:
                    raise MemoryUnavailable(f"cannot import the snapshot {path}: {err}") from err
                self._write()
            self._written()
        except StoreFailure as err:
            raise MemoryUnavailable(f"cannot import the snapshot {path} into {self.url}: {err}") from err
