"""The MCP server under load: 20 clients adding at once over streamable HTTP; and on a large
memory: pings answered while calls run, oversized results refused in bounded memory, and
cancelled calls, over stdio and streamable HTTP."""

from __future__ import annotations

import gc
import os
import signal
import threading
import time
from collections import Counter
from collections.abc import AsyncIterator, Iterator
from contextlib import asynccontextmanager
from datetime import UTC, datetime, timedelta
from pathlib import Path
from typing import Any

import anyio
import orvelin
import pytest
from mcp import ClientSession
from mcp_harness import (
    TRANSPORTS,
    HttpServer,
    call,
    call_error,
    event,
    http_server,
    http_session,
    peak_memory,
    run,
    stdio_session,
)
from orvelin_agent import open_memory
from orvelin_agent.mcp.memory import SnapshotMemory, StoreMemory
from orvelin_agent.mcp.worker import StoreWorker

EVENTS = 200_000
START = datetime(2024, 1, 1, tzinfo=UTC)
EVERYTHING = {"start": "2023-01-01T00:00:00Z", "end": "2026-01-01T00:00:00Z"}
HYPOTHESIS = {
    "target_id": "e149",
    "mutation": {
        "id": "what-if",
        "valid_from": "2024-01-01T02:00:00Z",
        "valid_to": "2024-01-01T02:01:00Z",
        "causal_links": ["e120"],
    },
}


@pytest.fixture(scope="module")
def large_snapshot(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A memory whose get_all_events would be over 60 MB of JSON: one event a minute, in
    causal chains of 50."""
    core = orvelin.TemporalCore()
    for i in range(EVENTS):
        e = orvelin.TemporalEvent()
        e.id = f"e{i}"
        e.valid_from = START + timedelta(minutes=i)
        e.valid_to = START + timedelta(minutes=i + 5)
        e.recorded_at = START + timedelta(minutes=i, seconds=1)
        e.type = "observation"
        e.data = {"n": str(i)}
        e.causal_links = [f"e{i - 1}"] if i % 50 else []
        core.add_event(e)
    path = tmp_path_factory.mktemp("large") / "memory.orv"
    orvelin.TemporalPersistence(core).save(str(path))
    return path


def _server_pid(marker: str) -> int:
    """The process whose command line holds `marker` (the stdio server the SDK started)."""
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if marker.encode() in (entry / "cmdline").read_bytes() and int(entry.name) != os.getpid():
                    return int(entry.name)
            except OSError:
                continue
    raise AssertionError(f"no process with {marker} in its command line")


@asynccontextmanager
async def _serving(transport: str, snapshot: Path, tmp: Path) -> AsyncIterator[tuple[ClientSession, int]]:
    """A session with a server of the large memory, and the server's process id."""
    args = ["--snapshot", str(snapshot)]
    if transport == "stdio":
        async with stdio_session(args, tmp / "server.log") as session:
            yield session, _server_pid(str(snapshot))
    else:
        with http_server(args) as server:
            async with http_session(server.url) as session:
                yield session, server.pid


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_pings_are_answered_while_calls_run_back_to_back(large_snapshot, tmp_path, transport):
    seconds = 5.0
    worst: list[float] = []
    calls = [0]

    async def busy(session: ClientSession, until: float) -> None:
        while time.monotonic() < until:
            # Each reads all 200,000 events on the worker: the refusal counts the text it
            # does not build.
            assert (await call_error(session, "get_all_events", {})).startswith("get_all_events: result too large: ")
            await call(session, "explain_with", HYPOTHESIS)
            assert (await call_error(session, "query_range", EVERYTHING)).startswith("query_range: result too large: ")
            calls[0] += 3

    async def pings(session: ClientSession, until: float) -> None:
        while time.monotonic() < until:
            started = time.perf_counter()
            await session.send_ping()
            worst.append(time.perf_counter() - started)
            await anyio.sleep(0.01)

    async def both() -> None:
        async with _serving(transport, large_snapshot, tmp_path) as (session, _):
            await call(session, "explain", {"id": "e149"})  # the indices are built before the clock starts
            until = time.monotonic() + seconds
            async with anyio.create_task_group() as group:
                group.start_soon(busy, session, until)
                group.start_soon(pings, session, until)

    # What is measured is the server: keep this process's own collector from pausing the
    # client in the middle of a ping.
    gc.collect()
    gc.freeze()
    try:
        run(both)
    finally:
        gc.unfreeze()
    assert calls[0] >= 15, calls  # the worker was busy throughout
    assert len(worst) >= 20
    assert max(worst) < 0.1, sorted(worst)[-5:]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_an_oversized_answer_is_refused_in_bounded_memory(large_snapshot, tmp_path, transport):
    mib = 1 << 20

    async def refused() -> None:
        async with _serving(transport, large_snapshot, tmp_path) as (session, pid):
            await call(session, "query_range", {"start": "2024-01-01T00:00:00Z", "end": "2024-01-01T01:00:00Z"})
            await call(session, "explain", {"id": "e149"})
            idle = peak_memory(pid)
            message = await call_error(session, "get_all_events", {})
            size = int(message.removeprefix("get_all_events: result too large: ").split(" ")[0])
            assert size > 60_000_000
            assert message == (
                f"get_all_events: result too large: {size} bytes (limit 262144); narrow the question: a shorter window, an as_of, "
                "a branch, or a more specific tool"
            )
            assert (await call_error(session, "query_range", EVERYTHING)).startswith("query_range: result too large: ")
            assert (await call_error(session, "find_related", {"id": "e0", "relation": "precedes"})).startswith(
                "find_related: result too large: "
            )
            assert peak_memory(pid) - idle < 8 * mib, (peak_memory(pid) - idle) / mib
            # A narrower question is answered.
            assert len(await call(session, "query_range", {**EVERYTHING, "end": "2024-01-01T00:30:00Z"})) == 31

    run(refused)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_a_cancelled_call_leaves_the_server_serving(large_snapshot, tmp_path, transport):
    async def cancelled() -> None:
        async with _serving(transport, large_snapshot, tmp_path) as (session, _):
            for _ in range(3):
                with anyio.move_on_after(0.02):
                    await session.call_tool("get_all_events", {})
                assert (await call(session, "get_event", {"id": "e7"}))["id"] == "e7"
                await session.send_ping()

    run(cancelled)


# ---- many clients at once -----------------------------------------------------------------


CLIENTS = 20
SECONDS = 10.0


class _Adds:
    """The adds of many clients: those acknowledged, and those whose call failed."""

    def __init__(self) -> None:
        self.acknowledged: list[str] = []
        self.failed: list[str] = []

    async def client(self, url: str, number: int, until: float) -> None:
        """Adds events back to back until `until`, or until a call fails (the server stopped)."""
        key = ""
        try:
            async with http_session(url) as session:
                n = 0
                while time.monotonic() < until:
                    key = f"c{number}.{n}"
                    n += 1
                    result = await session.call_tool("add_event", event(key, n % 50, n % 50 + 1))
                    (self.failed if result.is_error else self.acknowledged).append(key)
                    key = ""
        except Exception:  # the call in flight, if any, failed; nothing else was sent
            if key:
                self.failed.append(key)

    async def run(self, url: str, stop: HttpServer | None = None) -> None:
        """CLIENTS clients for SECONDS; with `stop`, SIGTERM to that server a third of the way."""
        until = time.monotonic() + SECONDS
        # Bounded: a call may be in flight at `until`, nothing waits much longer.
        with anyio.fail_after(SECONDS + 30):
            async with anyio.create_task_group() as group:
                for number in range(CLIENTS):
                    group.start_soon(self.client, url, number, until)
                if stop is not None:
                    await anyio.sleep(SECONDS / 3)
                    assert self.acknowledged, "no add was answered before the signal"
                    os.kill(stop.pid, signal.SIGTERM)


def _stored(url: str) -> Counter[str]:
    with open_memory(url) as memory:
        return Counter(e.id for e in memory.core.get_all_events())


def test_every_add_acknowledged_to_twenty_clients_is_stored_exactly_once(tmp_path):
    url = f"sqlite:///{tmp_path}/memory.db"
    adds = _Adds()
    started = time.monotonic()
    with http_server(["--store", url]) as server:
        run(adds.run, server.url)
    assert time.monotonic() - started < SECONDS + 45
    assert not adds.failed, adds.failed[:5]
    assert len(adds.acknowledged) >= CLIENTS  # every client was served
    assert _stored(url) == Counter(adds.acknowledged)  # each present, once, and nothing else


def test_sigterm_under_load_answers_every_add_in_flight(tmp_path):
    url = f"sqlite:///{tmp_path}/memory.db"
    adds = _Adds()
    server = HttpServer(["--store", url])
    try:
        run(adds.run, server.url, server)
        # Signalled once already: it ends on its own (a second signal would cut its grace short).
        server.process.wait(timeout=30)
    finally:
        status = server.stop()
    assert status == 0, "".join(server.lines)
    assert adds.failed, "the signal stopped no client"
    stored = _stored(url)
    assert stored == Counter(adds.acknowledged)
    # A call that failed was refused before it ran: none was committed without its answer.
    assert not set(adds.failed) & set(stored)


# ---- the worker, in process --------------------------------------------------------------


class _Watched:
    """A served memory whose calls say when they start and what they returned."""

    def __init__(self, memory: Any) -> None:
        self.memory = memory
        self.started = threading.Event()
        self.returned: list[str] = []

    @property
    def name(self) -> str:
        return str(self.memory.name)

    @property
    def catalogue(self) -> str:
        return str(self.memory.catalogue)

    def call_text(self, tool: str, args: Any, max_result_bytes: int | None = None, cancel: Any = None) -> str:
        self.started.set()
        text: str = self.memory.call_text(tool, args, max_result_bytes, cancel)
        self.returned.append(text)
        return text

    def summary(self) -> dict[str, Any]:
        return dict(self.memory.summary())

    def close(self) -> None:
        self.memory.close()


async def _cancel_once_started(worker: StoreWorker, watched: _Watched, tool: str, args: Any) -> None:
    async def run_call() -> None:
        await worker.run(lambda memory, token: memory.call_text(tool, args, None, token))
        raise AssertionError("not cancelled")

    async with anyio.create_task_group() as group:
        group.start_soon(run_call)
        await anyio.to_thread.run_sync(watched.started.wait)
        group.cancel_scope.cancel()


@pytest.fixture
def large_memory(large_snapshot: Path, tmp_path: Path) -> Iterator[_Watched]:
    copy = tmp_path / "memory.orv"
    copy.write_bytes(large_snapshot.read_bytes())
    watched = _Watched(SnapshotMemory(copy))
    yield watched
    watched.close()


def test_a_cancelled_read_stops_and_the_worker_is_free_after(large_memory):
    worker = StoreWorker(large_memory)

    async def cancel() -> None:
        # No limit: unstopped, it would write all 60 MB of text.
        await _cancel_once_started(worker, large_memory, "get_all_events", {})
        assert large_memory.returned == ['{"error":"get_all_events: cancelled","ok":false}']
        # The worker is free for the next call, which runs to its end.
        text = await worker.run(lambda memory, token: memory.call_text("get_event", {"id": "e1"}, None, token))
        assert '"id":"e1"' in text

    run(cancel)


def test_a_cancelled_change_is_completed_and_committed(tmp_path):
    url = f"sqlite:///{tmp_path}/memory.db"
    watched = _Watched(StoreMemory(open_memory(url)))
    worker = StoreWorker(watched)

    async def cancel() -> None:
        await _cancel_once_started(worker, watched, "add_event", event("kept", 0, 1))

    run(cancel)
    assert watched.returned == ['{"ok":true,"result":{"status":"added"}}']
    watched.close()
    with open_memory(url) as memory:
        assert [e.id for e in memory.core.get_all_events()] == ["kept"]
