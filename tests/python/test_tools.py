"""The tool interface as an agent sees it through `LLMToolAdapter.handle_tool_call`: the
catalogue, the result envelopes, each tool's result, the order in which arguments are read,
the error texts, and the refusal of calls that the store would silently ignore."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone

import pytest

import orvelin
from conftest import EPOCH, make_event, ts

SUFFIX = " (ISO 8601 UTC or int64 ns)"
TIMESTAMP_ARGS = {"as_of", "start", "end", "valid_from", "valid_to", "recorded_at"}
NS_PER_S = 1_000_000_000
EVENT_KEYS = ["branch_id", "causal_links", "confidence", "data", "id", "recorded_at",
              "recorded_at_ns", "type", "valid_from", "valid_from_ns", "valid_to", "valid_to_ns"]


@pytest.fixture
def engine(core):
    return orvelin.TemporalEngine(core)


@pytest.fixture
def tools(core, engine):
    return orvelin.LLMToolAdapter(core, engine)


def ok(tools, name, args=None):
    """The result of a call that must succeed."""
    reply = tools.handle_tool_call(name, args)
    assert list(reply) == ["ok", "result"] and reply["ok"] is True, reply
    return reply["result"]


def error(tools, name, args=None) -> str:
    """The message of a call that must fail."""
    reply = tools.handle_tool_call(name, args)
    assert list(reply) == ["error", "ok"] and reply["ok"] is False, reply
    return reply["error"]


def event_args(id: str, valid_from: int = 0, valid_to: int | None = None,
               recorded_at: int | None = 0, **extra) -> dict:
    """An add_event argument object with times in whole seconds as integer nanoseconds."""
    args = {"id": id, "valid_from": valid_from * NS_PER_S,
            "valid_to": (valid_from if valid_to is None else valid_to) * NS_PER_S}
    if recorded_at is not None:
        args["recorded_at"] = recorded_at * NS_PER_S
    args.update(extra)
    return args


def ids(events: list[dict]) -> list[str]:
    return [e["id"] for e in events]


def snapshot(core) -> list[tuple]:
    return [(e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, e.data, e.causal_links,
             e.branch_id, e.confidence) for e in core.get_all_events()]


# ---- the catalogue ----------------------------------------------------------------------


def string(description):
    return {"type": "string", "description": description}


def timestamp(description):
    return {"type": "string", "description": description + SUFFIX}


def flag(description):
    return {"type": "boolean", "description": description, "default": True}


def tool(name, description, properties=None, required=()):
    return {"name": name, "description": description,
            "input_schema": {"type": "object", "properties": properties or {},
                             "required": list(required)}}


AS_OF = timestamp("Transaction-time ceiling")
BRANCH_FILTER = string("Branch filter")
WINDOW = {"start": timestamp("Window start"), "end": timestamp("Window end"),
          "as_of": AS_OF, "branch": BRANCH_FILTER}
CAUSAL = {"id": string("Event id"), "as_of": AS_OF, "branch": BRANCH_FILTER}

EXPECTED_CATALOGUE = [
    tool("now", "Current monotonic transaction time. Returns {iso, ns}. Use this as an offset "
         "anchor when constructing future timestamps."),
    tool("add_event", "Add a ground-truth event to the main branch. Required fields: id, "
         "valid_from, valid_to. Optional: type, data, causal_links, recorded_at (defaults to "
         "now), branch_id, confidence.",
         {"id": string("Stable event identifier"),
          "valid_from": timestamp("Start of the event's valid interval"),
          "valid_to": timestamp("End of the event's valid interval"),
          "recorded_at": timestamp("When the system learned of the event"),
          "type": string("Event category (e.g. perception, action)"),
          "data": {"type": "object", "description": "string -> string key-value metadata"},
          "causal_links": {"type": "array", "items": {"type": "string"},
                           "description": "ids of events this event depends on"},
          "branch_id": string("Branch name; defaults to main"),
          "confidence": {"type": "number", "description": "0..1 probability"}},
         ["id", "valid_from", "valid_to"]),
    tool("add_projection", "Add a hypothetical/future event on a non-main branch. Same fields "
         "as add_event but branch_id must not be 'main'.",
         {"id": string("Stable event identifier"),
          "valid_from": timestamp("Start of the projected interval"),
          "valid_to": timestamp("End of the projected interval"),
          "recorded_at": timestamp("When the projection was made"),
          "type": string("Event category"),
          "data": {"type": "object"},
          "causal_links": {"type": "array", "items": {"type": "string"}},
          "branch_id": string("Projection branch name (must not be 'main')"),
          "confidence": {"type": "number", "description": "0..1 probability"}},
         ["id", "valid_from", "valid_to", "branch_id"]),
    tool("get_event", "Look up the latest version of an event by id. Optional as_of to replay "
         "the system's past belief state. Optional branch to filter.",
         {"id": string("Event id"), "as_of": AS_OF, "branch": BRANCH_FILTER}, ["id"]),
    tool("query_range", "Events whose valid interval overlaps [start, end]. Bitemporal and "
         "branch-aware.", WINDOW, ["start", "end"]),
    tool("explain", "Causal ancestry of an event, returned as full events in temporal order. "
         "Answers 'why did this happen?' from the system's belief state at the given "
         "transaction time.",
         {"id": string("Event to explain"), "as_of": AS_OF,
          "require_completed_before": flag(
              "If true, only include causes whose valid_to is at or before the target's "
              "valid_from (completed causes). If false, also include ongoing context events."),
          "branch": BRANCH_FILTER},
         ["id"]),
    tool("what_happened_during", "Events overlapping a time window, returned as full events. "
         "Answers 'what was going on during this interval?'.", WINDOW, ["start", "end"]),
    tool("get_ancestors", "Transitive causal ancestors of an event (ids only).", CAUSAL, ["id"]),
    tool("get_descendants", "Transitive causal descendants of an event (ids only).", CAUSAL,
         ["id"]),
    tool("get_causes", "Direct causal parents of an event (ids only).", CAUSAL, ["id"]),
    tool("get_effects", "Direct causal children of an event (ids only).", CAUSAL, ["id"]),
    tool("find_related", "Find events standing in a given Allen interval relation to a source "
         "event. Relation names: precedes, meets, overlaps, finished_by, contains, starts, "
         "equals, started_by, during, finishes, overlapped_by, met_by, preceded_by.",
         {"id": string("Source event id"), "relation": string("Allen relation name (snake_case)"),
          "as_of": AS_OF, "branch": BRANCH_FILTER},
         ["id", "relation"]),
    tool("promote_branch", "Promote a projection branch to ground truth. Appends main-branch "
         "copies of every event on the source branch with a fresh monotonic recorded_at, "
         "preserving the originals so bitemporal as_of queries before the promotion still see "
         "the projection form. Clears any refutation marker on the branch.",
         {"branch": string("Branch name to promote (not 'main')")}, ["branch"]),
    tool("refute_branch", "Mark a projection branch as refuted. Non-destructive: event data is "
         "preserved, but default queries will skip this branch. Explicit branch-name queries "
         "still see it.",
         {"branch": string("Branch name to refute (not 'main')")}, ["branch"]),
    tool("prune_branch", "Destructively remove every event on a projection branch and clear any "
         "refutation marker. Use for cleanup. Main branch is protected.",
         {"branch": string("Branch name to prune (not 'main')")}, ["branch"]),
    tool("is_refuted", "Check whether a branch is currently marked as refuted.",
         {"branch": string("Branch name")}, ["branch"]),
    tool("get_projections", "List every projection event (i.e. every non-main-branch event). "
         "Without a branch filter, skips refuted branches so you see only the open projections. "
         "Pass an explicit branch name to retrieve events on a specific projection branch even "
         "if it is refuted. Use this to enumerate the open forward-looking predictions the agent "
         "is currently entertaining, or to fetch the events on a named branch for audit "
         "purposes.",
         {"branch": string("Optional branch filter. Omit to list all non-refuted projection "
                           "branches; name a specific branch to include it even if refuted.")}),
    tool("get_refuted_branches", "List the names of every projection branch currently marked as "
         "refuted. Refuted branches are preserved (their events are still queryable by explicit "
         "branch name and via why_not) but default queries skip them. Use this as the starting "
         "point for a counterfactual sweep \u2014 pair it with why_not to enumerate every "
         "refuted prediction and its would-have-been causal chain."),
    tool("get_all_events", "Return every event currently in the store, across all branches "
         "(including refuted) and all versions, in insertion order. Useful for introspection "
         "when you need the full shape of the memory and the targeted query tools (explain, "
         "query_range, get_event) are too narrow. Returns events as full records with id, "
         "valid_from, valid_to, recorded_at, type, data, causal_links, branch_id, and "
         "confidence."),
    tool("why_not", "Counterfactual query: 'why did this event NOT happen?' Returns one entry "
         "per refuted projection branch that contained a prediction of the given event id. Each "
         "entry has the refuted branch name, the predicted event (with data/confidence/links), "
         "and the would-have-been causal chain walked across all branches (not just refuted "
         "ones) so you see the full hypothetical ancestry. Empty if the event actually happened "
         "on main, if no prediction of it was ever made, or if every predicting branch was "
         "promoted rather than refuted. Use this to answer 'what almost happened?' without "
         "losing the bitemporal distinction.",
         {"id": string("Event id that did not happen")}, ["id"]),
    tool("explain_with", "Hypothetical explain: ask 'if this event had happened, what would its "
         "causal explanation look like?' Clones the current core, applies the supplied mutation "
         "event via add_event on the fork, then runs explain() against the fork. The original "
         "core is untouched \u2014 callers can test causal hypotheses without committing them. "
         "The `mutation` argument takes the same shape as add_event (id, valid_from, valid_to "
         "required; type, data, causal_links, branch_id, confidence, recorded_at optional).",
         {"target_id": string("Event id to explain in the fork"),
          "mutation": {"type": "object", "description": "Event to add to the fork"},
          "as_of": timestamp("Transaction-time ceiling for the explain"),
          "require_completed_before": flag("Only include ancestors completed before target start"),
          "branch": string("Branch filter for the explain")},
         ["target_id", "mutation"]),
    tool("list_tools", "Return the full list of available tools with their input schemas."),
]


def walk_dicts(value):
    if isinstance(value, dict):
        yield value
        for item in value.values():
            yield from walk_dicts(item)
    elif isinstance(value, list):
        for item in value:
            yield from walk_dicts(item)


def all_properties(catalogue):
    for descriptor in catalogue:
        for name, schema in descriptor["input_schema"]["properties"].items():
            yield descriptor["name"], name, schema


def test_catalogue_is_exactly_the_published_one(tools):
    catalogue = tools.get_tool_schemas()
    assert [t["name"] for t in catalogue] == [t["name"] for t in EXPECTED_CATALOGUE]
    for got, expected in zip(catalogue, EXPECTED_CATALOGUE):
        assert got == expected, got["name"]


def test_catalogue_shape(tools):
    catalogue = tools.get_tool_schemas()
    assert len(catalogue) == 22
    assert catalogue[0]["name"] == "now"
    assert catalogue[-1]["name"] == "list_tools"
    for descriptor in catalogue:
        assert list(descriptor) == ["description", "input_schema", "name"]
        assert list(descriptor["input_schema"]) == ["properties", "required", "type"]
        assert set(descriptor["input_schema"]["required"]) <= set(descriptor["input_schema"]["properties"])
    for d in walk_dicts(catalogue):
        assert list(d) == sorted(d)
    assert tools.get_tool_schemas() == catalogue


def test_tools_without_arguments_have_empty_properties_and_required(tools):
    schemas = {t["name"]: t["input_schema"] for t in tools.get_tool_schemas()}
    for name in ("now", "get_refuted_branches", "get_all_events", "list_tools"):
        assert schemas[name]["properties"] == {} and schemas[name]["required"] == []
    assert list(schemas["get_projections"]["properties"]) == ["branch"]
    assert schemas["get_projections"]["required"] == []


def test_timestamp_suffix_and_defaults_sit_exactly_where_they_belong(tools):
    for tool_name, name, schema in all_properties(tools.get_tool_schemas()):
        is_timestamp = name in TIMESTAMP_ARGS
        assert schema.get("description", "").endswith(SUFFIX) == is_timestamp, (tool_name, name)
        if is_timestamp:
            assert schema["type"] == "string"
        if name == "require_completed_before":
            assert schema["default"] is True and schema["type"] == "boolean"
        else:
            assert "default" not in schema, (tool_name, name)


def test_every_catalogued_tool_is_dispatched(tools):
    for descriptor in tools.get_tool_schemas():
        reply = tools.handle_tool_call(descriptor["name"], {})
        assert not reply.get("error", "").startswith("unknown tool"), descriptor["name"]


def test_list_tools_returns_the_catalogue(tools):
    assert ok(tools, "list_tools", None) == tools.get_tool_schemas()


# ---- dispatch and envelopes -------------------------------------------------------------


@pytest.mark.parametrize("name", ["Now", "now ", "", " now", "NOW", "nope", "list-tools"])
def test_unknown_tool_names_are_reported_exactly(tools, name):
    assert error(tools, name, {}) == "unknown tool: " + name


@pytest.mark.parametrize("name", ["now", "list_tools", "get_refuted_branches", "get_all_events"])
@pytest.mark.parametrize("args", [None, {}, [], 7, "text", [1, 2], True])
def test_tools_without_arguments_ignore_args(tools, name, args):
    ok(tools, name, args)


def test_now_returns_iso_and_nanoseconds_and_advances_the_clock(tools, core):
    first = ok(tools, "now", {})
    second = ok(tools, "now", {})
    assert list(first) == ["iso", "ns"]
    assert isinstance(first["ns"], int) and first["ns"] % 1000 == 0
    assert second["ns"] > first["ns"]
    instant = EPOCH + timedelta(microseconds=first["ns"] // 1000)
    assert first["iso"] == instant.strftime("%Y-%m-%dT%H:%M:%S.") + f"{instant.microsecond // 1000:03d}Z"
    assert core.now() > ts(0, second["ns"] // 1000)


def test_now_nanoseconds_saturate_when_the_clock_is_past_2262(tools, core):
    # The latest time an event may hold; the clock's next reading lies one microsecond beyond.
    far = make_event("far")
    far.recorded_at = datetime(2262, 4, 11, 23, 47, 16, 854_775, tzinfo=timezone.utc)
    core.add_event(far)
    reading = ok(tools, "now", None)
    assert reading == {"iso": "2262-04-11T23:47:16.854Z", "ns": 2**63 - 1}


def test_a_failed_call_changes_nothing_and_the_adapter_stays_usable(tools, core):
    ok(tools, "add_event", event_args("a", 1, 2))
    before = snapshot(core)
    assert error(tools, "add_event", event_args("b", 1, 2, confidence="high")).startswith(
        "[json.exception.type_error.302]")
    assert snapshot(core) == before
    assert ok(tools, "get_event", {"id": "a"})["id"] == "a"


# ---- each tool's result -----------------------------------------------------------------


def test_add_event_stores_the_event_as_given(tools, core):
    assert ok(tools, "add_event", event_args("a", 1, 2, 3, type="action", data={"k": "v"},
                                             causal_links=["x", "y"], branch_id="plan",
                                             confidence=0.5)) == {"status": "added"}
    (stored,) = core.get_all_events()
    assert (stored.id, stored.valid_from, stored.valid_to, stored.recorded_at) == ("a", ts(1), ts(2), ts(3))
    assert (stored.type, stored.data, stored.causal_links) == ("action", {"k": "v"}, ["x", "y"])
    # The adapter does not force ground truth: the branch is passed through.
    assert (stored.branch_id, stored.confidence) == ("plan", 0.5)


def test_add_projection_stores_on_its_branch(tools, core):
    assert ok(tools, "add_projection", event_args("p", 1, 2, branch_id="Main")) == {"status": "added"}
    assert [(e.id, e.branch_id) for e in core.get_projections()] == [("p", "Main")]


def test_get_event_returns_the_event_object_or_null(tools, core):
    core.add_event(make_event("a", 1, 2, 10, type="t", data={"k": "v"}, links=["z"]))
    core.add_event(make_event("a", 3, 4, 20))
    latest = ok(tools, "get_event", {"id": "a"})
    assert list(latest) == EVENT_KEYS
    assert (latest["valid_from"], latest["recorded_at_ns"]) == ("1970-01-01T00:00:03.000Z", 20 * NS_PER_S)
    older = ok(tools, "get_event", {"id": "a", "as_of": "1970-01-01T00:00:15Z"})
    assert (older["valid_from"], older["type"], older["data"], older["causal_links"]) == (
        "1970-01-01T00:00:01.000Z", "t", {"k": "v"}, ["z"])
    assert ok(tools, "get_event", {"id": "a", "as_of": 9 * NS_PER_S}) is None
    assert ok(tools, "get_event", {"id": "missing"}) is None
    assert ok(tools, "get_event", {"id": "a", "branch": "nowhere"}) is None


def test_get_event_optional_arguments_may_be_null(tools, core):
    core.add_event(make_event("a", 1, 2, 10))
    assert ok(tools, "get_event", {"id": "a", "as_of": None, "branch": None})["id"] == "a"


def test_query_range_and_what_happened_during_agree_with_the_store(tools, core):
    core.add_event(make_event("early", 0, 5, 1))
    core.add_event(make_event("late", 10, 20, 2))
    core.add_event(make_event("later", 30, 40, 3))
    core.add_projection(make_event("guess", 12, 14, 4, branch="P"))
    window = {"start": 5 * NS_PER_S, "end": "1970-01-01T00:00:12Z"}
    expected = [e.id for e in core.query_range(orvelin.TimeWindow(ts(5), ts(12)))]
    assert sorted(expected) == ["early", "guess", "late"]
    for name in ("query_range", "what_happened_during"):
        assert ids(ok(tools, name, window)) == expected
        assert ids(ok(tools, name, {**window, "as_of": 2 * NS_PER_S})) == [
            i for i in expected if i in ("early", "late")]
        assert ids(ok(tools, name, {**window, "branch": "P"})) == ["guess"]


def test_explain_applies_the_completion_flag(tools, core):
    core.add_event(make_event("e1", 1, 3, 1))
    core.add_event(make_event("e2", 5, 7, 1))
    core.add_event(make_event("t", 6, 8, 1, links=["e1", "e2"]))
    filtered = ok(tools, "explain", {"id": "t"})
    assert list(filtered) == ["causes", "completed_before_target"]
    assert (ids(filtered["causes"]), filtered["completed_before_target"]) == (["e1"], True)
    assert ok(tools, "explain", {"id": "t", "require_completed_before": True}) == filtered
    context = ok(tools, "explain", {"id": "t", "require_completed_before": False, "as_of": None})
    assert (ids(context["causes"]), context["completed_before_target"]) == (["e1", "e2"], False)
    assert list(context["causes"][0]) == EVENT_KEYS


@pytest.mark.parametrize("name, method", [
    ("get_ancestors", "get_ancestors"), ("get_descendants", "get_descendants"),
    ("get_causes", "get_causes"), ("get_effects", "get_effects")])
def test_causal_graph_tools_return_ids_like_the_store(tools, core, name, method):
    core.add_event(make_event("a", 1, 2, 1))
    core.add_event(make_event("b", 2, 3, 2, links=["a"]))
    core.add_event(make_event("c", 3, 4, 3, links=["b"]))
    core.add_projection(make_event("d", 4, 5, 4, links=["c"], branch="P"))
    for target in ("a", "b", "c", "d"):
        for extra, kwargs in (({}, {}), ({"as_of": 2 * NS_PER_S}, {"as_of": ts(2)}),
                              ({"branch": "main"}, {"branch": "main"})):
            expected = getattr(core, method)(target, **kwargs)
            assert ok(tools, name, {"id": target, **extra}) == expected
    assert ok(tools, "get_ancestors", {"id": "c"}) == ["b", "a"]
    assert ok(tools, "get_effects", {"id": "missing"}) == []


def test_find_related_reads_the_relation_name(tools, core):
    core.add_event(make_event("a", 10, 20, 1))
    core.add_event(make_event("b", 20, 30, 2))
    core.add_event(make_event("c", 40, 50, 3))
    assert ok(tools, "find_related", {"id": "a", "relation": "meets"}) == ["b"]
    assert ok(tools, "find_related", {"id": "b", "relation": "met_by"}) == ["a"]
    assert ok(tools, "find_related", {"id": "a", "relation": "precedes"}) == ["c"]
    assert ok(tools, "find_related", {"id": "a", "relation": "precedes", "as_of": 2 * NS_PER_S}) == []


def test_branch_tools_act_and_report_their_status(tools, core):
    core.add_projection(make_event("p", 1, 2, 1, branch="P"))
    core.add_projection(make_event("q", 1, 2, 1, branch="Q"))
    assert ok(tools, "refute_branch", {"branch": "P"}) == {"status": "refuted"}
    assert ok(tools, "is_refuted", {"branch": "P"}) is True
    assert ok(tools, "is_refuted", {"branch": "Q"}) is False
    assert ok(tools, "get_refuted_branches", None) == ["P"]
    assert ok(tools, "promote_branch", {"branch": "P"}) == {"status": "promoted"}
    assert ok(tools, "is_refuted", {"branch": "P"}) is False
    assert core.get("p", branch="main").confidence == 1.0
    assert ok(tools, "prune_branch", {"branch": "Q"}) == {"status": "pruned"}
    assert core.get_projections(branch="Q") == []


def test_get_projections_lists_open_projections_unless_a_branch_is_named(tools, core):
    core.add_event(make_event("m", 1, 2, 1))
    core.add_projection(make_event("p", 1, 2, 2, branch="P"))
    core.add_projection(make_event("r", 1, 2, 3, branch="R"))
    core.refute_branch("R")
    for args in (None, [], {}, {"branch": None}, {"other": 1}):
        assert ids(ok(tools, "get_projections", args)) == ["p"]
    assert ids(ok(tools, "get_projections", {"branch": "R"})) == ["r"]
    assert ok(tools, "get_projections", {"branch": "main"}) == []


def test_get_all_events_lists_every_version_in_order(tools, core):
    core.add_event(make_event("a", 1, 2, 5))
    core.add_projection(make_event("b", 1, 2, 1, branch="R"))
    core.add_event(make_event("a", 3, 4, 6))
    core.refute_branch("R")
    events = ok(tools, "get_all_events", {})
    assert [(e["id"], e["branch_id"], e["valid_from_ns"]) for e in events] == [
        ("a", "main", NS_PER_S), ("b", "R", NS_PER_S), ("a", "main", 3 * NS_PER_S)]


def test_why_not_returns_one_entry_per_refuted_prediction(tools, core):
    core.add_event(make_event("cause", 1, 2, 1))
    core.add_projection(make_event("rain", 3, 4, 2, branch="forecast", links=["cause"],
                                   confidence=0.7))
    core.refute_branch("forecast")
    (entry,) = ok(tools, "why_not", {"id": "rain"})
    assert list(entry) == ["branch", "hypothetical_event", "would_have_been_causes"]
    assert entry["branch"] == "forecast"
    assert (entry["hypothetical_event"]["id"], entry["hypothetical_event"]["confidence"]) == ("rain", 0.7)
    assert ids(entry["would_have_been_causes"]) == ["cause"]
    assert ok(tools, "why_not", {"id": "cause"}) == []


def test_explain_with_answers_on_a_copy(tools, core):
    core.add_event(make_event("a", 1, 2, 1))
    core.add_event(make_event("b", 2, 3, 2))
    before = snapshot(core)
    result = ok(tools, "explain_with", {
        "target_id": "new", "require_completed_before": False,
        "mutation": event_args("new", 5, 6, 3, causal_links=["a", "b"])})
    assert (ids(result["causes"]), result["completed_before_target"]) == (["a", "b"], False)
    assert snapshot(core) == before
    assert ok(tools, "explain", {"id": "new"})["causes"] == []


def test_adapter_uses_the_engines_own_core_for_engine_tools(core):
    other = orvelin.TemporalCore()
    other.add_event(make_event("elsewhere", 1, 2, 1))
    tools = orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(other))
    window = {"start": 0, "end": 10 * NS_PER_S}
    assert ids(ok(tools, "what_happened_during", window)) == ["elsewhere"]
    assert ok(tools, "query_range", window) == []


# ---- order of reading and error texts ---------------------------------------------------

TS_TYPE = "timestamp must be ISO string or int64 nanoseconds"
EVENT = event_args("e", 1, 2)


@pytest.mark.parametrize("name, args, message", [
    # args that are not an object fail at the first required argument
    ("get_event", "text", "[json.exception.type_error.304] cannot use at() with string"),
    ("get_event", None, "[json.exception.type_error.304] cannot use at() with null"),
    ("query_range", [1], "[json.exception.type_error.304] cannot use at() with array"),
    ("add_event", 5, "[json.exception.type_error.304] cannot use at() with number"),
    ("is_refuted", True, "[json.exception.type_error.304] cannot use at() with boolean"),
    # required arguments, in reading order
    ("get_event", {}, "[json.exception.out_of_range.403] key 'id' not found"),
    ("get_event", {"id": 1}, "[json.exception.type_error.302] type must be string, but is number"),
    ("get_event", {"id": "a", "as_of": 1.5, "branch": 3}, TS_TYPE),
    ("get_event", {"id": "a", "as_of": "yesterday"}, "bad ISO timestamp: yesterday"),
    ("get_event", {"id": "a", "branch": 3}, "[json.exception.type_error.302] type must be string, but is number"),
    ("get_event", {"id": "a", "branch": ["P"]}, "[json.exception.type_error.302] type must be string, but is array"),
    ("query_range", {}, "[json.exception.out_of_range.403] key 'start' not found"),
    ("query_range", {"end": 0}, "[json.exception.out_of_range.403] key 'start' not found"),
    ("query_range", {"start": True}, TS_TYPE),
    ("query_range", {"start": 0}, "[json.exception.out_of_range.403] key 'end' not found"),
    ("query_range", {"start": 0, "end": "2024-01-02 03:04:05", "as_of": 1.0},
     "bad ISO timestamp: 2024-01-02 03:04:05"),
    ("query_range", {"start": 0, "end": 0, "as_of": {}, "branch": 1}, TS_TYPE),
    ("what_happened_during", {"start": "2024-01-02", "end": None}, "bad ISO timestamp: 2024-01-02"),
    ("what_happened_during", {"start": 0, "end": None}, TS_TYPE),
    ("explain", {"as_of": 1.0}, "[json.exception.out_of_range.403] key 'id' not found"),
    ("explain", {"id": "t", "as_of": False, "require_completed_before": None}, TS_TYPE),
    ("explain", {"id": "t", "require_completed_before": None, "branch": 1},
     "[json.exception.type_error.302] type must be boolean, but is null"),
    ("explain", {"id": "t", "require_completed_before": 1},
     "[json.exception.type_error.302] type must be boolean, but is number"),
    ("explain", {"id": "t", "require_completed_before": "false"},
     "[json.exception.type_error.302] type must be boolean, but is string"),
    ("explain", {"id": "t", "branch": False},
     "[json.exception.type_error.302] type must be string, but is boolean"),
    ("get_ancestors", {"branch": 1}, "[json.exception.out_of_range.403] key 'id' not found"),
    ("get_descendants", {"id": "a", "as_of": [0]}, TS_TYPE),
    ("get_causes", {"id": None}, "[json.exception.type_error.302] type must be string, but is null"),
    ("get_effects", {"id": "a", "branch": {}}, "[json.exception.type_error.302] type must be string, but is object"),
    ("find_related", {}, "[json.exception.out_of_range.403] key 'relation' not found"),
    ("find_related", {"relation": "Meets"}, "unknown Allen relation: Meets"),
    ("find_related", {"relation": "PRECEDES", "id": 5}, "unknown Allen relation: PRECEDES"),
    ("find_related", {"relation": 1}, "[json.exception.type_error.302] type must be string, but is number"),
    ("find_related", {"relation": "meets"}, "[json.exception.out_of_range.403] key 'id' not found"),
    ("find_related", {"relation": "meets", "id": "a", "as_of": 0.0}, TS_TYPE),
    ("promote_branch", {}, "[json.exception.out_of_range.403] key 'branch' not found"),
    ("refute_branch", {"branch": None}, "[json.exception.type_error.302] type must be string, but is null"),
    ("prune_branch", {"branch": 0}, "[json.exception.type_error.302] type must be string, but is number"),
    ("is_refuted", {}, "[json.exception.out_of_range.403] key 'branch' not found"),
    ("get_projections", {"branch": 1}, "[json.exception.type_error.302] type must be string, but is number"),
    ("why_not", {}, "[json.exception.out_of_range.403] key 'id' not found"),
    ("why_not", {"id": []}, "[json.exception.type_error.302] type must be string, but is array"),
    ("explain_with", {}, "[json.exception.out_of_range.403] key 'mutation' not found"),
    ("explain_with", {"target_id": "t"}, "[json.exception.out_of_range.403] key 'mutation' not found"),
    ("explain_with", {"mutation": "e"}, "[json.exception.type_error.304] cannot use at() with string"),
    ("explain_with", {"mutation": {"id": "e", "valid_from": 0}},
     "[json.exception.out_of_range.403] key 'valid_to' not found"),
    ("explain_with", {"mutation": EVENT}, "[json.exception.out_of_range.403] key 'target_id' not found"),
    ("explain_with", {"mutation": EVENT, "target_id": "t", "as_of": "x", "require_completed_before": 1},
     "bad ISO timestamp: x"),
    ("explain_with", {"mutation": EVENT, "target_id": "t", "require_completed_before": 1, "branch": 1},
     "[json.exception.type_error.302] type must be boolean, but is number"),
    ("explain_with", {"mutation": EVENT, "target_id": "t", "branch": 1},
     "[json.exception.type_error.302] type must be string, but is number"),
    ("add_event", {}, "[json.exception.out_of_range.403] key 'id' not found"),
    ("add_event", {"id": "e", "valid_from": 0}, "[json.exception.out_of_range.403] key 'valid_to' not found"),
    ("add_projection", {"branch_id": "P"}, "[json.exception.out_of_range.403] key 'id' not found"),
])
def test_first_failing_reader_reports(tools, core, name, args, message):
    assert error(tools, name, args) == message
    assert core.get_all_events() == []


# ---- refusals of calls the store would ignore -------------------------------------------

MAIN_REFUSAL = "add_projection: branch_id must not be 'main'"


@pytest.mark.parametrize("extra", [{"branch_id": "main"}, {}])
def test_add_projection_refuses_main_and_stores_nothing(tools, core, extra):
    assert error(tools, "add_projection", event_args("p", 1, 2, **extra)) == MAIN_REFUSAL
    assert core.get_all_events() == []


@pytest.mark.parametrize("args, message", [
    ({"branch_id": "main"}, "[json.exception.out_of_range.403] key 'id' not found"),
    (event_args("p", 1, 2, branch_id="main", confidence="high"),
     "[json.exception.type_error.302] type must be number, but is string"),
    (event_args("p", 1, 2, branch_id="main", data={"k": 1}),
     "[json.exception.type_error.302] type must be string, but is number"),
    ({"id": "p", "valid_from": 0, "valid_to": "soon"}, "bad ISO timestamp: soon"),
])
def test_add_projection_reports_errors_reading_the_event_first(tools, args, message):
    assert error(tools, "add_projection", args) == message


@pytest.mark.parametrize("name", ["promote_branch", "refute_branch", "prune_branch"])
def test_branch_tools_refuse_main(tools, core, name):
    core.add_event(make_event("m", 1, 2, 1))
    before = snapshot(core)
    assert error(tools, name, {"branch": "main"}) == f"{name}: the main branch is protected"
    assert snapshot(core) == before
    assert core.get_refuted_branches() == []


@pytest.mark.parametrize("name", ["promote_branch", "prune_branch"])
def test_promote_and_prune_refuse_a_branch_never_seen(tools, core, name):
    core.add_projection(make_event("p", 1, 2, 1, branch="P"))
    before = snapshot(core)
    assert error(tools, name, {"branch": "Q"}) == f"{name}: unknown branch: Q"
    assert error(tools, name, {"branch": "p"}) == f"{name}: unknown branch: p"
    assert error(tools, name, {"branch": ""}) == f"{name}: unknown branch: "
    assert snapshot(core) == before


@pytest.mark.parametrize("name, status", [("promote_branch", "promoted"), ("prune_branch", "pruned")])
def test_promote_and_prune_accept_known_branches_without_events(tools, core, name, status):
    core.refute_branch("only-refuted")
    assert ok(tools, name, {"branch": "only-refuted"}) == {"status": status}
    assert not core.is_refuted("only-refuted")
    core.add_projection(make_event("p", 1, 2, 1, branch="P"))
    core.prune_branch("P")
    assert ok(tools, name, {"branch": "P"}) == {"status": status}


def test_refute_branch_of_a_new_name_marks_it(tools, core):
    assert ok(tools, "refute_branch", {"branch": "later"}) == {"status": "refuted"}
    assert core.is_refuted("later")
    core.add_projection(make_event("x", 1, 2, 1, branch="later"))
    assert core.get_projections() == []
    assert ok(tools, "promote_branch", {"branch": "later"}) == {"status": "promoted"}


def test_direct_calls_keep_their_silent_behaviour(core):
    core.add_projection(make_event("p", 1, 2, 1, branch="main"))
    core.promote_branch("nowhere")
    core.prune_branch("nowhere")
    core.refute_branch("main")
    assert core.get_all_events() == [] and core.get_refuted_branches() == []
