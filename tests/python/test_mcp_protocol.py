"""What the MCP server offers besides tool calls, over stdio and streamable HTTP: instructions,
annotations, resources, prompts, log messages, and the result-size limit."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import orvelin
import pytest
from mcp import types
from mcp.shared.exceptions import MCPError
from mcp_harness import TRANSPORTS, call, call_error, event, leaf_error, run, session_over
from mcp_types import INVALID_PARAMS, METHOD_NOT_FOUND
from orvelin_agent import CHANGING_TOOLS, mcp_tools
from orvelin_agent.mcp.resources import event_uri

pytestmark = pytest.mark.parametrize("transport", TRANSPORTS)


def _store(tmp: Path) -> list[str]:
    return ["--store", f"sqlite:///{tmp}/memory.db"]


async def _fill(session: Any) -> None:
    await call(session, "add_event", event("wake", 0, 5))
    await call(session, "add_event", event("coffee", 5, 10, links=("wake",)))
    await call(session, "add_event", event("odd id/with space?", 20, 30))
    await call(session, "add_projection", event("nap", 50, 55, links=("coffee",), branch="plan-b"))
    await call(session, "add_projection", event("run", 50, 59, branch="plan-c"))
    await call(session, "refute_branch", {"branch": "plan-b"})


def test_instructions_tools_resources_and_prompts_are_listed(tmp_path, transport):
    async def listed() -> None:
        async with session_over(transport, _store(tmp_path), tmp_path) as s:
            guide = s.instructions
            assert guide is not None
            for words in (
                "valid_from to valid_to",
                "recorded_at",
                "as_of",
                "branch",
                "explain_with",
                "262144",
                "Search before you ask for an id you do not know",
            ):
                assert words in guide

            tools = (await s.list_tools()).tools
            # The server serves the extended catalogue by default.
            assert [tool.name for tool in tools] == [tool["name"] for tool in mcp_tools("extended")]
            titles = [tool.title for tool in tools]
            assert all(titles) and len(set(titles)) == len(titles)
            hints = {
                tool.name: (a.title, a.read_only_hint, a.destructive_hint, a.idempotent_hint, a.open_world_hint)
                for tool in tools
                if (a := tool.annotations) is not None
            }
            assert len(hints) == len(mcp_tools("extended"))
            assert {name for name, h in hints.items() if not h[1]} == CHANGING_TOOLS
            assert {name for name, h in hints.items() if h[2]} == {"prune_branch"}
            assert {name for name, h in hints.items() if not h[3]} == {
                "now",
                "add_event",
                "add_projection",
                "promote_branch",
            }
            assert all(h[0] == tool.title and h[4] is False for tool in tools for h in [hints[tool.name]])

            resources = (await s.list_resources()).resources
            assert [(r.uri, r.mime_type) for r in resources] == [
                ("orvelin://summary", "application/json"),
                ("orvelin://branches/refuted", "application/json"),
            ]
            (template,) = (await s.list_resource_templates()).resource_templates
            assert template.uri_template == "orvelin://events/{id}"

            prompts = (await s.list_prompts()).prompts
            assert [(p.name, p.title) for p in prompts] == [
                ("explain_event", "Explain an event"),
                ("review_refuted_predictions", "Review refuted predictions"),
                ("recall", "Recall what the memory knows"),
            ]
            assert [(a.name, a.required) for p in prompts for a in p.arguments or []] == [
                ("id", True),
                ("branch", False),
                ("topic", True),
                ("since", False),
            ]

    run(listed)


async def _read(session: Any, uri: str) -> Any:
    result = await session.read_resource(uri)
    (content,) = result.contents
    assert isinstance(content, types.TextResourceContents)
    assert (content.uri, content.mime_type) == (uri, "application/json")
    return json.loads(content.text)


async def _refused(coroutine: Any) -> MCPError:
    try:
        await coroutine
    except Exception as err:
        error = leaf_error(err)
        assert isinstance(error, MCPError)
        return error
    raise AssertionError("not refused")


def test_resources(tmp_path, transport):
    async def read() -> None:
        async with session_over(transport, _store(tmp_path), tmp_path) as s:
            assert await _read(s, "orvelin://summary") == {
                "versions": 0,
                "ids": 0,
                "valid_from": None,
                "valid_to": None,
                "branches": [],
            }
            await _fill(s)
            assert await _read(s, "orvelin://summary") == {
                "versions": 5,
                "ids": 5,
                "valid_from": "2024-05-01T10:00:00.000Z",
                "valid_to": "2024-05-01T10:59:00.000Z",
                "branches": [
                    {"name": "main", "versions": 3, "refuted": False},
                    {"name": "plan-b", "versions": 1, "refuted": True},
                    {"name": "plan-c", "versions": 1, "refuted": False},
                ],
            }
            assert await _read(s, "orvelin://branches/refuted") == ["plan-b"]
            odd = "odd id/with space?"
            assert event_uri(odd) == "orvelin://events/odd%20id%2Fwith%20space%3F"
            assert await _read(s, event_uri(odd)) == await call(s, "get_event", {"id": odd})
            assert (await _read(s, event_uri("coffee")))["causal_links"] == ["wake"]

            missing = await _refused(s.read_resource(event_uri("never")))
            assert (missing.code, missing.message) == (
                INVALID_PARAMS,
                "no event 'never' in the memory (orvelin://events/never)",
            )
            unknown = await _refused(s.read_resource("orvelin://elsewhere"))
            assert unknown.code == INVALID_PARAMS and unknown.message.startswith(
                "unknown resource: orvelin://elsewhere"
            )

    run(read)


def test_prompts(tmp_path, transport):
    async def prompts() -> None:
        async with session_over(transport, _store(tmp_path), tmp_path) as s:
            explain = await s.get_prompt("explain_event", {"id": "coffee"})
            (message,) = explain.messages
            assert message.role == "user" and isinstance(message.content, types.TextContent)
            assert 'Explain why the event "coffee" happened' in message.content.text
            assert "explain" in message.content.text and "recorded_at" in message.content.text

            every = (await s.get_prompt("review_refuted_predictions")).messages[0].content
            one = (await s.get_prompt("review_refuted_predictions", {"branch": "plan-b"})).messages[0].content
            assert isinstance(every, types.TextContent) and isinstance(one, types.TextContent)
            assert "every refuted branch (get_refuted_branches)" in every.text and "why_not" in every.text
            assert 'the refuted branch "plan-b"' in one.text

            missing = await _refused(s.get_prompt("explain_event", {}))
            assert (missing.code, missing.message) == (INVALID_PARAMS, "explain_event needs the argument 'id'")
            recall = (await s.get_prompt("recall", {"topic": "the car", "since": "2024-05-01T00:00:00Z"})).messages[0]
            assert isinstance(recall.content, types.TextContent)
            assert 'search_events with text "the car" and changed_since "2024-05-01T00:00:00Z"' in recall.content.text
            no_topic = await _refused(s.get_prompt("recall", {"topic": " "}))
            assert (no_topic.code, no_topic.message) == (INVALID_PARAMS, "recall needs the argument 'topic'")
            unknown = await _refused(s.get_prompt("summarize"))
            assert unknown.message.startswith("unknown prompt: summarize (available: explain_event, ")

    run(prompts)


def test_log_messages_reach_a_client_that_asked_for_them(tmp_path, transport):
    received: list[tuple[str, str]] = []

    async def collect(params: types.LoggingMessageNotificationParams) -> None:
        received.append((params.level, str(params.data)))

    async def set_level(session: Any, level: types.LoggingLevel) -> None:
        # The request itself, without the SDK's deprecation warning for the 2026 revision.
        request = types.SetLevelRequest(params=types.SetLevelRequestParams(level=level))
        await session.send_request(request, types.EmptyResult)

    async def logged() -> None:
        async with session_over(transport, _store(tmp_path), tmp_path, logging_callback=collect) as s:
            await call(s, "add_event", event("quiet", 0, 1))
            assert received == []  # not asked for yet

            await set_level(s, "info")
            await call(s, "add_event", event("told", 0, 1))
            await call_error(s, "get_event", {})
            await set_level(s, "warning")
            await call(s, "get_all_events")
            await call_error(s, "find_related", {"id": "told", "relation": "Meets"})
            # On streamable HTTP a message rides its request's stream, ahead of the answer.

    run(logged)
    assert [level for level, _ in received] == ["info", "warning", "warning"]
    assert received[0][1].startswith("add_event answered in ")
    assert received[1][1].startswith("get_event failed after ")
    assert received[1][1].endswith(" ms: get_event: missing required argument 'id'")
    assert " ms: find_related: unknown Allen relation: Meets" in received[2][1]


def test_the_2026_revision_logs_per_request_and_has_no_set_level(tmp_path, transport):
    received: list[str] = []

    async def collect(params: types.LoggingMessageNotificationParams) -> None:
        received.append(str(params.data))

    async def modern() -> None:
        async with session_over(
            transport, _store(tmp_path), tmp_path, modern=True, log_level="info", logging_callback=collect
        ) as s:
            assert s.protocol_version == "2026-07-28"
            assert "valid_from to valid_to" in (s.instructions or "")
            await call(s, "add_event", event("told", 0, 1))
            assert await _read(s, "orvelin://branches/refuted") == []
            request = types.SetLevelRequest(params=types.SetLevelRequestParams(level="debug"))
            refused = await _refused(s.send_request(request, types.EmptyResult))
            assert refused.code == METHOD_NOT_FOUND

    run(modern)
    assert len(received) == 1 and received[0].startswith("add_event answered in ")


def _result_size(events: list[dict[str, Any]]) -> int:
    """The length of the JSON text of get_all_events over `events`, computed in process."""
    core = orvelin.TemporalCore()
    adapter = orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))
    for e in events:
        adapter.handle_tool_call("add_event", e)
    return len(adapter.call_tool_text("get_all_events", {}).encode()) - len('{"ok":true,"result":}')


def test_a_result_over_the_limit_is_refused_with_its_size(tmp_path, transport):
    events = [event(f"e{i}", i, i + 1) for i in range(8)]
    limit = _result_size(events)

    async def limited() -> None:
        args = [*_store(tmp_path), "--max-result-bytes", str(limit)]
        async with session_over(transport, args, tmp_path) as s:
            for e in events:
                await call(s, "add_event", e)
            assert len(await call(s, "get_all_events")) == 8  # exactly at the limit
            await call(s, "add_event", event("one-more", 0, 1))
            size = _result_size([*events, event("one-more", 0, 1)])
            refused = await call_error(s, "get_all_events", {})
            assert refused == (
                f"get_all_events: result too large: {size} bytes (limit {limit}); narrow the question: a shorter window, "
                "an as_of, a branch, or a more specific tool"
            )
            # The same question, narrowed, is answered.
            window = {"start": "2024-05-01T10:00:00Z", "end": "2024-05-01T10:02:00Z"}
            assert [e["id"] for e in await call(s, "query_range", window)] == ["e0", "one-more", "e1", "e2"]
            # Changes are never refused: their answers are small.
            assert await call(s, "add_event", {**event("big", 0, 1), "data": {"x": "y" * limit}}) == {"status": "added"}
            assert (await _refused(s.read_resource(event_uri("big")))).message.startswith(
                "cannot read orvelin://events/big: get_event: result too large: "
            )

    run(limited)
