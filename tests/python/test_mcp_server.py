"""The MCP server end to end, driven by the MCP SDK's own client over stdio: the memory it
keeps, in a snapshot file or a durable store."""

from __future__ import annotations

import json
import os
import stat
import subprocess
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from pathlib import Path
from typing import Any

import anyio
import orvelin
import orvelin_agent
import pytest
from mcp import ClientSession
from mcp_harness import DEADLINE, call, call_error, command, event, run, server_env, stdio_session
from orvelin_agent import CHANGING_TOOLS, mcp_tools
from orvelin_agent.mcp.server import SnapshotMemory, SnapshotUnavailable, lock_path
from postgres_cluster import memory_url, postgres_server  # noqa: F401  (a fixture)

_call = call
_call_error = call_error
_event = event
_run = run


def _command(snapshot: Path) -> list[str]:
    return command("--snapshot", str(snapshot))


@asynccontextmanager
async def _session(snapshot: Path, errlog: Path) -> AsyncIterator[ClientSession]:
    async with stdio_session(["--snapshot", str(snapshot)], errlog) as session:
        yield session


def _saved(snapshot: Path) -> orvelin.TemporalCore:
    core = orvelin.TemporalCore()
    orvelin.TemporalPersistence(core).load(str(snapshot))
    return core


def _envelope(memory: SnapshotMemory, tool: str, args: Any) -> dict[str, Any]:
    reply: dict[str, Any] = json.loads(memory.call_text(tool, args))
    return reply


@pytest.mark.parametrize(
    ("args", "env", "catalogue"),
    [
        ([], {}, "extended"),
        (["--catalogue", "specified"], {}, "specified"),
        ([], {"ORVELIN_MCP_CATALOGUE": "specified"}, "specified"),
        (["--catalogue", "extended"], {"ORVELIN_MCP_CATALOGUE": "specified"}, "extended"),
    ],
    ids=["default", "flag", "environment", "flag-wins"],
)
def test_the_server_lists_and_runs_the_catalogue_it_was_given(tmp_path, args, env, catalogue):
    async def listing() -> None:
        async with stdio_session(
            ["--snapshot", str(tmp_path / "m.orv"), *args], tmp_path / "log", server_env(**env)
        ) as session:
            listed = (await session.list_tools()).tools
            assert [(t.name, t.description, t.input_schema) for t in listed] == [
                (t["name"], t["description"], t["inputSchema"]) for t in mcp_tools(catalogue)
            ]
            assert await _call(session, "list_tools", {}) == [
                {"name": t["name"], "description": t["description"], "input_schema": t["input_schema"]}
                for t in orvelin.tool_catalogue(catalogue)
            ]

    _run(listing)


def test_memory_survives_a_restart_and_every_change_is_saved(tmp_path):
    snapshot = tmp_path / "memory.orv"
    errlog = tmp_path / "server.log"

    async def first_run() -> dict[str, Any]:
        async with _session(snapshot, errlog) as session:
            listed = (await session.list_tools()).tools
            assert [tool.name for tool in listed] == [tool["name"] for tool in mcp_tools("extended")]
            assert [tool.input_schema for tool in listed] == [tool["inputSchema"] for tool in mcp_tools("extended")]
            hints = {tool.name: tool.annotations and tool.annotations.read_only_hint for tool in listed}
            assert {name for name, read_only in hints.items() if read_only is False} == CHANGING_TOOLS
            assert all(read_only is True for name, read_only in hints.items() if name not in CHANGING_TOOLS)

            assert await _call(session, "add_event", _event("wake", 0, 5)) == {"status": "added"}
            # Saved at once: the snapshot on disk already holds the event.
            assert _saved(snapshot).get("wake") is not None
            await _call(session, "add_event", _event("coffee", 5, 10, links=("wake",)))
            await _call(session, "add_event", _event("work", 10, 50, links=("coffee",)))
            await _call(session, "add_projection", _event("nap", 50, 55, links=("work",), branch="plan-b"))
            await _call(session, "refute_branch", {"branch": "plan-b"})

            # Read-only calls leave the file alone; a save would replace it by a new file.
            inode = snapshot.stat().st_ino
            explained = await _call(session, "explain", {"id": "work"})
            assert [cause["id"] for cause in explained["causes"]] == ["wake", "coffee"]
            assert explained["completed_before_target"] is True
            why_not = await _call(session, "why_not", {"id": "nap"})
            (entry,) = why_not
            assert (entry["branch"], entry["hypothetical_event"]["id"]) == ("plan-b", "nap")
            # Breadth first from the predicted event: nearest cause first.
            assert [cause["id"] for cause in entry["would_have_been_causes"]] == ["work", "coffee", "wake"]
            assert await _call(session, "is_refuted", {"branch": "plan-b"}) is True
            assert await _call(session, "get_event", {"id": "never"}) is None
            assert len(await _call(session, "list_tools")) == len(mcp_tools("extended"))
            assert snapshot.stat().st_ino == inode

            missing = await _call_error(session, "get_event", {})
            assert missing == "get_event: missing required argument 'id'"
            unknown = await _call_error(session, "no_such_tool", {})
            assert unknown.startswith("unknown tool: no_such_tool (available: ")
            # A number the store cannot hold is refused in the tool's own words.
            huge = await _call_error(session, "get_event", {"id": "wake", "as_of": 2**70})
            assert huge == "get_event: argument 'as_of' must be an ISO-8601 timestamp or integer nanoseconds"

            return {"explain": explained, "why_not": why_not, "all": await _call(session, "get_all_events")}

    async def second_run(before: dict[str, Any]) -> None:
        async with _session(snapshot, errlog) as session:
            assert await _call(session, "get_all_events") == before["all"]
            assert await _call(session, "explain", {"id": "work"}) == before["explain"]
            assert await _call(session, "why_not", {"id": "nap"}) == before["why_not"]
            assert await _call(session, "get_refuted_branches") == ["plan-b"]

    results: dict[str, Any] = {}

    async def both_runs() -> None:
        results.update(await first_run())
        await second_run(results)

    _run(both_runs)
    assert [e["id"] for e in results["all"]] == ["wake", "coffee", "work", "nap"]


def _write_snapshot(path: Path) -> None:
    core = orvelin.TemporalCore()
    event = orvelin.TemporalEvent()
    event.id = "kept"
    core.add_event(event)
    orvelin.TemporalPersistence(core).save(str(path))


def _corrupt(kind: str, path: Path) -> None:
    if kind == "garbage":
        path.write_bytes(b"not a snapshot at all\n")
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "truncated":
        _write_snapshot(path)
        path.write_bytes(path.read_bytes()[:-3])
    elif kind == "directory":
        path.mkdir()


@pytest.mark.parametrize("kind", ["garbage", "empty", "truncated", "directory"])
def test_a_snapshot_that_does_not_load_stops_the_server_and_stays_as_it_was(tmp_path, kind):
    snapshot = tmp_path / "memory.orv"
    _corrupt(kind, snapshot)
    before = snapshot.read_bytes() if snapshot.is_file() else None
    run = subprocess.run(
        _command(snapshot),
        env=server_env(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=DEADLINE,
    )
    assert run.returncode == 2
    assert run.stdout == ""
    assert run.stderr.startswith(f"orvelin MCP server: cannot load the snapshot {snapshot}: ")
    assert (snapshot.read_bytes() if snapshot.is_file() else None) == before
    assert snapshot.is_dir() == (kind == "directory")


def test_a_second_server_on_the_same_snapshot_is_refused(tmp_path):
    snapshot = tmp_path / "memory.orv"
    errlog = tmp_path / "server.log"

    async def two_servers() -> None:
        async with _session(snapshot, errlog) as session:
            await _call(session, "add_event", _event("first", 0, 1))
            run = await anyio.run_process(_command(snapshot), env=server_env(), check=False)
            assert run.returncode == 2
            assert b"in use by another orvelin MCP server" in run.stderr
            # The first server carries on undisturbed.
            await _call(session, "add_event", _event("second", 1, 2))
        # Once it has stopped, the snapshot is free again.
        async with _session(snapshot, errlog) as session:
            assert [e["id"] for e in await _call(session, "get_all_events")] == ["first", "second"]

    _run(two_servers)


def test_the_lock_is_held_until_the_memory_is_closed(tmp_path):
    snapshot = tmp_path / "memory.orv"
    with SnapshotMemory(snapshot) as memory:
        with pytest.raises(SnapshotUnavailable, match="in use by another orvelin MCP server"):
            SnapshotMemory(snapshot)
        assert _envelope(memory, "add_event", _event("a", 0, 1))["ok"]
    with SnapshotMemory(snapshot) as memory:
        assert memory.core.get("a") is not None


@pytest.fixture
def umask_022():
    previous = os.umask(0o022)
    try:
        yield
    finally:
        os.umask(previous)


@pytest.mark.usefixtures("umask_022")
@pytest.mark.parametrize(("existing", "mode"), [(None, 0o600), (0o644, 0o644), (0o640, 0o640)])
def test_the_snapshot_files_are_private_and_an_existing_mode_stays(tmp_path, existing, mode):
    snapshot = tmp_path / "memory.orv"
    if existing is not None:
        orvelin.TemporalPersistence(orvelin.TemporalCore()).save(str(snapshot))
        snapshot.chmod(existing)
    with SnapshotMemory(snapshot) as memory:
        assert _envelope(memory, "add_event", _event("a", 0, 1))["ok"]
        assert stat.S_IMODE(snapshot.stat().st_mode) == mode
        assert stat.S_IMODE(Path(lock_path(str(snapshot))).stat().st_mode) == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["memory.orv", "memory.orv.lock"]  # no temporary left


def test_a_missing_snapshot_starts_empty_and_is_written_by_the_first_change(tmp_path):
    snapshot = tmp_path / "memory.orv"
    with SnapshotMemory(snapshot) as memory:
        assert _envelope(memory, "now", None)["ok"]
        assert _envelope(memory, "get_all_events", {})["ok"]
        assert not snapshot.exists()
        assert _envelope(memory, "add_event", _event("a", 0, 1))["ok"]
        assert snapshot.exists()


def test_a_failed_save_is_reported_as_an_error(tmp_path):
    folder = tmp_path / "sub"
    folder.mkdir()
    snapshot = folder / "memory.orv"
    with SnapshotMemory(snapshot) as memory:
        # Without its folder the snapshot cannot be written, whoever the user is.
        for entry in folder.iterdir():
            entry.unlink()
        folder.rmdir()
        reply = _envelope(memory, "add_event", _event("a", 0, 1))
        assert not reply["ok"]
        assert reply["error"].startswith(
            f"add_event was applied to the memory, but saving the snapshot {snapshot} failed: "
        )
        reply = _envelope(memory, "add_event", {"valid_from": 0})
        first_line, second_line = reply["error"].split("\n")
        assert first_line == "add_event: missing required argument 'id'"
        assert second_line.startswith(f"saving the snapshot {snapshot} failed too: ")
        # The change stays in memory and reaches the file with the next successful save.
        folder.mkdir()
        assert _envelope(memory, "add_event", _event("b", 1, 2))["ok"]
    assert [e.id for e in _saved(snapshot).get_all_events()] == ["a", "b"]


# ---- durable stores -------------------------------------------------------------------


@asynccontextmanager
async def _store_session(
    args: list[str], errlog: Path, env: dict[str, str] | None = None
) -> AsyncIterator[ClientSession]:
    async with stdio_session(args, errlog, env=env, cwd="/") as session:
        yield session


def _stored(url: str) -> list[str]:
    with orvelin_agent.open_memory(url) as memory:
        return [e.id for e in memory.core.get_all_events()]


@pytest.mark.parametrize("variable", ["XDG_DATA_HOME", "HOME"])
def test_without_arguments_the_memory_is_a_sqlite_file_in_the_data_directory(tmp_path, variable):
    env = {k: v for k, v in server_env().items() if k != "XDG_DATA_HOME"}
    env[variable] = str(tmp_path / "data")
    errlog = tmp_path / "server.log"

    async def session() -> None:
        async with _store_session([], errlog, env) as s:
            assert await _call(s, "add_event", _event("kept", 0, 1)) == {"status": "added"}

    _run(session)
    folder = tmp_path / "data" / ("orvelin" if variable == "XDG_DATA_HOME" else ".local/share/orvelin")
    assert sorted(p.name for p in folder.iterdir()) == ["memory.db"]
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert _stored(f"sqlite:///{folder}/memory.db") == ["kept"]


def test_a_snapshot_is_imported_into_an_empty_store_once(tmp_path):
    snapshot = tmp_path / "memory.orv"
    _write_snapshot(snapshot)
    url = f"sqlite:///{tmp_path}/memory.db"
    errlog = tmp_path / "server.log"

    async def twice() -> None:
        for added in ("first", "second"):
            async with _store_session(["--store", url, "--snapshot", str(snapshot)], errlog) as s:
                await _call(s, "add_event", _event(added, 0, 1))

    _run(twice)
    assert _stored(url) == ["kept", "first", "second"]
    assert f"is not empty, so {snapshot} was not imported" in errlog.read_text()
    assert [e.id for e in _saved(snapshot).get_all_events()] == ["kept"]  # the snapshot is left as it was


def test_each_changing_call_is_committed_before_it_is_answered(tmp_path, postgres_server):
    url = memory_url(postgres_server)
    errlog = tmp_path / "server.log"

    async def session() -> None:
        async with _store_session(["--store", url], errlog) as s:
            await _call(s, "add_event", _event("wake", 0, 5))
            assert _stored(url) == ["wake"]  # another process sees it at once
            await _call(s, "add_projection", _event("nap", 5, 9, branch="plan"))
            await _call(s, "refute_branch", {"branch": "plan"})
            with orvelin_agent.open_memory(url) as other:
                assert other.core.is_refuted("plan")
                other.call("add_event", _event("elsewhere", 9, 10))
            # The server catches up before it answers.
            ids = [e["id"] for e in await _call(s, "get_all_events")]
            assert ids == ["wake", "nap", "elsewhere"]

    _run(session)


@pytest.mark.parametrize(
    ("store", "message"),
    [
        ("mysql://host/db", "unknown memory URL scheme 'mysql'"),
        ("sqlite:relative.db", "write sqlite:///relative/path.db"),
    ],
)
def test_a_store_that_cannot_be_opened_stops_the_server(tmp_path, store, message):
    run = subprocess.run(
        command("--store", store),
        env=server_env(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=DEADLINE,
        cwd=tmp_path,
    )
    assert run.returncode == 2
    assert run.stdout == ""
    assert run.stderr.startswith("orvelin MCP server: ") and message in run.stderr
    assert list(tmp_path.iterdir()) == []


def test_a_store_in_use_stops_the_server(tmp_path):
    url = f"sqlite:///{tmp_path}/memory.db"
    with orvelin_agent.open_memory(url):
        run = subprocess.run(
            command("--store", url),
            env=server_env(),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=DEADLINE,
        )
    assert run.returncode == 2
    assert run.stderr.startswith(f"orvelin MCP server: {url} is in use: another process or memory object has it open")
