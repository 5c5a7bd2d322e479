"""The orvelin MCP server as a client meets it: started as a command, spoken to with the MCP
SDK's own client over stdio or over streamable HTTP."""

from __future__ import annotations

import json
import os
import re
import ssl
import subprocess
import sys
import threading
from collections.abc import AsyncIterator, Callable, Iterator, Sequence
from contextlib import asynccontextmanager, contextmanager
from pathlib import Path
from typing import Any

import anyio
import httpx2
import orvelin
import orvelin_agent
from mcp import ClientSession, StdioServerParameters, types
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamable_http_client

# A guard against a hung server, not a measurement.
DEADLINE = 120
TRANSPORTS = ["stdio", "http"]


# A raw initialize request and the headers streamable HTTP wants, for tests that speak HTTP
# without the SDK.
INITIALIZE = {
    "jsonrpc": "2.0",
    "id": 1,
    "method": "initialize",
    "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}},
}
HEADERS = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}


def server_env(**extra: str) -> dict[str, str]:
    """The environment of a server that imports the same orvelin and orvelin_agent as the
    tests do, without ORVELIN_MCP_* settings of the machine running them."""
    paths = [os.path.dirname(orvelin.__file__), os.path.dirname(os.path.dirname(orvelin_agent.__file__))]
    if os.environ.get("PYTHONPATH"):
        paths.append(os.environ["PYTHONPATH"])
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVELIN_MCP_")}
    return {**env, "PYTHONPATH": os.pathsep.join(paths), **extra}


def command(*args: str) -> list[str]:
    return [sys.executable, "-m", "orvelin_agent", *args]


def run(func: Callable[..., Any], *args: Any) -> None:
    """Runs the coroutine function under the deadline."""

    async def guarded() -> None:
        with anyio.fail_after(DEADLINE):
            await func(*args)

    anyio.run(guarded)


async def _open(client: ClientSession, modern: bool) -> None:
    # The handshake of the revisions up to 2025-11-25, or the 2026-07-28 discovery.
    if modern:
        await client.discover()
    else:
        await client.initialize()


@asynccontextmanager
async def stdio_session(
    args: Sequence[str],
    errlog: Path,
    env: dict[str, str] | None = None,
    cwd: str | None = None,
    modern: bool = False,
    **session: Any,
) -> AsyncIterator[ClientSession]:
    cmd = command(*args)
    params = StdioServerParameters(command=cmd[0], args=cmd[1:], env=env or server_env(), cwd=cwd)
    with errlog.open("a") as log:
        async with stdio_client(params, errlog=log) as (read, write):
            async with ClientSession(read, write, **session) as client:
                await _open(client, modern)
                yield client


class HttpServer:
    """A server process listening on a free loopback port."""

    def __init__(self, args: Sequence[str], env: dict[str, str] | None = None, host: str = "127.0.0.1") -> None:
        self.process = subprocess.Popen(
            command(*args, "--http", f"{host}:0"),
            env=env or server_env(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        assert self.process.stderr is not None
        self.lines: list[str] = []
        for line in self.process.stderr:
            self.lines.append(line)
            found = re.search(r" at (https?://\S+/mcp)", line)
            if found:
                self.url = found.group(1)
                break
        else:
            raise AssertionError(f"the HTTP server did not start: {''.join(self.lines)}")
        # Keep draining stderr so that the server never blocks on a full pipe.
        self._drain = threading.Thread(target=self._read_rest, daemon=True)
        self._drain.start()

    def _read_rest(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            self.lines.append(line)

    @property
    def pid(self) -> int:
        return self.process.pid

    def stop(self) -> int:
        """Stops the server as a service manager would (SIGTERM); its exit status."""
        if self.process.poll() is None:
            self.process.terminate()
        status = self.process.wait(timeout=DEADLINE)
        self._drain.join(timeout=DEADLINE)
        if self.process.stderr is not None:
            self.process.stderr.close()
        return status


@contextmanager
def http_server(args: Sequence[str], env: dict[str, str] | None = None) -> Iterator[HttpServer]:
    server = HttpServer(args, env)
    try:
        yield server
    finally:
        status = server.stop()
        assert status == 0, "".join(server.lines)


@asynccontextmanager
async def http_session(
    url: str,
    token: str | None = None,
    statuses: list[int] | None = None,
    modern: bool = False,
    verify: ssl.SSLContext | bool = True,
    **session: Any,
) -> AsyncIterator[ClientSession]:
    """A session with the server at `url`, sending `token` as a bearer token; the HTTP status
    of every response is appended to `statuses`; `verify` checks an HTTPS server."""
    headers = {"Authorization": f"Bearer {token}"} if token is not None else {}

    async def record(response: httpx2.Response) -> None:
        if statuses is not None:
            statuses.append(response.status_code)

    timeout = httpx2.Timeout(30, read=300)
    async with httpx2.AsyncClient(
        headers=headers, timeout=timeout, event_hooks={"response": [record]}, verify=verify
    ) as http:
        async with streamable_http_client(url, http_client=http) as (read, write):
            async with ClientSession(read, write, **session) as client:
                await _open(client, modern)
                yield client


@asynccontextmanager
async def session_over(
    transport: str, args: Sequence[str], tmp: Path, env: dict[str, str] | None = None, **session: Any
) -> AsyncIterator[ClientSession]:
    """A session with a server started with `args`, over `transport` ("stdio" or "http")."""
    if transport == "stdio":
        async with stdio_session(args, tmp / "server.log", env=env, **session) as client:
            yield client
        return
    with http_server(args, env) as server:
        token = (env or {}).get("ORVELIN_MCP_TOKEN")
        async with http_session(server.url, token=token, **session) as client:
            yield client


async def call(session: ClientSession, name: str, arguments: dict[str, Any] | None = None) -> Any:
    """The structured result of a successful call, checked against its text block."""
    result = await session.call_tool(name, arguments)
    assert isinstance(result, types.CallToolResult)
    assert not result.is_error, result.content
    (block,) = result.content
    assert isinstance(block, types.TextContent)
    value = json.loads(block.text)
    structured = result.structured_content
    assert isinstance(structured, dict)
    assert structured == (value if isinstance(value, dict) else {"result": value})
    return value


async def call_error(session: ClientSession, name: str, arguments: dict[str, Any] | None) -> str:
    """The message of a call that failed as a tool error."""
    result = await session.call_tool(name, arguments)
    assert isinstance(result, types.CallToolResult)
    assert result.is_error
    assert result.structured_content is None
    (block,) = result.content
    assert isinstance(block, types.TextContent)
    return block.text


def event(id: str, start: int, end: int, *, links: tuple[str, ...] = (), branch: str | None = None) -> dict[str, Any]:
    """An event as add_event takes it, on 2024-05-01 from 10:`start` to 10:`end`."""
    value: dict[str, Any] = {
        "id": id,
        "valid_from": f"2024-05-01T10:{start:02d}:00Z",
        "valid_to": f"2024-05-01T10:{end:02d}:00Z",
        "recorded_at": f"2024-05-01T11:{start:02d}:00Z",
        "type": "action",
        "data": {"note": f"{id} happened"},
        "causal_links": list(links),
    }
    if branch is not None:
        value["branch_id"] = branch
    return value


def peak_memory(pid: int) -> int:
    """The peak resident memory of process `pid`, in bytes (VmHWM)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmHWM for process {pid}")


def leaf_error(error: BaseException) -> BaseException:
    """The one error inside `error`, unwrapped from the exception groups of task groups."""
    while isinstance(error, BaseExceptionGroup):
        (error,) = error.exceptions
    return error
