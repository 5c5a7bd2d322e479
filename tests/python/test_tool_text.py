"""`LLMToolAdapter.call_tool_text`: the envelope of `handle_tool_call` as compact JSON text,
the size limit on reads (exact sizes, at the boundary), cancellation, and the memory an
oversized read costs."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import orvelin
import pytest
from conftest import make_event

NS = 1_000_000_000
HEAD = '{"ok":true,"result":'
NARROW = "; narrow the question: a shorter window, an as_of, a branch, or a more specific tool"
MUTATION = {
    "id": "new",
    "valid_from": 500 * NS,
    "valid_to": 600 * NS,
    "recorded_at": 300 * NS,
    "causal_links": ["e11", "e7"],
}


@pytest.fixture
def store() -> orvelin.TemporalCore:
    """Causes, a second version, text that is not ASCII, open and refuted projections."""
    core = orvelin.TemporalCore()
    for i in range(12):
        links = [f"e{i - 1}"] if i else []
        if i > 3:
            links.append(f"e{i - 3}")
        core.add_event(
            make_event(
                f"e{i}",
                i * 10,
                i * 10 + 15,
                i,
                type="obs" if i % 2 else "act",
                data={"k": f'v"{i}', "\u00e9t\u00e9": "\n\u2028"},
                links=links,
                confidence=1 / (i + 1),
            )
        )
    core.add_event(make_event("e4", 41, 44, 20, links=["e2"]))
    core.add_event(make_event("caf\u00e9", 45, 46, 21, links=["e4"]))
    core.add_projection(make_event("guess", 200, 210, 22, links=["e11", "e9"], branch="plan"))
    core.add_projection(make_event("guess", 205, 215, 23, links=["e10"], branch="plan"))
    core.add_projection(make_event("open", 300, 310, 24, links=["e11"], branch="later"))
    core.refute_branch("plan")
    return core


@pytest.fixture
def tools(store) -> orvelin.LLMToolAdapter:
    return orvelin.LLMToolAdapter(store, orvelin.TemporalEngine(store))


# The reads whose results grow with the store, with arguments that make each answer long.
LARGE_READS = [
    ("get_all_events", None),
    ("query_range", {"start": 0, "end": 400 * NS}),
    ("what_happened_during", {"start": 20 * NS, "end": 90 * NS, "branch": "main"}),
    ("find_related", {"id": "e0", "relation": "precedes"}),
    ("get_projections", {"branch": "plan"}),
    ("why_not", {"id": "guess"}),
    ("get_ancestors", {"id": "caf\u00e9"}),
    ("get_descendants", {"id": "e0"}),
    ("get_causes", {"id": "e11"}),
    ("get_effects", {"id": "e3"}),
    ("explain", {"id": "e11", "require_completed_before": False}),
    ("explain_with", {"target_id": "new", "mutation": MUTATION}),
]

OTHER_READS = [
    ("get_event", {"id": "e4"}),
    ("get_event", {"id": "ghost"}),
    ("get_event", {"id": "e4", "as_of": 5 * NS}),
    ("explain", {"id": "e11"}),
    ("is_refuted", {"branch": "plan"}),
    ("get_refuted_branches", None),
    ("get_projections", None),
    ("why_not", {"id": "e1"}),
    ("list_tools", None),
    ("find_related", {"id": "e0", "relation": "Meets"}),
    ("query_range", {"start": "yesterday", "end": 0}),
    ("get_event", []),
    ("explain_with", {"target_id": "e1"}),
    ("no_such_tool", None),
    ("get_event", {"id": "e4", "branch": 7}),
]


def result_text(text: str) -> str:
    """The text of the result inside a success envelope."""
    assert text.startswith(HEAD) and text.endswith("}"), text[:80]
    return text[len(HEAD) : -1]


def too_large(tool: str, size: int, limit: int) -> str:
    return json.dumps(
        {"error": f"{tool}: result too large: {size} bytes (limit {limit}){NARROW}", "ok": False}, separators=(",", ":")
    )


@pytest.mark.parametrize(("tool", "args"), LARGE_READS + OTHER_READS, ids=lambda x: str(x)[:30])
def test_text_parses_to_the_envelope_of_handle_tool_call(tools, tool, args):
    text = tools.call_tool_text(tool, args)
    assert json.loads(text) == tools.handle_tool_call(tool, args)
    # Compact, keys in order, text as it is (no \\u escapes for letters beyond ASCII).
    assert text == json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)


def test_changing_calls_report_as_handle_tool_call_does(store):
    twin = store.clone()
    by_text = orvelin.LLMToolAdapter(store, orvelin.TemporalEngine(store))
    by_value = orvelin.LLMToolAdapter(twin, orvelin.TemporalEngine(twin))
    calls = [
        ("add_event", {"id": "x", "valid_from": 0, "valid_to": NS, "recorded_at": 99 * NS, "data": {"a": "b"}}),
        ("add_event", {"id": "x", "valid_from": "not a time", "valid_to": 0}),
        ("add_projection", {"id": "p", "valid_from": 0, "valid_to": NS, "recorded_at": 99 * NS, "branch_id": "q"}),
        ("add_projection", {"id": "p", "valid_from": 0, "valid_to": NS, "branch_id": "main"}),
        ("refute_branch", {"branch": "later"}),
        ("refute_branch", {"branch": "main"}),
        ("prune_branch", {"branch": "q"}),
        ("prune_branch", {"branch": "nowhere"}),
        ("promote_branch", {"branch": "main"}),
    ]
    for tool, args in calls:
        assert json.loads(by_text.call_tool_text(tool, args)) == by_value.handle_tool_call(tool, args), tool
    assert store.get_all_events() == twin.get_all_events()
    assert store.summary() == twin.summary()
    now = json.loads(by_text.call_tool_text("now", None))
    assert now["ok"] is True and set(now["result"]) == {"iso", "ns"}


@pytest.mark.parametrize(("tool", "args"), LARGE_READS, ids=[t for t, _ in LARGE_READS])
def test_the_limit_passes_a_result_of_exactly_its_size_and_refuses_one_byte_more(tools, tool, args):
    whole = tools.call_tool_text(tool, args)
    size = len(result_text(whole).encode())  # bytes of UTF-8, not characters
    assert size > 2  # more than an empty list
    assert tools.call_tool_text(tool, args, size) == whole
    assert tools.call_tool_text(tool, args, max_result_bytes=size + 1) == whole
    assert tools.call_tool_text(tool, args, size - 1) == too_large(tool, size, size - 1)
    assert tools.call_tool_text(tool, args, 0) == too_large(tool, size, 0)


def test_sizes_count_bytes_of_utf8(tools):
    descendants = tools.call_tool_text("get_descendants", {"id": "e4"})
    result = result_text(descendants)
    assert "caf\u00e9" in json.loads(result)
    size = len(result.encode())
    assert size == len(result) + 1  # one two-byte letter
    assert tools.call_tool_text("get_descendants", {"id": "e4"}, size - 1) == too_large(
        "get_descendants", size, size - 1
    )


def test_the_limit_bounds_small_reads_too_but_never_a_change(tools, store):
    assert tools.call_tool_text("get_event", {"id": "ghost"}, 4) == HEAD + "null}"
    assert tools.call_tool_text("get_event", {"id": "ghost"}, 3) == too_large("get_event", 4, 3)
    assert tools.call_tool_text("is_refuted", {"branch": "plan"}, 1) == too_large("is_refuted", 4, 1)
    assert tools.call_tool_text("add_event", {"id": "late", "valid_from": 0, "valid_to": 0}, 0) == (
        HEAD + '{"status":"added"}}'
    )
    assert store.get("late") is not None


def test_failures_are_reported_before_the_limit_is_applied(tools):
    assert json.loads(tools.call_tool_text("get_event", {"id": 1}, 0)) == tools.handle_tool_call("get_event", {"id": 1})


@pytest.mark.parametrize("limit", [-1, -(2**63)])
def test_a_negative_limit_is_refused(tools, limit):
    with pytest.raises(ValueError, match=f"call_tool_text: max_result_bytes must not be negative, not {limit}"):
        tools.call_tool_text("get_all_events", None, limit)


def test_arguments_convert_as_for_handle_tool_call(tools):
    with pytest.raises(TypeError):
        tools.call_tool_text("get_event", {"id": {1, 2}})
    with pytest.raises(TypeError):
        tools.call_tool_text("get_all_events", None, cancel=object())
    with pytest.raises(ValueError, match="tool_name is not valid UTF-8"):
        tools.call_tool_text("\ud800", None)


# ---- cancellation -------------------------------------------------------------------------


def test_a_cancelled_token_stops_every_read_and_changes_nothing(tools, store):
    before = (store.get_all_events(), store.summary(), repr(store))
    token = orvelin.CancelToken()
    assert token.cancelled is False
    token.cancel()
    token.cancel()  # again: nothing more happens
    assert token.cancelled is True
    for tool, args in LARGE_READS + [("get_event", {"id": "e1"}), ("list_tools", None)]:
        assert json.loads(tools.call_tool_text(tool, args, cancel=token)) == {
            "ok": False,
            "error": f"{tool}: cancelled",
        }
    assert (store.get_all_events(), store.summary(), repr(store)) == before
    assert store.get("new") is None  # explain_with's mutation is gone again


def test_a_changing_call_ignores_a_cancelled_token(tools, store):
    token = orvelin.CancelToken()
    token.cancel()
    calls = [
        ("add_event", {"id": "x", "valid_from": 0, "valid_to": NS}, '{"status":"added"}'),
        ("add_projection", {"id": "y", "valid_from": 0, "valid_to": NS, "branch_id": "q"}, '{"status":"added"}'),
        ("refute_branch", {"branch": "q"}, '{"status":"refuted"}'),
        ("promote_branch", {"branch": "q"}, '{"status":"promoted"}'),
        ("prune_branch", {"branch": "later"}, '{"status":"pruned"}'),
    ]
    for tool, args, status in calls:
        assert tools.call_tool_text(tool, args, cancel=token) == HEAD + status + "}"
    assert store.get("x") is not None and store.get("y", branch="main") is not None
    assert json.loads(tools.call_tool_text("now", None, 1, token))["ok"] is True


def test_a_token_is_reusable_across_calls_and_adapters(store):
    token = orvelin.CancelToken()
    first = orvelin.LLMToolAdapter(store, orvelin.TemporalEngine(store))
    other = orvelin.TemporalCore()
    second = orvelin.LLMToolAdapter(other, orvelin.TemporalEngine(other))
    assert json.loads(first.call_tool_text("get_all_events", None, cancel=token))["ok"] is True
    assert json.loads(second.call_tool_text("get_all_events", None, cancel=token))["ok"] is True
    token.cancel()
    assert json.loads(second.call_tool_text("get_all_events", None, cancel=token))["ok"] is False


# ---- memory -------------------------------------------------------------------------------

_OVERSIZED = textwrap.dedent(r"""
    import json, resource, sys
    from datetime import datetime, timedelta, timezone
    import orvelin
    epoch = datetime(2024, 1, 1, tzinfo=timezone.utc)
    core = orvelin.TemporalCore()
    for i in range(int(sys.argv[1])):
        e = orvelin.TemporalEvent()
        e.id = f"event-{i:07d}"
        e.valid_from = e.recorded_at = epoch + timedelta(seconds=i)
        e.valid_to = epoch + timedelta(seconds=i + 30)
        e.type = "observation"
        e.data = {"detail": "x" * 40, "index": str(i)}
        e.causal_links = [f"event-{i - 1:07d}"] if i else []
        core.add_event(e)
    tools = orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    reply = json.loads(tools.call_tool_text("get_all_events", {}, 262144))
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"reply": reply, "grown_kib": grown}))
""")


def test_an_oversized_read_costs_about_its_limit_not_its_size():
    """The refused answer is ~45 MB of text; the peak resident memory grows by a fraction of that."""
    run = subprocess.run([sys.executable, "-c", _OVERSIZED, "100000"], check=True, capture_output=True, text=True)
    out = json.loads(run.stdout)
    message = out["reply"]["error"]
    assert out["reply"]["ok"] is False and message.startswith("get_all_events: result too large: ")
    size = int(message.split()[4])
    assert size > 40_000_000
    assert message == f"get_all_events: result too large: {size} bytes (limit 262144){NARROW}"
    assert out["grown_kib"] * 1024 < 16 * 1024 * 1024, out["grown_kib"]
