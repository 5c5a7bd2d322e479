"""The streamable HTTP transport: one server at http://HOST:PORT/mcp that many clients share.

When a bearer token is set, every request must carry ``Authorization: Bearer <token>``, on
loopback too; anything else gets 401. Start-up refuses an address other than loopback
without a token (see options). On loopback the Host and Origin headers must name
loopback as well, which keeps web pages from reaching the server through DNS rebinding.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import signal
import socket
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import uvicorn
from mcp.server.lowlevel import Server
from mcp.server.transport_security import TransportSecuritySettings
from starlette.types import ASGIApp, Receive, Scope, Send

from orvelin_agent.mcp.options import Address, Options, StartupError

__all__ = ["BearerToken", "bind", "serve_http"]

PATH = "/mcp"
# A JSON-RPC code in the band MCP leaves to implementations (-32000 to -32019).
UNAUTHORIZED = -32010


def _digest(token: bytes) -> bytes:
    # Comparing digests keeps the comparison in constant time whatever the lengths are.
    return hashlib.sha256(token).digest()


class BearerToken:
    """ASGI middleware that lets through only requests that carry the token."""

    def __init__(self, app: ASGIApp, token: str) -> None:
        self.app = app
        self._expected = _digest(token.encode())

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "lifespan":
            await self.app(scope, receive, send)
            return
        offered = self._offered(scope)
        if offered is not None and hmac.compare_digest(_digest(offered), self._expected):
            await self.app(scope, receive, send)
            return
        await self._refuse(scope, send, given=offered is not None)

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


@contextmanager
def _quiet_exit_signals() -> Iterator[None]:
    """uvicorn stops on SIGINT and SIGTERM and then raises the signal again for the handler
    it found; this one lets the caller carry on and close the memory."""
    kept = {sig: signal.signal(sig, lambda number, frame: None) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for sig, handler in kept.items():
            signal.signal(sig, handler)


async def serve_http(server: Server[Any], sock: socket.socket, options: Options, name: str) -> None:
    """Serves `server` on the listening `sock` as `options` say, until SIGINT or SIGTERM."""
    address = options.http
    assert address is not None
    app: ASGIApp = server.streamable_http_app(streamable_http_path=PATH, transport_security=_security(address))
    if options.token is not None:
        app = BearerToken(app, options.token)
    config = uvicorn.Config(
        app,
        log_level="warning",
        access_log=False,
        lifespan="on",
        timeout_graceful_shutdown=5,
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
    with _quiet_exit_signals():
        await uvicorn.Server(config).serve(sockets=[sock])
