"""add_event through the MCP server over stdio, on a SQLite memory and on a snapshot."""

from __future__ import annotations

import asyncio
import os
import sys
import time
from typing import Any

from .cluster import settle
from .data import to_json
from .measuring import Table, median
from .stores import Stores


def round_trips(store_args: list[str], events: list[dict[str, Any]], env: dict[str, str]) -> list[float]:
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    async def run() -> list[float]:
        params = StdioServerParameters(command=sys.executable, args=["-m", "orvelin_agent", *store_args], env=env)
        times = []
        with open(os.devnull, "w") as log:
            async with stdio_client(params, errlog=log) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    for event in events:
                        started = time.perf_counter()
                        result = await session.call_tool("add_event", event)
                        times.append(time.perf_counter() - started)
                        assert not result.is_error, result.content
        return times

    return asyncio.run(run())


def run(s: Stores, table: Table) -> None:
    print("mcp", flush=True)
    settle(s.server)
    served = [to_json(next(s.calls)) for _ in range(s.repeat)]
    store_times = round_trips(["--store", s.sqlite_url], served, s.env)
    served = [to_json(next(s.calls)) for _ in range(3)]
    snapshot_server_times = round_trips(["--snapshot", str(s.snapshot)], served, s.env)
    table.add(
        "add_event through the MCP server, round trip (median)",
        median(store_times),
        None,
        None,
        median(snapshot_server_times),
        "≤ 3 ms",
        "the MCP SDK's client over stdio; snapshot: python -m orvelin_agent --snapshot",
    )
