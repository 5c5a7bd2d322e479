"""SIGTERM on the HTTP server: what it received is answered, and what it answered is stored."""

from __future__ import annotations

import os
import signal
from pathlib import Path
from typing import Any

import anyio
import httpx2
import orvelin
from conftest import make_event
from mcp import types
from mcp.shared.exceptions import MCPError
from mcp_harness import HEADERS, INITIALIZE, HttpServer, event, http_session, leaf_error, run
from orvelin_agent import open_memory

# A JSON-RPC code the server keeps for calls that its shutdown stopped.
SHUTTING_DOWN = -32011
# Enough stored events that a full read keeps the worker busy for about 0.1 s before it is
# refused as too large: the worker stays busy while the answers stay small.
SEEDED = 50_000
ADDS = 8
READS = 8


def seeded_store(tmp_path: Path) -> str:
    core = orvelin.TemporalCore()
    for i in range(SEEDED):
        core.add_event(make_event(f"seed{i}", i, i + 1, data={"note": "x" * 40}))
    snapshot = tmp_path / "seed.orv"
    orvelin.TemporalPersistence(core).save(os.fsencode(snapshot))
    url = f"sqlite:///{tmp_path}/memory.db"
    open_memory(url, import_snapshot=snapshot).close()
    return url


async def answer(session: Any, tool: str, arguments: dict[str, Any]) -> types.CallToolResult | MCPError:
    """The call's result, or the error that the shutdown answered it with."""
    try:
        return await session.call_tool(tool, arguments)
    except Exception as err:
        error = leaf_error(err)
        assert isinstance(error, MCPError), repr(error)
        return error


async def calls_across_sigterm(server: HttpServer, answers: dict[str, Any]) -> None:
    """ADDS adds and READS slow reads on one session, and SIGTERM once the server has taken
    them all (each response has begun)."""
    statuses: list[int] = []
    try:
        await _calls(server, answers, statuses)
    except* httpx2.TransportError:  # the client's own closing requests, once the server is gone
        pass
    assert len(answers) == READS + ADDS


async def _calls(server: HttpServer, answers: dict[str, Any], statuses: list[int]) -> None:
    async with http_session(server.url, statuses=statuses) as session:
        # A session that asks for log messages is answered on streams, whose responses begin
        # as soon as the server has taken the request: how the calls below are seen to have
        # been received before the signal.
        await session.send_request(
            types.SetLevelRequest(params=types.SetLevelRequestParams(level="emergency")), types.EmptyResult
        )
        # Let the opening notification and the notification stream get their responses first.
        await session.list_tools()
        await anyio.sleep(0.5)
        opened = len(statuses)

        async def one(key: str, tool: str, arguments: dict[str, Any]) -> None:
            answers[key] = await answer(session, tool, arguments)

        async with anyio.create_task_group() as group:
            for i in range(READS):
                group.start_soon(one, f"read{i}", "get_all_events", {})
            for i in range(ADDS):
                group.start_soon(one, f"add{i}", "add_event", event(f"new{i}", 0, 1))
            with anyio.fail_after(30):
                while len(statuses) < opened + READS + ADDS:
                    await anyio.sleep(0.01)
            assert len(answers) < READS + ADDS, "every call was answered before the signal"
            os.kill(server.pid, signal.SIGTERM)


def stored_ids(url: str) -> list[str]:
    with open_memory(url) as memory:
        return [e.id for e in memory.core.get_all_events() if e.id.startswith("new")]


def serve_until_stopped(args: list[str], answers: dict[str, Any]) -> HttpServer:
    server = HttpServer(args)
    try:
        run(calls_across_sigterm, server, answers)
    finally:
        status = server.stop()
    assert status == 0, "".join(server.lines)
    return server


def test_calls_in_flight_at_sigterm_are_all_answered_and_stored_once(tmp_path):
    url = seeded_store(tmp_path)
    answers: dict[str, Any] = {}
    serve_until_stopped(["--store", url], answers)
    assert len(answers) == ADDS + READS
    assert not [a for a in answers.values() if isinstance(a, MCPError)]
    for i in range(READS):
        assert answers[f"read{i}"].is_error and answers[f"read{i}"].content[0].text.startswith(
            "get_all_events: result too large"
        )
    for i in range(ADDS):
        assert answers[f"add{i}"].structured_content == {"status": "added"}
    assert sorted(stored_ids(url)) == [f"new{i}" for i in range(ADDS)]


def test_calls_still_running_when_the_grace_ends_say_whether_they_were_committed(tmp_path):
    url = seeded_store(tmp_path)
    answers: dict[str, Any] = {}
    serve_until_stopped(["--store", url, "--shutdown-grace", "0"], answers)
    assert len(answers) == ADDS + READS
    stopped = {key: a for key, a in answers.items() if isinstance(a, MCPError)}
    assert stopped, "the grace of 0 s stopped nothing"
    for key, error in stopped.items():
        assert error.code == SHUTTING_DOWN
        assert error.message.startswith("the server shut down ")
        assert error.data["tool"] == ("get_all_events" if key.startswith("read") else "add_event")
        assert error.data["committed"] is (error.data["ran"] and key.startswith("add"))
    committed = {f"new{key[3:]}" for key, a in answers.items() if key.startswith("add")}
    committed -= {f"new{key[3:]}" for key, a in stopped.items() if not a.data["committed"]}
    for key in committed - {f"new{key[3:]}" for key in stopped}:
        assert answers[f"add{key[3:]}"].structured_content == {"status": "added"}
    stored = stored_ids(url)
    assert sorted(stored) == sorted(committed)  # each once, and none of those not run


def test_after_sigterm_new_requests_are_refused_while_open_ones_are_answered(tmp_path):
    url = seeded_store(tmp_path)
    answers: dict[str, Any] = {}

    async def after_sigterm(server: HttpServer) -> None:
        async with http_session(server.url) as session:

            async def read(key: str) -> None:
                answers[key] = await answer(session, "get_all_events", {})

            async with anyio.create_task_group() as group:
                for i in range(READS):  # about a second of work
                    group.start_soon(read, f"read{i}")
                await anyio.sleep(0.2)
                os.kill(server.pid, signal.SIGTERM)
                await anyio.sleep(0.1)
                async with httpx2.AsyncClient() as http:
                    response = await http.post(server.url, json=INITIALIZE, headers=HEADERS)
                assert response.status_code == 503
                assert response.headers["connection"] == "close"
                assert response.json()["error"] == {
                    "code": SHUTTING_DOWN,
                    "message": "the server is shutting down; try again later",
                }

    server = HttpServer(["--store", url])
    try:
        try:
            run(after_sigterm, server)
        except* httpx2.TransportError:  # the client's own closing requests, once the server is gone
            pass
    finally:
        assert server.stop() == 0, "".join(server.lines)
    assert len(answers) == READS
    assert all(isinstance(a, types.CallToolResult) for a in answers.values())


def test_a_signal_repeated_while_the_memory_closes_does_not_end_the_process(capfd: Any) -> None:
    from orvelin_agent.mcp.shutdown import signals_held

    before = {sig: signal.getsignal(sig) for sig in (signal.SIGINT, signal.SIGTERM)}
    with signals_held():
        os.kill(os.getpid(), signal.SIGTERM)
        os.kill(os.getpid(), signal.SIGINT)
    assert {sig: signal.getsignal(sig) for sig in before} == before
    assert capfd.readouterr().err.count("closing the memory") == 2
