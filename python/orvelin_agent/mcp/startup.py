"""Starting the MCP server, and what a client sees when it cannot start.

A server that cannot start prints the reason on stderr and exits with status 2. Over stdio
it first answers the client's opening request with a JSON-RPC error carrying the same
reason, so that the client shows it instead of "Connection closed".

This module imports nothing beyond the standard library at its top, so that a missing
``mcp`` extra or a broken installation is reported in the same way.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Mapping, Sequence

from orvelin_agent.mcp.options import StartupError, env_name, read_options
from orvelin_agent.mcp.refusal import refuse, say

__all__ = ["main"]


def _versions() -> str:
    import platform

    import orvelin

    try:
        from importlib.metadata import version

        sdk = f", MCP SDK {version('mcp')}"
    except Exception:  # the extra is missing: say so where it matters, at start
        sdk = ", MCP SDK not installed"
    return f"orvelin-mcp {orvelin.__version__} (Python {platform.python_version()}{sdk})"


def _stdio_wanted(argv: Sequence[str], environ: Mapping[str, str]) -> bool:
    # For options too broken to read: HTTP is what was asked for if it appears anywhere.
    return not any(arg == "--http" or arg.startswith("--http=") for arg in argv) and not environ.get(env_name("http"))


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
            say(f"cannot import orvelin: {err}")
            return 2
        return 0
    try:
        from orvelin_agent.mcp import server
    except ImportError as err:
        return refuse(_import_failure(err), stdio=options.stdio)
    return server.run(options)


def _import_failure(err: ImportError) -> str:
    if err.name in {"mcp", "mcp_types", "anyio", "starlette", "uvicorn", "pydantic"}:
        return f'the MCP server needs the MCP SDK, which is not installed: pip install "orvelin[mcp]" ({err})'
    return f"cannot import the MCP server with {sys.executable}: {err}"
