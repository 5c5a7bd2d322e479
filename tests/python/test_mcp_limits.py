"""What clients may hold open on the HTTP server: connections, the time to send a request,
sessions; and refusals that close the connection."""

from __future__ import annotations

import socket
import time
from urllib.parse import urlsplit

import anyio
import httpx2
from mcp_harness import HEADERS, INITIALIZE, call, event, http_server, http_session, run

# Bounds each raw socket's wait, so that no test hangs on a server that keeps a socket open.
SOCKET_WAIT = 10.0


def address(url: str) -> tuple[str, int]:
    parts = urlsplit(url)
    assert parts.hostname is not None and parts.port is not None
    return parts.hostname, parts.port


def closed_by_server(sock: socket.socket) -> bytes:
    """Everything the server sent until it closed `sock` (within SOCKET_WAIT)."""
    sock.settimeout(SOCKET_WAIT)
    received = b""
    deadline = time.monotonic() + SOCKET_WAIT
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return received
        if not chunk:
            return received
        received += chunk
    raise AssertionError(f"the server kept the connection open: {received[:200]!r}")


def test_idle_and_slow_sockets_past_the_cap_while_a_client_keeps_working(tmp_path):
    args = ["--store", f"sqlite:///{tmp_path}/memory.db", "--max-connections", "8", "--header-timeout", "1"]

    async def flood(url: str) -> None:
        async with http_session(url) as session:  # its connections are open before the flood
            await call(session, "add_event", event("before", 0, 1))
            started = time.monotonic()
            sockets = [socket.create_connection(address(url), timeout=SOCKET_WAIT) for _ in range(20)]
            try:
                for number, sock in enumerate(sockets):
                    if number % 2:  # a slow client: a request head that never ends
                        sock.sendall(b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                # Past the cap they are closed at once; the others once the header timeout is over.
                for sock in sockets:
                    await anyio.to_thread.run_sync(closed_by_server, sock)
                assert time.monotonic() - started < 1 + SOCKET_WAIT / 2
            finally:
                for sock in sockets:
                    sock.close()
            for i in range(5):
                await call(session, "add_event", event(f"e{i}", 0, 1))
            assert len(await call(session, "get_all_events")) == 6

    with http_server(args) as server:
        run(flood, server.url)
    refusals = [line for line in server.lines if "refused" in line and "connection" in line]
    assert 1 <= len(refusals) <= 3, server.lines  # one line a second at most, with a count


def test_the_least_recently_used_idle_session_makes_room_for_a_new_client(tmp_path):
    args = ["--store", f"sqlite:///{tmp_path}/memory.db", "--max-sessions", "2"]

    async def sessions(url: str) -> None:
        async with httpx2.AsyncClient(timeout=SOCKET_WAIT) as http:

            async def opened() -> str:
                response = await http.post(url, json=INITIALIZE, headers=HEADERS)
                assert response.status_code == 200
                return response.headers["mcp-session-id"]

            async def ping(session: str) -> int:
                headers = {**HEADERS, "mcp-session-id": session, "mcp-protocol-version": "2025-11-25"}
                response = await http.post(url, json={"jsonrpc": "2.0", "id": 2, "method": "ping"}, headers=headers)
                return response.status_code

            first = await opened()
            await anyio.sleep(0.05)
            second = await opened()
            await anyio.sleep(0.05)
            assert await ping(first) == 200  # now the second is the one used least recently
            third = await opened()
            assert [await ping(first), await ping(second), await ping(third)] == [200, 404, 200]

    with http_server(args) as server:
        run(sessions, server.url)


def test_a_refused_request_closes_its_connection_unread(tmp_path):
    with http_server(["--store", f"sqlite:///{tmp_path}/memory.db"]) as server:
        with socket.create_connection(address(server.url), timeout=SOCKET_WAIT) as sock:
            # Announces 100 MB and sends a little: the server answers 413 and does not read on.
            sock.sendall(
                b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Accept: application/json, text/event-stream\r\nContent-Length: 100000000\r\n\r\n{}"
            )
            response = closed_by_server(sock)
        head = response.split(b"\r\n\r\n")[0].lower()
        assert head.startswith(b"http/1.1 413")
        assert b"connection: close" in head
