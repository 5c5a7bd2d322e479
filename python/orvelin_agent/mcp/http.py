"""The streamable HTTP transport: one server at http://HOST:PORT/mcp that many clients share.

When a bearer token is set, every request must carry ``Authorization: Bearer <token>``, on
loopback too; anything else gets 401. Start-up refuses an address other than loopback
without a token (see options). On loopback the Host and Origin headers must name
loopback as well, which keeps web pages from reaching the server through DNS rebinding.
"""

from __future__ import annotations

import asyncio
import hashlib
import hmac
import json
import logging
import resource
import signal
import socket
import sys
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from contextvars import ContextVar
from dataclasses import dataclass
from types import FrameType
from typing import Any

import uvicorn
from mcp.server.lowlevel import Server
from mcp.server.streamable_http import MCP_SESSION_ID_HEADER, StreamableHTTPServerTransport
from mcp.server.streamable_http_manager import StreamableHTTPSessionManager
from mcp.server.transport_security import TransportSecuritySettings
from starlette.types import ASGIApp, Message, Receive, Scope, Send
from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

from orvelin_agent.mcp.logging import PLAIN_ANSWER, ClientLog
from orvelin_agent.mcp.options import Address, Options, StartupError
from orvelin_agent.mcp.server_log import ServerLog
from orvelin_agent.mcp.shutdown import SHUTTING_DOWN, Shutdown

Header = tuple[bytes, bytes]

__all__ = ["BearerToken", "bind", "serve_http"]

PATH = "/mcp"
# A JSON-RPC code in the band MCP leaves to implementations (-32000 to -32019).
UNAUTHORIZED = -32010


def _digest(token: bytes) -> bytes:
    # Comparing digests keeps the comparison in constant time whatever the lengths are.
    return hashlib.sha256(token).digest()


class BearerToken:
    """ASGI middleware that lets through only requests that carry the token."""

    def __init__(self, app: ASGIApp, token: str, log: ServerLog | None = None) -> None:
        self.app = app
        self._expected = _digest(token.encode())
        self._log = ServerLog() if log is None else log

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "lifespan":
            await self.app(scope, receive, send)
            return
        offered = self._offered(scope)
        if offered is not None and hmac.compare_digest(_digest(offered), self._expected):
            await self.app(scope, receive, send)
            return
        given = offered is not None
        self._log.unauthorized(_client(scope), "wrong bearer token" if given else "no bearer token")
        await self._refuse(scope, send, given=given)

    @staticmethod
    def _offered(scope: Scope) -> bytes | None:
        for name, value in scope.get("headers", []):
            if name.lower() == b"authorization":
                scheme, _, credentials = bytes(value).strip().partition(b" ")
                if scheme.lower() == b"bearer" and credentials.strip():
                    return credentials.strip()
                return None
        return None

    @staticmethod
    async def _refuse(scope: Scope, send: Send, *, given: bool) -> None:
        if scope["type"] != "http":  # nothing else is served; a websocket is simply closed
            await send({"type": "websocket.close", "code": 1008})
            return
        message = (
            "unauthorized: wrong bearer token"
            if given
            else "unauthorized: send the header Authorization: Bearer <token> with the server's token"
        )
        body = json.dumps({"jsonrpc": "2.0", "id": None, "error": {"code": UNAUTHORIZED, "message": message}})
        challenge = b'Bearer realm="orvelin", error="invalid_token"' if given else b'Bearer realm="orvelin"'
        await send(
            {
                "type": "http.response.start",
                "status": 401,
                "headers": [
                    (b"content-type", b"application/json"),
                    (b"content-length", str(len(body)).encode()),
                    (b"www-authenticate", challenge),
                ],
            }
        )
        await send({"type": "http.response.body", "body": body.encode()})


def _security(address: Address) -> TransportSecuritySettings:
    if not address.loopback:
        # Reached from other machines under names this server cannot know; the token guards it.
        return TransportSecuritySettings(enable_dns_rebinding_protection=False)
    hosts = {"127.0.0.1", "localhost", "[::1]", f"[{address.host}]" if ":" in address.host else address.host}
    return TransportSecuritySettings(
        enable_dns_rebinding_protection=True,
        allowed_hosts=sorted(f"{host}:*" for host in hosts),
        allowed_origins=sorted(f"{scheme}://{host}:*" for host in hosts for scheme in ("http", "https")),
    )


# Descriptors kept for the memory, the log and the rest of the process.
_RESERVED_DESCRIPTORS = 64


def _descriptor_room() -> int:
    """Raises the descriptor limit to its hard limit; the connections that fit below it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and soft < hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            soft = hard
        except (ValueError, OSError):  # kept as it was
            pass
    if soft == resource.RLIM_INFINITY:
        return 1 << 20
    return max(1, soft - _RESERVED_DESCRIPTORS)


def bind(address: Address) -> socket.socket:
    """A listening socket at `address`; StartupError when the address cannot be taken."""
    try:
        family, kind, proto, _, sockaddr = socket.getaddrinfo(
            address.host, address.port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE
        )[0]
    except socket.gaierror as err:
        raise StartupError(f"cannot find the address {address.host}: {err.strerror}") from None
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(sockaddr)
        sock.listen(128)
    except OSError as err:
        sock.close()
        raise StartupError(f"cannot listen on {address.url()}: {err.strerror or err}") from None
    return sock


class _Draining:
    """ASGI middleware that counts the requests being answered and, once the server is
    shutting down, refuses new ones with 503."""

    def __init__(self, app: ASGIApp, shutdown: Shutdown, log: ServerLog, repeated: _RepeatedLine) -> None:
        self.app = app
        self.shutdown = shutdown
        self.log = log
        self.repeated = repeated
        self.open = 0  # requests received and not yet answered; notification streams excluded
        self.idle = asyncio.Event()
        self.idle.set()

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        if self.shutdown.draining:
            self.repeated.note("request while shutting down")
            await _send_error(send, 503, SHUTTING_DOWN, "the server is shutting down; try again later")
            return
        # A GET holds a stream of notifications open for as long as the client likes: it is
        # not waited for.
        counted = scope["method"] != "GET"
        if counted:
            self.open += 1
            self.idle.clear()
        try:
            await self.app(scope, receive, _refusal_logged_and_closed(scope, send, self.log))
        finally:
            if counted:
                self.open -= 1
                if self.open == 0:
                    self.idle.set()


# Refusals after which the rest of what the client sends is not worth reading.
_CLOSING_STATUSES = frozenset({400, 401, 413})
# Refusals logged here with what the client sent (a 401 is logged where it is decided).
_LOGGED_REFUSALS = {400: "bad request", 403: "origin not allowed", 413: "body too large", 421: "host not allowed"}


def _client(scope: Scope) -> str | None:
    client = scope.get("client")
    return None if not client else f"{client[0]}:{client[1]}"


def _header(scope: Scope, name: bytes) -> str | None:
    for key, value in scope.get("headers", []):
        if bytes(key).lower() == name:
            return bytes(value).decode("latin-1")
    return None


def _refusal_logged_and_closed(scope: Scope, send: Send, log: ServerLog) -> Send:
    """`send` that logs a refusal with its reason and what the client sent, and closes the
    connection after a refusal rather than read the rest of the request."""

    async def refusing(message: Message) -> None:
        if message["type"] == "http.response.start":
            status = message["status"]
            if status in _LOGGED_REFUSALS:
                log.write(
                    "refused",
                    client=_client(scope),
                    status=status,
                    reason=_LOGGED_REFUSALS[status],
                    method=scope.get("method"),
                    host=_header(scope, b"host"),
                    origin=_header(scope, b"origin"),
                )
            if status in _CLOSING_STATUSES:
                headers = [h for h in message.get("headers", []) if bytes(h[0]).lower() != b"connection"]
                message = {**message, "headers": [*headers, (b"connection", b"close")]}
        await send(message)

    return refusing


async def _send_error(send: Send, status: int, code: int, message: str, headers: Sequence[Header] = ()) -> None:
    """A JSON-RPC error as the whole response, after which the connection is closed."""
    body = json.dumps({"jsonrpc": "2.0", "id": None, "error": {"code": code, "message": message}}).encode()
    await send(
        {
            "type": "http.response.start",
            "status": status,
            "headers": [
                (b"content-type", b"application/json"),
                (b"content-length", str(len(body)).encode()),
                (b"connection", b"close"),
                *headers,
            ],
        }
    )
    await send({"type": "http.response.body", "body": body})


class _RepeatedLine:
    """Log lines that may repeat fast (refused connections, refusals while shutting down):
    the first is written at once, the others at most once a second with their count."""

    def __init__(self, log: ServerLog) -> None:
        self._log = log
        self._pending: dict[str, int] = {}
        self._flush: asyncio.TimerHandle | None = None

    def note(self, reason: str) -> None:
        if self._flush is None:
            self._log.write("refused", reason=reason)
            self._flush = asyncio.get_running_loop().call_later(1.0, self._write_pending)
            return
        self._pending[reason] = self._pending.get(reason, 0) + 1

    def _write_pending(self) -> None:
        self._flush = None
        pending, self._pending = self._pending, {}
        for reason, count in pending.items():
            self._log.write("refused", reason=reason, times=count, within="1s")
        if pending:
            self._flush = asyncio.get_running_loop().call_later(1.0, self._write_pending)


class _Connection(HttpToolsProtocol):
    """uvicorn's HTTP/1.1 connection on the httptools parser (the fastest it has), bounded: a
    request head must arrive within the header timeout, and past the cap on connections a new
    one is closed at once."""

    limits: _Limits  # set on the subclass made for each server

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._refused = False
        self._reading_head = False
        self._head_timer: asyncio.TimerHandle | None = None

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        if len(self.connections) >= self.limits.max_connections:
            # Refused before anything is read or allocated; one log line a second at most.
            self._refused = True
            transport.abort()
            self.limits.repeated.note(f"connection past the cap: {self.limits.max_connections} are open")
            return
        super().connection_made(transport)
        self._arm_head_timer()

    def connection_lost(self, exc: Exception | None) -> None:
        if self._refused:
            return
        self._disarm_head_timer()
        super().connection_lost(exc)

    def data_received(self, data: bytes) -> None:
        # The first byte of a request starts its clock; the keep-alive timeout covers the wait before.
        if self._head_timer is None and self._waiting_for_head():
            self._arm_head_timer()
        super().data_received(data)

    def on_message_begin(self) -> None:
        self._reading_head = True
        super().on_message_begin()

    def on_headers_complete(self) -> None:
        self._reading_head = False
        self._disarm_head_timer()
        super().on_headers_complete()

    def _waiting_for_head(self) -> bool:
        """Whether the next thing the client owes is a request head."""
        return self._reading_head or (not self.pipeline and (self.cycle is None or self.cycle.response_complete))

    def _arm_head_timer(self) -> None:
        self._disarm_head_timer()
        self._head_timer = self.loop.call_later(self.limits.header_timeout, self._head_timed_out)

    def _disarm_head_timer(self) -> None:
        if self._head_timer is not None:
            self._head_timer.cancel()
            self._head_timer = None

    def _head_timed_out(self) -> None:
        self._head_timer = None
        if self._waiting_for_head() and not self.transport.is_closing():
            self.transport.close()


def _evict_idle_sessions(manager: StreamableHTTPSessionManager) -> None:
    """Makes a full session table evict its least recently used idle session for a new client,
    rather than refuse it; new clients are refused only while every session is busy."""
    admit = manager._admit_session

    def admit_evicting(requestor: Any) -> Any:
        sessions = manager._server_instances
        if manager.max_sessions is not None and len(sessions) >= manager.max_sessions:
            idle = [
                (scope.deadline, session_id, scope)
                for session_id, transport in sessions.items()
                if transport._requests_in_flight == 0 and (scope := transport.idle_scope) is not None
            ]
            if idle:
                # The earliest idle deadline is the session used least recently.
                _, session_id, scope = min(idle, key=lambda entry: entry[0])
                scope.cancel()
                sessions.pop(session_id, None)
        return admit(requestor)

    manager._admit_session = admit_evicting  # type: ignore[method-assign]


# Whether the request being handled is answered with a plain JSON body; read by the SDK's
# transport while it handles the request, in the request's own task.
_PLAIN: ContextVar[bool] = ContextVar("plain_answer", default=False)


class _AnsweringTransport(StreamableHTTPServerTransport):
    """The transport of one session, which answers each request with a plain JSON body unless
    its session asked for log messages, which only a stream carries beside the answer. A plain
    body saves the stream's framing, its task and its flushes on every call."""

    log: ClientLog  # set on the subclass made for each server

    @property
    def is_json_response_enabled(self) -> bool:
        return _PLAIN.get()

    @is_json_response_enabled.setter
    def is_json_response_enabled(self, value: bool) -> None:
        pass  # decided for each request instead

    async def handle_request(self, scope: Scope, receive: Receive, send: Send) -> None:
        plain = scope["method"] == "POST" and not self.log.asked(_header(scope, MCP_SESSION_ID_HEADER.encode()))
        scope[PLAIN_ANSWER] = plain
        token = _PLAIN.set(plain)
        try:
            await super().handle_request(scope, receive, send)
        finally:
            _PLAIN.reset(token)


def _answer_plainly(manager: StreamableHTTPSessionManager, log: ClientLog) -> None:
    """Makes the sessions of `manager` answer with plain JSON bodies where they can."""
    admit = manager._admit_session
    answering = type("Transport", (_AnsweringTransport,), {"log": log})

    def admit_answering(requestor: Any) -> Any:
        transport = admit(requestor)
        if transport is not None:
            transport.__class__ = answering
        return transport

    manager._admit_session = admit_answering  # type: ignore[method-assign]


@dataclass
class _Limits:
    """What one connection needs to know of the server's bounds."""

    header_timeout: float
    max_connections: int
    repeated: _RepeatedLine


class _Server(uvicorn.Server):
    """uvicorn with a shutdown that answers what it received: on SIGINT or SIGTERM new requests
    are refused, open ones have the grace period to be answered, then the calls still running
    are stopped and answered, and only then are the connections ended."""

    def __init__(self, config: uvicorn.Config, shutdown: Shutdown, draining: _Draining) -> None:
        super().__init__(config)
        self.stopping = shutdown
        self.draining = draining
        self._signalled = 0
        self._tasks: set[asyncio.Task[None]] = set()

    @contextmanager
    def capture_signals(self) -> Iterator[None]:
        # Instead of uvicorn's, which ends every response stream at once and raises the signal
        # again afterwards; the caller then carries on and closes the memory.
        loop = asyncio.get_running_loop()
        kept = {sig: signal.signal(sig, self._on_signal) for sig in (signal.SIGINT, signal.SIGTERM)}
        self._loop = loop
        try:
            yield
        finally:
            for sig, handler in kept.items():
                signal.signal(sig, handler)

    def _on_signal(self, number: int, frame: FrameType | None) -> None:
        self._signalled += 1
        self._loop.call_soon_threadsafe(self._signal_arrived)

    def _signal_arrived(self) -> None:
        if self._signalled == 1:
            task = asyncio.ensure_future(self._drain())
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)
        elif not self.stopping.cut_off:  # asked again: the grace period ends now
            self.stopping.end_grace()
        else:  # and once more: leave without waiting for the answers
            self.should_exit = True

    async def _drain(self) -> None:
        # Still listening: a new request is answered with 503 and the reason, which clients
        # report better than a refused connection.
        self.stopping.begin()
        try:
            await asyncio.wait_for(self.draining.idle.wait(), self.stopping.grace)
        except TimeoutError:
            self.stopping.end_grace()
            # The stopped calls answer as soon as the worker returns; a changing call runs
            # to its end first.
            await self.draining.idle.wait()
        self.should_exit = True


async def serve_http(
    server: Server[Any],
    sock: socket.socket,
    options: Options,
    name: str,
    shutdown: Shutdown | None = None,
    client_log: ClientLog | None = None,
) -> None:
    """Serves `server` on the listening `sock` as `options` say, until SIGINT or SIGTERM; then
    shuts down as `shutdown` says. With `client_log`, the log levels the sessions of `server`
    ask for, a request of a session that asked for none is answered with a plain JSON body."""
    if shutdown is None:
        shutdown = Shutdown(options.shutdown_grace)
    address = options.http
    assert address is not None
    app: ASGIApp = server.streamable_http_app(
        streamable_http_path=PATH,
        transport_security=_security(address),
        max_sessions=options.max_sessions,
        session_idle_timeout=options.session_idle,
    )
    _evict_idle_sessions(server.session_manager)
    if client_log is not None:
        _answer_plainly(server.session_manager, client_log)
    log = ServerLog(options.log_format)
    # The transport's own warnings would repeat what the client sent unescaped: the refusals
    # are logged here instead.
    logging.getLogger("mcp.server.transport_security").setLevel(logging.CRITICAL)
    if options.token is not None:
        app = BearerToken(app, options.token, log)
    repeated = _RepeatedLine(log)
    draining = _Draining(app, shutdown, log, repeated)
    limits = _Limits(options.header_timeout, min(options.max_connections, _descriptor_room()), repeated)
    connection = type("Connection", (_Connection,), {"limits": limits})
    config = uvicorn.Config(
        draining,
        http=connection,
        # uvicorn hands it to call_later, which takes fractions of a second as well.
        timeout_keep_alive=options.keep_alive,  # type: ignore[arg-type]
        log_level="warning",
        access_log=False,
        lifespan="on",
        # What remains once the requests are answered: notification streams, idle connections.
        timeout_graceful_shutdown=1,
        ssl_certfile=options.tls_cert,
        ssl_keyfile=options.tls_key,
    )
    url = address.url(sock.getsockname()[1])
    guarded = " (bearer token required)" if options.token is not None else ""
    print(f"orvelin MCP server: serving {name} at {url}{guarded}", file=sys.stderr, flush=True)
    if not address.loopback and not address.tls:
        print(
            f"orvelin MCP server: warning: {url} is plain HTTP, so the bearer token crosses the network in clear; "
            "serve HTTPS with --tls-cert and --tls-key, or put a TLS proxy in front",
            file=sys.stderr,
            flush=True,
        )
    await _Server(config, shutdown, draining).serve(sockets=[sock])
