"""Starting the MCP server: the command line, the environment, and what a client sees when
the server cannot start.

Every option can also come from the environment: ``ORVELIN_MCP_`` and the option's name in
upper case with dashes as underscores (``ORVELIN_MCP_STORE``, ``ORVELIN_MCP_HTTP``, ...);
a flag wins over its variable, and an empty variable counts as unset. ``~`` and ``$VAR`` are
expanded in paths. The bearer token of the HTTP transport comes from ``ORVELIN_MCP_TOKEN``
or from the file named by ``--token-file``.

A server that cannot start prints the reason on stderr and exits with status 2. Over stdio
it first answers the client's opening request with a JSON-RPC error carrying the same
reason, so that the client shows it instead of "Connection closed".

This module imports nothing beyond the standard library at its top, so that a missing
``mcp`` extra or a broken installation is reported in the same way.
"""

from __future__ import annotations

import argparse
import ipaddress
import json
import os
import re
import select
import ssl
import sys
import time
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import NoReturn
from urllib.parse import quote

__all__ = [
    "DEFAULT_MAX_RESULT_BYTES",
    "Address",
    "ENV_PREFIX",
    "Options",
    "StartupError",
    "expand_path",
    "main",
    "parse_address",
    "read_options",
    "refuse",
]

ENV_PREFIX = "ORVELIN_MCP_"
DEFAULT_MAX_RESULT_BYTES = 262144
# JSON-RPC's code for a failure inside the server; the message says what it was.
_INTERNAL_ERROR = -32603
# How long a refused server waits for the client's opening request before it leaves anyway.
_OPENING_REQUEST_WAIT = 30.0


class StartupError(Exception):
    """The server cannot start; the message is the reason, fit for the user."""


@dataclass(frozen=True, slots=True)
class Address:
    """Where the HTTP transport listens."""

    host: str  # a name or an IP address, without brackets
    port: int  # 0: any free port, chosen when the server binds
    tls: bool = False  # https, with the certificate of the options

    @property
    def loopback(self) -> bool:
        """True when only this machine can reach the address."""
        if self.host == "localhost":
            return True
        try:
            return ipaddress.ip_address(self.host).is_loopback
        except ValueError:  # a host name may resolve anywhere
            return False

    def url(self, port: int | None = None) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        scheme = "https" if self.tls else "http"
        return f"{scheme}://{host}:{self.port if port is None else port}/mcp"


@dataclass(frozen=True, slots=True)
class Options:
    """What the server was asked to do, from the flags and the environment."""

    store: str | None = None  # a memory URL; None: the default store (or the snapshot alone)
    snapshot: str | None = None
    http: Address | None = None  # None: stdio
    token: str | None = None  # the bearer token, read from the environment or the token file
    max_result_bytes: int = DEFAULT_MAX_RESULT_BYTES
    tls_cert: str | None = None  # PEM files of the HTTPS certificate (chain) and its key
    tls_key: str | None = None

    @property
    def stdio(self) -> bool:
        return self.http is None


def _env_name(option: str) -> str:
    return ENV_PREFIX + option.upper().replace("-", "_")


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise StartupError(f"{message} (see orvelin-mcp --help)")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="orvelin-mcp",
        description="Serve an orvelin memory to MCP clients, over stdio or streamable HTTP.",
        epilog=f"Every option can also be set in the environment as {ENV_PREFIX}<OPTION> (for example "
        f"{_env_name('max-result-bytes')}); a flag wins over its variable. The HTTP bearer token is "
        f"{ENV_PREFIX}TOKEN or the content of --token-file. ~ and $VAR are expanded in paths.",
    )
    parser.add_argument("--version", action="store_true", help="print the versions and exit")
    parser.add_argument(
        "--store",
        metavar="URL",
        help="durable memory: sqlite:///relative.db, sqlite:////absolute.db or "
        "postgresql://HOST/DATABASE?memory=NAME; every changing call is committed before it is answered "
        "(default: a SQLite file in $XDG_DATA_HOME/orvelin/, else ~/.local/share/orvelin/)",
    )
    parser.add_argument(
        "--snapshot",
        metavar="PATH",
        help="alone: keep the memory in this snapshot file, loaded at start when it exists and rewritten "
        "after every call that changes the memory; with --store: imported into the store when the store is empty",
    )
    parser.add_argument(
        "--http",
        metavar="[HOST:]PORT",
        help="serve streamable HTTP at http://HOST:PORT/mcp instead of stdio (HOST defaults to 127.0.0.1; "
        "any other address than loopback needs a token)",
    )
    parser.add_argument(
        "--token-file",
        metavar="PATH",
        help=f"file holding the bearer token that HTTP clients must send (or set {ENV_PREFIX}TOKEN)",
    )
    parser.add_argument("--tls-cert", metavar="PATH", help="serve HTTPS with this certificate (PEM, with its chain)")
    parser.add_argument("--tls-key", metavar="PATH", help="the private key of --tls-cert (PEM)")
    parser.add_argument(
        "--max-result-bytes",
        metavar="N",
        help=f"largest JSON text of a tool result; a larger result is refused with its size and advice on "
        f"narrowing the question (default {DEFAULT_MAX_RESULT_BYTES})",
    )
    return parser


_VARIABLE = re.compile(r"\$(?:(\w+)|\{(\w+)\})")


def expand_path(path: str, *, where: str, quoted: bool = False) -> str:
    """`path` with ``$VAR`` and ``${VAR}`` replaced from the environment, then a leading ``~``
    made the home folder. A variable that is not set is an error rather than a folder named
    after it. With `quoted`, the values put in are percent-encoded, for a URL's path."""

    def value(match: re.Match[str]) -> str:
        name = match.group(1) or match.group(2)
        if name not in os.environ:
            raise StartupError(f"{where}: ${name} is not set (in {path!r})")
        return quote(os.environ[name]) if quoted else os.environ[name]

    expanded = _VARIABLE.sub(value, path)
    if expanded.startswith("~"):
        home = os.path.expanduser(expanded.split("/", 1)[0])
        if home.startswith("~"):
            raise StartupError(f"{where}: cannot find the home folder of {expanded.split('/', 1)[0]!r}")
        expanded = (quote(home) if quoted else home) + expanded[len(expanded.split("/", 1)[0]) :]
    return expanded


def _expand_store(url: str, where: str) -> str:
    # Only a SQLite URL holds a path; a PostgreSQL URL passes to libpq as it is.
    prefix = "sqlite:///"
    if not url.startswith(prefix):
        return url
    path, mark, query = url[len(prefix) :].partition("?")
    return prefix + expand_path(path, where=where, quoted=True) + mark + query


_HOST_PORT = re.compile(r"^(?:(?:\[(?P<v6>[^\]]+)\]|(?P<host>[^:\[\]]+)):)?(?P<port>[0-9]+)$")


def parse_address(text: str, where: str) -> Address:
    """``PORT``, ``HOST:PORT`` or ``[IPv6]:PORT``; the host is 127.0.0.1 when omitted."""
    match = _HOST_PORT.match(text.strip())
    if match is None:
        raise StartupError(
            f"{where} takes [HOST:]PORT, for example 8000 or 127.0.0.1:8000 ([::1]:8000 for IPv6), not {text!r}"
        )
    port = int(match["port"])
    if port > 65535:
        raise StartupError(f"{where}: the port {port} is out of range (0 to 65535)")
    host = match["v6"] or match["host"] or "127.0.0.1"
    if match["v6"] is not None:
        try:
            ipaddress.IPv6Address(host)
        except ValueError:
            raise StartupError(f"{where}: {host!r} is not an IPv6 address") from None
    return Address(host, port)


def _max_result_bytes(text: str, where: str) -> int:
    try:
        value = int(text.strip().replace("_", ""))
    except ValueError:
        value = 0
    if value <= 0:
        raise StartupError(f"{where} must be a positive whole number of bytes, not {text!r}")
    return value


def _read_token_file(path: str, where: str) -> str:
    try:
        with open(path, encoding="utf-8") as file:
            token = file.read().strip()
    except (OSError, UnicodeDecodeError) as err:
        reason = err.strerror if isinstance(err, OSError) and err.strerror else str(err)
        raise StartupError(f"cannot read the token file {path} ({where}): {reason}") from err
    if not token:
        raise StartupError(f"the token file {path} ({where}) is empty")
    return token


def read_options(argv: Sequence[str], environ: Mapping[str, str]) -> Options | None:
    """The options from `argv` and `environ`; None when the server should only print its
    versions. Raises StartupError naming the flag or variable at fault."""
    args = _parser().parse_args(list(argv))
    if args.version:
        return None

    def pick(option: str) -> tuple[str | None, str]:
        flag = getattr(args, option.replace("-", "_"))
        if flag is not None:
            return flag, f"--{option}"
        name = _env_name(option)
        return (environ.get(name) or None), name

    store, where = pick("store")
    if store is not None:
        store = _expand_store(store, where)
    snapshot, where = pick("snapshot")
    if snapshot is not None:
        snapshot = expand_path(snapshot, where=where)
    http_text, where = pick("http")
    http = None if http_text is None else parse_address(http_text, where)
    limit_text, where = pick("max-result-bytes")
    limit = DEFAULT_MAX_RESULT_BYTES if limit_text is None else _max_result_bytes(limit_text, where)

    token_file, where = pick("token-file")
    env_token = environ.get(ENV_PREFIX + "TOKEN") or None
    token: str | None = None
    if token_file is not None:
        if env_token is not None and where != "--token-file":
            raise StartupError(f"set {ENV_PREFIX}TOKEN or {where}, not both")
        token = _read_token_file(expand_path(token_file, where=where), where)
    else:
        token = env_token
    tls_cert, cert_where = pick("tls-cert")
    tls_key, key_where = pick("tls-key")
    if http is not None and (tls_cert is not None or tls_key is not None):
        tls_cert, tls_key = _tls_files(tls_cert, cert_where, tls_key, key_where)
        http = Address(http.host, http.port, tls=True)
    else:
        tls_cert = tls_key = None
    if http is not None and token is None and not http.loopback:
        raise StartupError(
            f"refusing to serve {http.url()} without a token: any address but loopback needs one "
            f"({ENV_PREFIX}TOKEN or --token-file)"
        )
    return Options(
        store=store, snapshot=snapshot, http=http, token=token, max_result_bytes=limit, tls_cert=tls_cert, tls_key=tls_key
    )


def _tls_files(cert: str | None, cert_where: str, key: str | None, key_where: str) -> tuple[str, str]:
    """The certificate and key files, checked now so that a mistake stops the start."""
    if cert is None or key is None:
        raise StartupError(f"HTTPS needs both a certificate and its key: {cert_where} and {key_where}")
    cert, key = expand_path(cert, where=cert_where), expand_path(key, where=key_where)
    try:
        ssl.create_default_context(ssl.Purpose.CLIENT_AUTH).load_cert_chain(cert, key)
    except (OSError, ssl.SSLError) as err:
        reason = err.strerror if isinstance(err, OSError) and err.strerror else str(err)
        raise StartupError(f"cannot use the certificate {cert} with the key {key}: {reason}") from None
    return cert, key


def _versions() -> str:
    import platform

    import orvelin

    try:
        from importlib.metadata import version

        sdk = f", MCP SDK {version('mcp')}"
    except Exception:  # the extra is missing: say so where it matters, at start
        sdk = ", MCP SDK not installed"
    return f"orvelin-mcp {orvelin.__version__} (Python {platform.python_version()}{sdk})"


def _say(reason: str) -> None:
    print(f"orvelin MCP server: {reason}", file=sys.stderr, flush=True)


def _opening_request_id(fd: int, wait: float) -> tuple[bool, object]:
    """Reads stdin until the client's first request: (True, its id), or (False, None) when
    stdin ends or stays silent for `wait` seconds. Notifications before it are skipped."""
    deadline = time.monotonic() + wait
    pending = b""
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
            return False, None
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return False, None
        if not chunk:
            return False, None
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if isinstance(message, dict) and "method" in message and "id" in message:
                return True, message["id"]


def refuse(reason: str, *, stdio: bool) -> int:
    """Reports a start-up failure: the reason on stderr, and over stdio also as the JSON-RPC
    error that answers the client's opening request (``initialize``). Returns the exit status."""
    _say(reason)
    if stdio:
        try:
            fd = sys.stdin.fileno()
            interactive = os.isatty(fd)
        except (OSError, ValueError):  # no stdin at all
            return 2
        if not interactive:
            asked, request_id = _opening_request_id(fd, _OPENING_REQUEST_WAIT)
            if asked:
                error = {"code": _INTERNAL_ERROR, "message": f"orvelin MCP server cannot start: {reason}"}
                sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": request_id, "error": error}) + "\n")
                sys.stdout.flush()
    return 2


def _stdio_wanted(argv: Sequence[str], environ: Mapping[str, str]) -> bool:
    # For options too broken to read: HTTP is what was asked for if it appears anywhere.
    return not any(arg == "--http" or arg.startswith("--http=") for arg in argv) and not environ.get(
        _env_name("http")
    )


def main(argv: Sequence[str] | None = None) -> int:
    """``orvelin-mcp [--store URL] [--snapshot PATH] [--http [HOST:]PORT] [--token-file PATH]
    [--max-result-bytes N]``, or ``python -m orvelin_agent ...``; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    environ = os.environ
    try:
        options = read_options(argv, environ)
    except StartupError as err:
        return refuse(str(err), stdio=_stdio_wanted(argv, environ))
    if options is None:
        try:
            print(_versions())
        except ImportError as err:
            _say(f"cannot import orvelin: {err}")
            return 2
        return 0
    try:
        from orvelin_agent import mcp_server
    except ImportError as err:
        return refuse(_import_failure(err), stdio=options.stdio)
    return mcp_server.run(options)


def _import_failure(err: ImportError) -> str:
    if err.name in {"mcp", "mcp_types", "anyio", "starlette", "uvicorn", "pydantic"}:
        return f'the MCP server needs the MCP SDK, which is not installed: pip install "orvelin[mcp]" ({err})'
    return f"cannot import the MCP server with {sys.executable}: {err}"
