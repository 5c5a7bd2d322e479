"""The server's options, from its command line and its environment.

Every option can also come from the environment: ``ORVELIN_MCP_`` and the option's name in
upper case with dashes as underscores (``ORVELIN_MCP_STORE``, ``ORVELIN_MCP_HTTP``, ...);
a flag wins over its variable, and an empty variable counts as unset. ``~`` and ``$VAR`` are
expanded in paths. The bearer token of the HTTP transport comes from ``ORVELIN_MCP_TOKEN``
or from the file named by ``--token-file``. Everything is checked here, before anything is
opened, and a mistake is a StartupError that names the flag or variable at fault.

Only the standard library is used, so that options are read (and refused) even where the
MCP SDK is missing.
"""

from __future__ import annotations

import argparse
import ipaddress
import os
import re
import ssl
import stat
import sys
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from datetime import timedelta
from typing import NoReturn
from urllib.parse import quote

from orvelin_agent.memory.retention import parse_duration

__all__ = [
    "CATALOGUES",
    "DEFAULT_CATALOGUE",
    "DEFAULT_MAX_RESULT_BYTES",
    "DEFAULT_HEADER_TIMEOUT",
    "DEFAULT_LOG_FORMAT",
    "DEFAULT_KEEP_ALIVE",
    "DEFAULT_MAX_CONNECTIONS",
    "DEFAULT_MAX_SESSIONS",
    "DEFAULT_SESSION_IDLE",
    "DEFAULT_SHUTDOWN_GRACE",
    "ENV_PREFIX",
    "LOG_FORMATS",
    "MIN_TOKEN_LENGTH",
    "Address",
    "Options",
    "StartupError",
    "env_name",
    "expand_path",
    "parse_address",
    "read_options",
]

ENV_PREFIX = "ORVELIN_MCP_"
DEFAULT_MAX_RESULT_BYTES = 262144
# The shortest bearer token the server accepts.
MIN_TOKEN_LENGTH = 16
# Seconds that open requests have to finish after SIGINT or SIGTERM.
DEFAULT_SHUTDOWN_GRACE = 5.0
# Bounds on what clients may hold open: seconds to send a request head, seconds a connection
# may stay idle between requests, connections at once, sessions at once and a session's idle life.
DEFAULT_HEADER_TIMEOUT = 5.0
DEFAULT_KEEP_ALIVE = 5.0
DEFAULT_MAX_CONNECTIONS = 1000
DEFAULT_MAX_SESSIONS = 256
DEFAULT_SESSION_IDLE = 600.0
# How the HTTP server writes its log on stderr.
LOG_FORMATS = ("text", "json")
DEFAULT_LOG_FORMAT = "text"
# The tool catalogues a server may serve; the extended one holds every tool.
CATALOGUES = ("specified", "extended")
DEFAULT_CATALOGUE = "extended"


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
    catalogue: str = DEFAULT_CATALOGUE  # the tools listed and run: "specified" or "extended"
    shutdown_grace: float = DEFAULT_SHUTDOWN_GRACE  # seconds open requests have after SIGINT or SIGTERM
    header_timeout: float = DEFAULT_HEADER_TIMEOUT  # seconds to send a whole request head
    keep_alive: float = DEFAULT_KEEP_ALIVE  # seconds a connection may stay idle between requests
    max_connections: int = DEFAULT_MAX_CONNECTIONS  # connections at once; more are closed at once
    max_sessions: int = DEFAULT_MAX_SESSIONS  # sessions at once; the least recently used idle one makes room
    session_idle: float = DEFAULT_SESSION_IDLE  # seconds after which an idle session ends
    log_format: str = DEFAULT_LOG_FORMAT  # "text" or "json": one JSON object per line
    retain: timedelta | None = None  # erase versions recorded longer ago than this
    allow_erase: bool = False  # serve the erase_events tool

    @property
    def stdio(self) -> bool:
        return self.http is None


def env_name(option: str) -> str:
    """The environment variable of `option` (``max-result-bytes``: ``ORVELIN_MCP_MAX_RESULT_BYTES``)."""
    return ENV_PREFIX + option.upper().replace("-", "_")


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise StartupError(f"{message} (see orvelin-mcp --help)")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="orvelin-mcp",
        description="Serve an orvelin memory to MCP clients, over stdio or streamable HTTP.",
        epilog=f"Every option can also be set in the environment as {ENV_PREFIX}<OPTION> (for example "
        f"{env_name('max-result-bytes')}); a flag wins over its variable. The HTTP bearer token is "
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
    parser.add_argument(
        "--catalogue",
        metavar="NAME",
        help=f"the tools served: 'specified' (the established tools and arguments, unchanged from release to "
        f"release) or 'extended' (those and the ones added since) (default {DEFAULT_CATALOGUE})",
    )
    parser.add_argument(
        "--shutdown-grace",
        metavar="SECONDS",
        help=f"on SIGINT or SIGTERM, stop taking requests and give those already received this long to be "
        f"answered; one still running then is answered with an error saying whether its change was committed "
        f"(default {DEFAULT_SHUTDOWN_GRACE:g})",
    )
    limits = [
        (
            "--header-timeout",
            "SECONDS",
            f"seconds a client has to send a request's head (default {DEFAULT_HEADER_TIMEOUT:g})",
        ),
        (
            "--keep-alive",
            "SECONDS",
            f"seconds an idle connection stays open between requests (default {DEFAULT_KEEP_ALIVE:g})",
        ),
        (
            "--max-connections",
            "N",
            f"connections at once, kept below the descriptor limit; more are closed at once (default {DEFAULT_MAX_CONNECTIONS})",
        ),
        (
            "--max-sessions",
            "N",
            f"MCP sessions at once; a new client ends the least recently used idle one (default {DEFAULT_MAX_SESSIONS})",
        ),
        ("--session-idle", "SECONDS", f"seconds after which an idle session ends (default {DEFAULT_SESSION_IDLE:g})"),
    ]
    for flag, metavar, text in limits:
        parser.add_argument(flag, metavar=metavar, help=text)
    parser.add_argument(
        "--retain",
        metavar="DURATION",
        help="erase the versions recorded longer ago than DURATION (90d, 12h, 30m, or ISO 8601 such as P90D), "
        "when the memory opens and then at most once an hour; per version, so a fact recorded long ago goes "
        "even while it is current (default: keep everything)",
    )
    parser.add_argument(
        "--allow-erase",
        action="store_true",
        default=None,
        help="serve the erase_events tool, with which the model erases events by id; it cannot be undone "
        "(default: no erasure tool)",
    )
    parser.add_argument(
        "--log-format",
        metavar="FORMAT",
        help=f"the HTTP server's log on stderr: 'text' or 'json', one JSON object per line (default {DEFAULT_LOG_FORMAT})",
    )
    return parser


_VARIABLE = re.compile(r"\$(?:(\w+)|\{(\w+)\})")


def expand_path(path: str, environ: Mapping[str, str], *, where: str, quoted: bool = False) -> str:
    """`path` with ``$VAR`` and ``${VAR}`` replaced from `environ`, then a leading ``~`` made
    the home folder. A variable that is not set is an error rather than a folder named after
    it. With `quoted`, the values put in are percent-encoded, for a URL's path."""

    def value(match: re.Match[str]) -> str:
        name = match.group(1) or match.group(2)
        if name not in environ:
            raise StartupError(f"{where}: ${name} is not set (in {path!r})")
        return quote(environ[name]) if quoted else environ[name]

    expanded = _VARIABLE.sub(value, path)
    if not expanded.startswith("~"):
        return expanded
    user, slash, rest = expanded.partition("/")
    home = (environ.get("HOME") or os.path.expanduser("~")) if user == "~" else os.path.expanduser(user)
    if home.startswith("~"):
        raise StartupError(f"{where}: cannot find the home folder of {user!r}")
    return (quote(home) if quoted else home) + slash + rest


def _expand_store(url: str, environ: Mapping[str, str], where: str) -> str:
    # Only a SQLite URL holds a path; a PostgreSQL URL passes to libpq as it is.
    prefix = "sqlite:///"
    if not url.startswith(prefix):
        return url
    path, mark, query = url[len(prefix) :].partition("?")
    return prefix + expand_path(path, environ, where=where, quoted=True) + mark + query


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


def _seconds(text: str, where: str) -> float:
    try:
        value = float(text.strip())
    except ValueError:
        value = -1.0
    if not 0 <= value <= 86400:  # also refuses nan
        raise StartupError(f"{where} must be a number of seconds from 0 to 86400, not {text!r}")
    return value


def _positive_seconds(text: str, where: str) -> float:
    value = _seconds(text, where)
    if value == 0:
        raise StartupError(f"{where} must be more than 0 seconds, not {text!r}")
    return value


def _count(text: str, where: str) -> int:
    try:
        value = int(text.strip().replace("_", ""))
    except ValueError:
        value = 0
    if value <= 0:
        raise StartupError(f"{where} must be a positive whole number, not {text!r}")
    return value


def _one_of(text: str, where: str, names: Sequence[str]) -> str:
    name = text.strip()
    if name not in names:
        raise StartupError(f"{where} must be one of {', '.join(names)}, not {text!r}")
    return name


def _duration(text: str, where: str) -> timedelta:
    try:
        return parse_duration(text)
    except ValueError as err:
        raise StartupError(f"{where}: {err}") from None


def _flag(text: object, where: str) -> bool:
    """A flag given (True), or a yes/no variable: 1, true or yes; 0, false, no or empty."""
    if not isinstance(text, str):
        return bool(text)
    word = text.strip().lower()
    if word in ("1", "true", "yes"):
        return True
    if word in ("", "0", "false", "no"):
        return False
    raise StartupError(f"{where} must be 1 or 0 (true or false), not {text!r}")


def _catalogue(text: str, where: str) -> str:
    return _one_of(text, where, CATALOGUES)


def _read_token_file(path: str, where: str) -> str:
    try:
        with open(path, encoding="utf-8") as file:
            mode = os.fstat(file.fileno()).st_mode
            token = file.read().strip()
    except (OSError, UnicodeDecodeError) as err:
        reason = err.strerror if isinstance(err, OSError) and err.strerror else str(err)
        raise StartupError(f"cannot read the token file {path} ({where}): {reason}") from err
    if not token:
        raise StartupError(f"the token file {path} ({where}) is empty")
    readers = [who for bit, who in ((stat.S_IRGRP, "its group"), (stat.S_IROTH, "others")) if mode & bit]
    if readers:
        # Not refused (a group may be meant to share it), but the operator should know.
        print(
            f"orvelin MCP server: warning: the token file {path} ({where}) is readable by "
            f"{' and '.join(readers)}; make it private with chmod 600 {path}",
            file=sys.stderr,
            flush=True,
        )
    return token


def _checked_token(token: str, where: str) -> str:
    # A short token can be guessed by trying; one from secrets.token_urlsafe(32) has 43 characters.
    if len(token) < MIN_TOKEN_LENGTH:
        raise StartupError(
            f"the token of {where} is {len(token)} characters long; at least {MIN_TOKEN_LENGTH} are needed "
            '(make one with: python -c "import secrets; print(secrets.token_urlsafe(32))")'
        )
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
        name = env_name(option)
        return (environ.get(name) or None), name

    store, where = pick("store")
    if store is not None:
        store = _expand_store(store, environ, where)
    snapshot, where = pick("snapshot")
    if snapshot is not None:
        snapshot = expand_path(snapshot, environ, where=where)
    http_text, where = pick("http")
    http = None if http_text is None else parse_address(http_text, where)
    limit_text, where = pick("max-result-bytes")
    limit = DEFAULT_MAX_RESULT_BYTES if limit_text is None else _max_result_bytes(limit_text, where)
    catalogue_text, where = pick("catalogue")
    catalogue = DEFAULT_CATALOGUE if catalogue_text is None else _catalogue(catalogue_text, where)
    grace_text, where = pick("shutdown-grace")
    grace = DEFAULT_SHUTDOWN_GRACE if grace_text is None else _seconds(grace_text, where)

    def seconds(option: str, default: float) -> float:
        text, where = pick(option)
        return default if text is None else _positive_seconds(text, where)

    def count(option: str, default: int) -> int:
        text, where = pick(option)
        return default if text is None else _count(text, where)

    header_timeout = seconds("header-timeout", DEFAULT_HEADER_TIMEOUT)
    keep_alive = seconds("keep-alive", DEFAULT_KEEP_ALIVE)
    max_connections = count("max-connections", DEFAULT_MAX_CONNECTIONS)
    max_sessions = count("max-sessions", DEFAULT_MAX_SESSIONS)
    session_idle = seconds("session-idle", DEFAULT_SESSION_IDLE)
    log_format_text, where = pick("log-format")
    log_format = DEFAULT_LOG_FORMAT if log_format_text is None else _one_of(log_format_text, where, LOG_FORMATS)
    retain_text, where = pick("retain")
    retain = None if retain_text is None else _duration(retain_text, where)
    allow_erase = _flag(*pick("allow-erase"))

    token_file, where = pick("token-file")
    env_token = environ.get(ENV_PREFIX + "TOKEN") or None
    token: str | None = None
    if token_file is not None:
        # Two tokens would leave the operator guessing which one clients must send.
        if env_token is not None:
            raise StartupError(f"set {ENV_PREFIX}TOKEN or {where}, not both")
        token = _checked_token(_read_token_file(expand_path(token_file, environ, where=where), where), where)
    elif env_token is not None:
        token = _checked_token(env_token, ENV_PREFIX + "TOKEN")
    tls_cert, cert_where = pick("tls-cert")
    tls_key, key_where = pick("tls-key")
    if http is not None and (tls_cert is not None or tls_key is not None):
        tls_cert, tls_key = _tls_files(environ, tls_cert, cert_where, tls_key, key_where)
        http = Address(http.host, http.port, tls=True)
    else:
        tls_cert = tls_key = None
    if http is not None and token is None and not http.loopback:
        raise StartupError(
            f"refusing to serve {http.url()} without a token: any address but loopback needs one "
            f"({ENV_PREFIX}TOKEN or --token-file)"
        )
    return Options(
        store=store,
        snapshot=snapshot,
        http=http,
        token=token,
        max_result_bytes=limit,
        tls_cert=tls_cert,
        tls_key=tls_key,
        catalogue=catalogue,
        shutdown_grace=grace,
        header_timeout=header_timeout,
        keep_alive=keep_alive,
        max_connections=max_connections,
        max_sessions=max_sessions,
        session_idle=session_idle,
        log_format=log_format,
        retain=retain,
        allow_erase=allow_erase,
    )


def _tls_files(
    environ: Mapping[str, str], cert: str | None, cert_where: str, key: str | None, key_where: str
) -> tuple[str, str]:
    """The certificate and key files, checked now so that a mistake stops the start."""
    if cert is None or key is None:
        raise StartupError(f"HTTPS needs both a certificate and its key: {cert_where} and {key_where}")
    cert, key = expand_path(cert, environ, where=cert_where), expand_path(key, environ, where=key_where)
    try:
        ssl.create_default_context(ssl.Purpose.CLIENT_AUTH).load_cert_chain(cert, key)
    except (OSError, ssl.SSLError) as err:
        reason = err.strerror if isinstance(err, OSError) and err.strerror else str(err)
        raise StartupError(f"cannot use the certificate {cert} with the key {key}: {reason}") from None
    return cert, key
