"""search_events and the open valid_to of the extended catalogue, as a model meets them: the
adapter's envelopes, pages cut short under a size limit, a durable memory's call and the MCP
server through the SDK's own client."""

from __future__ import annotations

import json
from typing import Any

import orvelin
import pytest
from mcp_harness import call, call_error, run, session_over
from orvelin_agent import open_memory

OPEN_END_TEXT = "2262-04-11T23:47:16.854Z"  # milliseconds; valid_to_ns has the rest


def adapter(catalogue: str = "extended") -> orvelin.LLMToolAdapter:
    core = orvelin.TemporalCore()
    return orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core), catalogue)


def note(id: str, minute: int, text: str, **extra: Any) -> dict[str, Any]:
    return {
        "id": id,
        "valid_from": f"2024-05-01T10:{minute:02d}:00Z",
        "valid_to": f"2024-05-01T10:{minute + 1:02d}:00Z",
        "recorded_at": f"2024-05-01T11:{minute:02d}:00Z",
        "type": "note",
        "data": {"text": text},
        **extra,
    }


def filled(catalogue: str = "extended", count: int = 6) -> orvelin.LLMToolAdapter:
    tools = adapter(catalogue)
    for n in range(count):
        assert tools.handle_tool_call("add_event", note(f"n{n}", n, f"coffee number {n} " + "x" * 40 * n))["ok"]
    return tools


def result(tools: orvelin.LLMToolAdapter, args: dict[str, Any]) -> Any:
    reply = tools.handle_tool_call("search_events", args)
    assert reply["ok"], reply
    return reply["result"]


def hit_ids(value: dict[str, Any]) -> list[str]:
    return [hit["event"]["id"] for hit in value["hits"]]


def test_search_events_answers_as_core_search():
    tools = filled()
    value = result(tools, {"text": "coffee", "limit": 4, "where": {"text": ["coffee number 2 " + "x" * 80]}})
    assert hit_ids(value) == ["n2"] and value["next_cursor"] is None
    first = result(tools, {"text": "coffee", "limit": 4})
    assert len(first["hits"]) == 4 and isinstance(first["next_cursor"], str)
    assert all(hit["score"] > 0 for hit in first["hits"])
    rest = result(tools, {"text": "coffee", "limit": 4, "cursor": first["next_cursor"]})
    assert len(rest["hits"]) == 2 and rest["next_cursor"] is None
    everything = hit_ids(first) + hit_ids(rest)
    assert sorted(everything) == [f"n{n}" for n in range(6)]
    assert first["hits"][0]["event"] == tools.handle_tool_call("get_event", {"id": everything[0]})["result"]


def test_search_events_takes_times_as_the_other_tools_do():
    tools = filled()
    window = {"start": "2024-05-01T10:02:30Z", "end": 1714557900 * 10**9}  # 10:05 as nanoseconds
    assert hit_ids(result(tools, {"window": window})) == ["n5", "n4", "n3", "n2"]
    assert hit_ids(result(tools, {"changed_since": "2024-05-01T11:04:00Z", "order": "valid_from"})) == ["n5", "n4"]
    assert hit_ids(result(tools, {"as_of": "2024-05-01T11:01:00Z", "types": ["note"]})) == ["n1", "n0"]


@pytest.mark.parametrize(
    ("args", "error"),
    [
        ({"where": {"text": 3}}, "argument 'where' must be an object whose values are strings or arrays of strings"),
        ({"where": {"text": ["a", None]}}, "argument 'where' must be an object whose values are strings or arrays"),
        ({"limit": 0}, "limit must be between 1 and 1000, not 0"),
        ({"limit": 2.5}, "argument 'limit' must be a whole number"),
        ({"order": "oldest"}, "unknown order: oldest (expected one of: relevance, recorded, valid_from)"),
        ({"cursor": "oc1.0"}, "the cursor was not made by this store; start again without one"),
        ({"window": {"start": "2024-05-01T10:00:00Z"}}, "missing required argument 'window.end'"),
        ({"types": "note"}, "argument 'types' must be an array of strings"),
        ({"query": "coffee"}, "unknown argument 'query'"),
    ],
    ids=["where-int", "where-null-item", "limit", "limit-fraction", "order", "cursor", "window", "types", "unknown"],
)
def test_search_events_refusals(args, error):
    tools = filled()
    before = tools.handle_tool_call("get_all_events", {})
    reply = tools.handle_tool_call("search_events", args)
    assert reply["ok"] is False
    assert reply["error"].startswith(f"search_events: {error}"), reply["error"]
    assert tools.handle_tool_call("get_all_events", {}) == before


def test_search_events_is_only_in_the_extended_catalogue():
    assert "search_events" in [tool["name"] for tool in orvelin.tool_catalogue("extended")]
    assert "search_events" not in [tool["name"] for tool in orvelin.tool_catalogue("specified")]
    reply = filled("specified").handle_tool_call("search_events", {"text": "coffee"})
    assert reply["error"].startswith("unknown tool: search_events")
    (entry,) = [tool for tool in orvelin.tool_catalogue("extended") if tool["name"] == "search_events"]
    assert "search before you ask for an id you do not know" in entry["description"]
    assert not entry["changes_store"] and entry["idempotent"]


def pages_under(tools: orvelin.LLMToolAdapter, args: dict[str, Any], limit: int) -> list[list[str]]:
    pages = []
    cursor = None
    while True:
        text = tools.call_tool_text("search_events", {**args, "cursor": cursor}, max_result_bytes=limit)
        envelope = json.loads(text)
        assert envelope["ok"], envelope
        assert len(json.dumps(envelope["result"], separators=(",", ":"), ensure_ascii=False)) <= limit
        pages.append(hit_ids(envelope["result"]))
        cursor = envelope["result"]["next_cursor"]
        if cursor is None:
            return pages


def test_a_page_that_would_not_fit_is_cut_short_and_continues():
    tools = filled()
    whole = hit_ids(result(tools, {"text": "coffee", "limit": 100}))
    pages = pages_under(tools, {"text": "coffee", "limit": 100}, 1500)
    assert len(pages) > 1 and all(pages)
    assert [id for page in pages for id in page] == whole
    # Without a limit, or with room for all, the page is whole.
    assert pages_under(tools, {"text": "coffee", "limit": 100}, 1_000_000) == [whole]


def test_a_single_hit_over_the_limit_is_refused():
    tools = filled()
    text = tools.call_tool_text("search_events", {"text": "coffee"}, max_result_bytes=200)
    error = json.loads(text)["error"]
    assert error.startswith("search_events: result too large: ") and "(limit 200)" in error


# ---- valid_to: open in the extended catalogue, required in the specified one --------------


def without_valid_to(event: dict[str, Any]) -> dict[str, Any]:
    return {k: v for k, v in event.items() if k != "valid_to"}


@pytest.mark.parametrize("absent", [without_valid_to, lambda e: {**e, "valid_to": None}], ids=["absent", "null"])
def test_an_open_valid_to_is_stored_as_the_latest_supported_instant(absent):
    tools = adapter("extended")
    assert tools.handle_tool_call("add_event", absent(note("lives-in-berlin", 0, "Berlin")))["ok"]
    projected = absent(note("moves", 5, "Paris", branch_id="plan"))
    assert tools.handle_tool_call("add_projection", projected)["ok"]
    stored = tools.handle_tool_call("get_event", {"id": "lives-in-berlin"})["result"]
    assert stored["valid_to"] == OPEN_END_TEXT
    assert stored["valid_to_ns"] == 9223372036854775000
    assert tools.handle_tool_call("get_event", {"id": "moves", "branch": "plan"})["result"]["valid_to"] == OPEN_END_TEXT
    later = {"window": {"start": "2200-01-01T00:00:00Z", "end": "2200-01-02T00:00:00Z"}}
    assert hit_ids(result(tools, later)) == ["moves", "lives-in-berlin"]  # both still hold then
    mutation = absent(note("guess", 9, "maybe"))
    reply = tools.handle_tool_call("explain_with", {"target_id": "guess", "mutation": mutation})
    assert reply["ok"], reply


@pytest.mark.parametrize("tool", ["add_event", "add_projection", "explain_with"])
def test_the_specified_catalogue_keeps_valid_to_required(tool):
    tools = adapter("specified")
    event = without_valid_to(note("e", 0, "text", branch_id="plan"))
    args = {"target_id": "e", "mutation": event} if tool == "explain_with" else event
    reply = tools.handle_tool_call(tool, args)
    assert reply["ok"] is False
    field = "mutation.valid_to" if tool == "explain_with" else "valid_to"
    assert reply["error"] == f"{tool}: missing required argument '{field}'"
    schema = {t["name"]: t["input_schema"] for t in orvelin.tool_catalogue("specified")}[tool]
    required = schema["properties"]["mutation"]["required"] if tool == "explain_with" else schema["required"]
    assert "valid_to" in required
    extended = {t["name"]: t["input_schema"] for t in orvelin.tool_catalogue("extended")}[tool]
    open_required = extended["properties"]["mutation"]["required"] if tool == "explain_with" else extended["required"]
    assert "valid_to" not in open_required


def test_orvelin_open_end_is_what_the_tools_store():
    core = orvelin.TemporalCore()
    tools = orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core), "extended")
    assert tools.handle_tool_call("add_event", without_valid_to(note("fact", 0, "holds")))["ok"]
    assert core.get("fact").valid_to == orvelin.OPEN_END


# ---- a durable memory and the MCP server -----------------------------------------------------


def test_open_memory_call_searches(tmp_path):
    url = f"sqlite:///{tmp_path}/memory.db"
    with open_memory(url) as memory:
        assert memory.call("add_event", note("taxi-booked", 1, "Taxi to the airport in Berlin"))["ok"]
        assert memory.call("add_event", without_valid_to(note("coffee", 2, "Coffee in Paris")))["ok"]
    with open_memory(url) as memory:  # the index is rebuilt with the records
        reply = memory.call("search_events", {"text": "taxi berlin"})
        assert reply["ok"] and hit_ids(reply["result"]) == ["taxi-booked"]
        assert hit_ids(memory.call("search_events", {"where": {"text": "Coffee in Paris"}})["result"]) == ["coffee"]
    with open_memory(url, catalogue="specified") as memory:
        assert memory.call("search_events", {"text": "taxi"})["error"].startswith("unknown tool: search_events")


def test_search_events_over_mcp(tmp_path):
    args = ["--store", f"sqlite:///{tmp_path}/memory.db", "--max-result-bytes", "1500"]

    async def session() -> None:
        async with session_over("stdio", args, tmp_path) as s:
            for n in range(6):
                await call(s, "add_event", note(f"n{n}", n, f"coffee number {n} " + "x" * 40 * n))
            seen: list[str] = []
            cursor = None
            pages = 0
            while True:
                value = await call(s, "search_events", {"text": "coffee", "limit": 100, "cursor": cursor})
                seen += hit_ids(value)
                pages += 1
                cursor = value["next_cursor"]
                if cursor is None:
                    break
            assert pages > 1 and sorted(seen) == [f"n{n}" for n in range(6)]
            refused = await call_error(s, "search_events", {"where": {"text": 1}})
            assert refused.startswith("search_events: argument 'where' must be an object")

    run(session)
