"""Memory URLs: the one place where a scheme picks a backend.

- ``sqlite:///memory.db`` is a file relative to the current directory and
  ``sqlite:////var/lib/agent/memory.db`` an absolute one (three slashes, then the path).
  ``?synchronous=normal`` trades the durability of the last commits on power loss for
  speed; the default is ``full``.
- ``postgresql://…`` (or ``postgres://…``) follows libpq: user, password, host and port come
  from the URL, the PG* environment variables or ~/.pgpass, and every query parameter libpq
  knows passes through to it. ``?memory=NAME`` picks one memory among several in the
  database (default ``default``).
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from urllib.parse import unquote, urlsplit

from orvelin_agent.memory.errors import MemoryUnavailable

__all__ = [
    "DEFAULT_MEMORY_NAME",
    "PostgresLocation",
    "SQLiteLocation",
    "parse_memory_url",
    "redact",
]

DEFAULT_MEMORY_NAME = "default"
_SYNCHRONOUS = {"full": "FULL", "normal": "NORMAL"}


@dataclass(frozen=True, slots=True)
class SQLiteLocation:
    """A SQLite memory: the database file and how hard each commit waits for the disk."""

    path: str
    synchronous: str = "FULL"
    shown: str = ""  # the URL as messages show it


@dataclass(frozen=True, slots=True)
class PostgresLocation:
    """A memory in a PostgreSQL database."""

    conninfo: str  # the URL as libpq takes it, without the memory parameter
    memory: str
    shown: str  # the URL as messages show it, without a password


Location = SQLiteLocation | PostgresLocation

_PASSWORD_IN_NETLOC = re.compile(r"^([^@/]*?):[^@/]*@")
_PASSWORD_IN_QUERY = re.compile(r"(?i)(^|[?&])(password=)[^&]*")


def redact(url: str) -> str:
    """`url` with any password replaced by ``***``, fit for messages and logs."""
    scheme, sep, rest = url.partition("://")
    if sep:
        rest = _PASSWORD_IN_NETLOC.sub(r"\1:***@", rest, count=1)
    return _PASSWORD_IN_QUERY.sub(r"\1\2***", scheme + sep + rest)


def parse_memory_url(url: str) -> Location:
    """Where the memory named by `url` lives; raises MemoryUnavailable for a URL it cannot use."""
    if not isinstance(url, str):
        raise TypeError(f"a memory URL is a str, not {type(url).__name__}")
    shown = redact(url)
    scheme = urlsplit(url).scheme
    if scheme == "sqlite":
        return _sqlite(url, shown)
    if scheme in ("postgresql", "postgres"):
        return _postgres(url, shown)
    if not scheme or ":" not in url:
        raise MemoryUnavailable(
            f"the memory URL {shown!r} has no scheme: use sqlite:///PATH for a file or "
            "postgresql://HOST/DATABASE for a shared memory"
        )
    raise MemoryUnavailable(
        f"unknown memory URL scheme {scheme!r}: use sqlite:///PATH for a file or "
        "postgresql://HOST/DATABASE for a shared memory"
    )


def _sqlite(url: str, shown: str) -> SQLiteLocation:
    parts = urlsplit(url)
    after_scheme = url.split(":", 1)[1]
    if not after_scheme.startswith("//") or parts.netloc:
        raise MemoryUnavailable(
            f"cannot read the SQLite memory URL {shown!r}: write sqlite:///relative/path.db or "
            "sqlite:////absolute/path.db (no host)"
        )
    if parts.fragment:
        raise MemoryUnavailable(f"the SQLite memory URL {shown!r} holds a '#': write it as %23")
    path = unquote(parts.path[1:])
    if not path or path.endswith("/"):
        raise MemoryUnavailable(f"the SQLite memory URL {shown!r} names no file")
    if path.startswith("~"):
        # As a shell and the MCP server's --store read it: ~ and ~user are home folders.
        path = os.path.expanduser(path)
        if path.startswith("~"):
            raise MemoryUnavailable(f"the SQLite memory URL {shown!r} names the home folder of an unknown user")
    synchronous = "FULL"
    for key, value in _query(parts.query):
        if key != "synchronous":
            raise MemoryUnavailable(
                f"unknown parameter {key!r} in the SQLite memory URL {shown!r} (known: synchronous)"
            )
        if value.lower() not in _SYNCHRONOUS:
            raise MemoryUnavailable(
                f"synchronous={value} in {shown!r}: use synchronous=full (the default) or synchronous=normal"
            )
        synchronous = _SYNCHRONOUS[value.lower()]
    return SQLiteLocation(path, synchronous, shown)


def _postgres(url: str, shown: str) -> PostgresLocation:
    base, _, query = url.partition("?")
    kept: list[str] = []
    names: list[str] = []
    for piece in query.split("&") if query else []:
        key, _, value = piece.partition("=")
        if unquote(key) == "memory":
            names.append(unquote(value))
        elif piece:
            kept.append(piece)
    if len(names) > 1:
        raise MemoryUnavailable(f"the memory URL {shown!r} names more than one memory")
    name = names[0] if names else DEFAULT_MEMORY_NAME
    if not name:
        raise MemoryUnavailable(f"the memory URL {shown!r} gives an empty memory name")
    conninfo = base + ("?" + "&".join(kept) if kept else "")
    return PostgresLocation(conninfo, name, shown)


def _query(query: str) -> list[tuple[str, str]]:
    pairs = []
    for piece in query.split("&") if query else []:
        if piece:
            key, _, value = piece.partition("=")
            pairs.append((unquote(key), unquote(value)))
    return pairs
