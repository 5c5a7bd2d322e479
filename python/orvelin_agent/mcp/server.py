"""An MCP server that serves one orvelin memory, over stdio or streamable HTTP.

This module composes the parts, each in a module of its own: the memory served
(memory), the worker that owns it (worker), the tools (catalogue), the
resources (resources), the instructions and prompts (prompts), log messages to
clients (logging), the HTTP transport (http), the options (options) and
start-up (startup).

Run it as ``orvelin-mcp`` or ``python -m orvelin_agent`` (see ``--help``).
"""

from __future__ import annotations

import gc
import importlib.util
import socket
import sys
import time
from typing import Any

import anyio
import orvelin
from mcp import types
from mcp.server.context import ServerRequestContext
from mcp.server.lowlevel import Server
from mcp.server.stdio import stdio_server

from orvelin_agent import telemetry
from orvelin_agent.mcp.catalogue import failed_call, list_tools, tool_result
from orvelin_agent.mcp.http import bind, serve_http
from orvelin_agent.mcp.logging import ClientLog
from orvelin_agent.mcp.memory import (
    SAVED_AFTER,
    ServedMemory,
    SnapshotMemory,
    SnapshotUnavailable,
    StoreMemory,
    default_store_url,
    lock_path,
    open_served_memory,
)
from orvelin_agent.mcp.options import DEFAULT_MAX_RESULT_BYTES, Options, StartupError
from orvelin_agent.mcp.prompts import PROMPTS, get_prompt, instructions
from orvelin_agent.mcp.refusal import refuse
from orvelin_agent.mcp.resources import RESOURCES, TEMPLATES, read_resource
from orvelin_agent.mcp.shutdown import Shutdown, signals_held, stopped_call
from orvelin_agent.mcp.worker import StoreWorker
from orvelin_agent.memory import DurableMemoryError
from orvelin_agent.memory.erase_tool import ERASE_TOOL

__all__ = [
    "SAVED_AFTER",
    "ServedMemory",
    "SnapshotMemory",
    "SnapshotUnavailable",
    "StoreMemory",
    "build_server",
    "default_store_url",
    "list_tools",
    "lock_path",
    "open_served_memory",
    "run",
    "serve",
    "serve_stdio",
]


# The tools that change the store; the others only read it.
_CHANGING: frozenset[str] = frozenset(
    tool["name"] for tool in orvelin.tool_catalogue("extended") if tool["changes_store"]
) | {ERASE_TOOL}


class _Call:
    """One tool call for the worker. Its result stays here when its request is stopped, so
    that the answer can say what happened."""

    def __init__(
        self, tool: str, arguments: dict[str, Any] | None, limit: int, request_id: types.RequestId | None = None
    ) -> None:
        self.tool = tool
        self.request_id = request_id
        self.arguments = {} if arguments is None else arguments
        self.limit = limit
        self.result: types.CallToolResult | None = None  # set once the call has run
        self.ran = False

    def __call__(self, memory: ServedMemory, token: orvelin.CancelToken) -> types.CallToolResult:
        if telemetry.tracer() is None:
            return self._run(memory, token)
        attributes: dict[str, str | int] = {"mcp.method.name": "tools/call"}
        if self.request_id is not None:
            attributes["jsonrpc.request.id"] = self.request_id
        with telemetry.tool_span(self.tool, attributes=attributes) as span:
            result = self._run(memory, token)
            if result.is_error and span is not None:
                span.failed_answer()
            return result

    def _run(self, memory: ServedMemory, token: orvelin.CancelToken) -> types.CallToolResult:
        self.ran = True
        try:
            envelope = memory.call_text(self.tool, self.arguments, self.limit, token)
        except Exception as err:  # arguments without a JSON form for the store: nothing ran
            self.result = failed_call(err)
        else:
            self.result = tool_result(envelope)
        return self.result

    def stopped(self) -> Exception:
        """The error that answers the call when the shutdown stopped it."""
        succeeded = self.result is not None and not self.result.is_error
        return stopped_call(self.tool, self.ran, self.tool in _CHANGING, succeeded)


def build_server(
    worker: StoreWorker,
    max_result_bytes: int = DEFAULT_MAX_RESULT_BYTES,
    shutdown: Shutdown | None = None,
    log: ClientLog | None = None,
) -> Server[Any]:
    """An MCP server whose tools, resources and prompts serve the memory of `worker`; it lists
    the tools of the catalogue the memory runs. Tool calls still running when the grace period
    of `shutdown` ends are stopped and answered with an error. `log` keeps the log levels the
    sessions ask for."""
    tools = list_tools(worker.memory.catalogue, allow_erase=bool(getattr(worker.memory, "allow_erase", False)))
    if log is None:
        log = ClientLog()
    stopping = Shutdown(grace=0) if shutdown is None else shutdown

    async def on_list_tools(
        ctx: ServerRequestContext[Any], params: types.PaginatedRequestParams | None
    ) -> types.ListToolsResult:
        return types.ListToolsResult(tools=tools)

    async def on_call_tool(ctx: ServerRequestContext[Any], params: types.CallToolRequestParams) -> types.CallToolResult:
        started = time.perf_counter()
        call = _Call(params.name, params.arguments, max_result_bytes, ctx.request_id)
        result: types.CallToolResult | None = None
        with stopping.call_scope():
            result = await worker.run(call)
        if result is None:
            raise call.stopped()
        milliseconds = (time.perf_counter() - started) * 1000
        if result.is_error:
            (block,) = result.content
            text = block.text if isinstance(block, types.TextContent) else ""
            await log.send(ctx, "warning", f"{params.name} failed after {milliseconds:.1f} ms: {text}")
        else:
            await log.send(ctx, "info", f"{params.name} answered in {milliseconds:.1f} ms")
        return result

    async def on_list_resources(
        ctx: ServerRequestContext[Any], params: types.PaginatedRequestParams | None
    ) -> types.ListResourcesResult:
        return types.ListResourcesResult(resources=RESOURCES)

    async def on_list_resource_templates(
        ctx: ServerRequestContext[Any], params: types.PaginatedRequestParams | None
    ) -> types.ListResourceTemplatesResult:
        return types.ListResourceTemplatesResult(resource_templates=TEMPLATES)

    async def on_read_resource(
        ctx: ServerRequestContext[Any], params: types.ReadResourceRequestParams
    ) -> types.ReadResourceResult:
        return await read_resource(worker, params.uri, max_result_bytes)

    async def on_list_prompts(
        ctx: ServerRequestContext[Any], params: types.PaginatedRequestParams | None
    ) -> types.ListPromptsResult:
        return types.ListPromptsResult(prompts=PROMPTS)

    async def on_get_prompt(
        ctx: ServerRequestContext[Any], params: types.GetPromptRequestParams
    ) -> types.GetPromptResult:
        return get_prompt(params.name, params.arguments)

    server: Server[Any] = Server(
        "orvelin",
        version=orvelin.__version__,
        title="orvelin temporal memory",
        instructions=instructions(max_result_bytes, worker.memory.catalogue),
        on_list_tools=on_list_tools,
        on_call_tool=on_call_tool,
        on_list_resources=on_list_resources,
        on_list_resource_templates=on_list_resource_templates,
        on_read_resource=on_read_resource,
        on_list_prompts=on_list_prompts,
        on_get_prompt=on_get_prompt,
    )
    # Registered as a handler rather than through the constructor's deprecated keyword: the
    # SDK routes it only on the revisions that still have logging/setLevel.
    server.add_request_handler("logging/setLevel", types.SetLevelRequestParams, log.set_level)
    return server


async def serve_stdio(worker: StoreWorker, max_result_bytes: int = DEFAULT_MAX_RESULT_BYTES) -> None:
    """Serves the memory of `worker` over stdin and stdout until the client closes stdin."""
    server = build_server(worker, max_result_bytes)
    async with stdio_server() as (read_stream, write_stream):
        await server.run(read_stream, write_stream, server.create_initialization_options())


def _uvloop_installed() -> bool:
    """Whether uvloop, the faster event loop for the HTTP server, can be imported."""
    return importlib.util.find_spec("uvloop") is not None


def run(options: Options) -> int:
    """Opens what `options` name, serves it until the client or a signal ends it, and closes
    it; returns the exit status. A start-up failure is refused as startup says."""
    listener: socket.socket | None = None
    try:
        # The address first: a port that is taken must not leave a new memory behind.
        listener = None if options.http is None else bind(options.http)
        memory = open_served_memory(options)
    except StartupError as err:
        if listener is not None:
            listener.close()
        return refuse(str(err), stdio=options.stdio)
    return serve(memory, options, listener)


def serve(memory: ServedMemory, options: Options, listener: socket.socket | None = None) -> int:
    """Serves `memory` as `options` say (over HTTP on `listener`), then closes it; returns the
    exit status."""
    worker = StoreWorker(memory)
    status = 0
    # What start-up created (the SDK, its web stack, the tables of the types) lives as long
    # as the server: set it aside, so that a full collection later scans only what requests
    # create instead of stalling the event loop for tens of milliseconds.
    gc.collect()
    gc.freeze()
    try:
        if listener is None:
            anyio.run(serve_stdio, worker, options.max_result_bytes)
        else:
            with listener:
                shutdown = Shutdown(options.shutdown_grace)
                log = ClientLog()
                server = build_server(worker, options.max_result_bytes, shutdown, log)
                anyio.run(
                    serve_http,
                    server,
                    listener,
                    options,
                    memory.name,
                    shutdown,
                    log,
                    backend_options={"use_uvloop": _uvloop_installed()},
                )
    finally:
        with signals_held():
            try:
                memory.close()
            except DurableMemoryError as err:  # what was pending could not be written
                print(f"orvelin MCP server: {err}", file=sys.stderr)
                status = 1
    return status
