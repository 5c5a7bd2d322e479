"""The tool interface as an agent sees it through `LLMToolAdapter.handle_tool_call`: the
catalogue, the result envelopes, each tool's result, the order in which arguments are read,
the error texts, and the refusal of calls that the store would silently ignore."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta

import orvelin
import pytest
from conftest import EPOCH, make_event, ts

SUFFIX = " (ISO 8601 UTC or int64 ns)"
TIMESTAMP_ARGS = {"as_of", "start", "end", "valid_from", "valid_to", "recorded_at"}
NS_PER_S = 1_000_000_000
EVENT_KEYS = [
    "branch_id",
    "causal_links",
    "confidence",
    "data",
    "id",
    "recorded_at",
    "recorded_at_ns",
    "type",
    "valid_from",
    "valid_from_ns",
    "valid_to",
    "valid_to_ns",
]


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


def event_args(id: str, valid_from: int = 0, valid_to: int | None = None, recorded_at: int | None = 0, **extra) -> dict:
    """An add_event argument object with times in whole seconds as integer nanoseconds."""
    args = {
        "id": id,
        "valid_from": valid_from * NS_PER_S,
        "valid_to": (valid_from if valid_to is None else valid_to) * NS_PER_S,
    }
    if recorded_at is not None:
        args["recorded_at"] = recorded_at * NS_PER_S
    args.update(extra)
    return args


def ids(events: list[dict]) -> list[str]:
    return [e["id"] for e in events]


def snapshot(core) -> list[tuple]:
    return [
        (e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, e.data, e.causal_links, e.branch_id, e.confidence)
        for e in core.get_all_events()
    ]


# ---- the catalogue ----------------------------------------------------------------------

RANGE = "1677-09-21T00:12:43.145225Z to 2262-04-11T23:47:16.854775Z"
RELATIONS = [
    "precedes",
    "meets",
    "overlaps",
    "finished_by",
    "contains",
    "starts",
    "equals",
    "started_by",
    "during",
    "finishes",
    "overlapped_by",
    "met_by",
    "preceded_by",
]
COMPANIONS = {"valid_from_ns": ["valid_from"], "valid_to_ns": ["valid_to"], "recorded_at_ns": ["recorded_at"]}


def string(description):
    return {"type": "string", "description": description}


def timestamp(description):
    return {"type": ["string", "integer"], "description": description + SUFFIX}


def companion(time):
    return {
        "type": "integer",
        "description": f"The same instant as {time} in integer nanoseconds, as tools return "
        f"it; allowed only beside {time}, must name the same millisecond, and "
        f"keeps the microseconds",
    }


def flag(description):
    return {"type": "boolean", "description": description, "default": True}


def object_schema(properties, required):
    schema = {"type": "object", "properties": properties, "required": list(required), "additionalProperties": False}
    if "valid_from_ns" in properties:
        schema["dependentRequired"] = COMPANIONS
    return schema


def tool(name, description, properties=None, required=()):
    return {"name": name, "description": description, "input_schema": object_schema(properties or {}, required)}


CONFIDENCE = {"type": "number", "description": "0..1 probability"}
DATA = {"type": "object", "additionalProperties": {"type": "string"}}
LINKS = {"type": "array", "items": {"type": "string"}}
EVENT_PROPERTIES = {
    "id": string("Stable event identifier"),
    "valid_from": timestamp("Start of the event's valid interval"),
    "valid_from_ns": companion("valid_from"),
    "valid_to": timestamp("End of the event's valid interval"),
    "valid_to_ns": companion("valid_to"),
    "recorded_at": timestamp("When the system learned of the event"),
    "recorded_at_ns": companion("recorded_at"),
    "type": string("Event category (e.g. perception, action)"),
    "data": {**DATA, "description": "string -> string key-value metadata"},
    "causal_links": {**LINKS, "description": "ids of events this event depends on"},
    "branch_id": string("Branch name; defaults to main"),
    "confidence": CONFIDENCE,
}
AS_OF = timestamp("Transaction-time ceiling")
BRANCH_FILTER = string("Branch filter")
WINDOW = {"start": timestamp("Window start"), "end": timestamp("Window end"), "as_of": AS_OF, "branch": BRANCH_FILTER}
CAUSAL = {"id": string("Event id"), "as_of": AS_OF, "branch": BRANCH_FILTER}

EXPECTED_CATALOGUE = [
    tool(
        "now",
        "Current monotonic transaction time. Returns {iso, ns}. Use this as an offset "
        "anchor when constructing future timestamps.",
    ),
    tool(
        "add_event",
        "Add an event as a new version of its id, on the branch named by "
        "branch_id: main (ground truth) unless another branch is named. Required fields: id, "
        "valid_from, valid_to. Optional: type, data, causal_links, recorded_at (defaults to "
        "now), branch_id, confidence. An event object returned by a tool is accepted back as it "
        f"is. Its times must lie in the supported range {RANGE}.",
        EVENT_PROPERTIES,
        ["id", "valid_from", "valid_to"],
    ),
    tool(
        "add_projection",
        "Add a hypothetical/future event on a non-main branch. Same fields "
        "as add_event but branch_id must not be 'main'.",
        {
            "id": string("Stable event identifier"),
            "valid_from": timestamp("Start of the projected interval"),
            "valid_from_ns": companion("valid_from"),
            "valid_to": timestamp("End of the projected interval"),
            "valid_to_ns": companion("valid_to"),
            "recorded_at": timestamp("When the projection was made"),
            "recorded_at_ns": companion("recorded_at"),
            "type": string("Event category"),
            "data": DATA,
            "causal_links": LINKS,
            "branch_id": string("Projection branch name (must not be 'main')"),
            "confidence": CONFIDENCE,
        },
        ["id", "valid_from", "valid_to", "branch_id"],
    ),
    tool(
        "get_event",
        "Look up the latest version of an event by id. Optional as_of to replay "
        "the system's past belief state. Optional branch to filter.",
        {"id": string("Event id"), "as_of": AS_OF, "branch": BRANCH_FILTER},
        ["id"],
    ),
    tool(
        "query_range",
        "Events whose valid interval overlaps [start, end]. Bitemporal and branch-aware.",
        WINDOW,
        ["start", "end"],
    ),
    tool(
        "explain",
        "Causal ancestry of an event, returned as full events in temporal order. "
        "Answers 'why did this happen?' from the system's belief state at the given "
        "transaction time.",
        {
            "id": string("Event to explain"),
            "as_of": AS_OF,
            "require_completed_before": flag(
                "If true, only include causes whose valid_to is at or before the target's "
                "valid_from (completed causes). If false, also include ongoing context events."
            ),
            "branch": BRANCH_FILTER,
        },
        ["id"],
    ),
    tool(
        "what_happened_during",
        "Events overlapping a time window, returned as full events. Answers 'what was going on during this interval?'.",
        WINDOW,
        ["start", "end"],
    ),
    tool("get_ancestors", "Transitive causal ancestors of an event (ids only).", CAUSAL, ["id"]),
    tool("get_descendants", "Transitive causal descendants of an event (ids only).", CAUSAL, ["id"]),
    tool("get_causes", "Direct causal parents of an event (ids only).", CAUSAL, ["id"]),
    tool("get_effects", "Direct causal children of an event (ids only).", CAUSAL, ["id"]),
    tool(
        "find_related",
        "Find events standing in a given Allen interval relation to a source "
        "event. Relation names: precedes, meets, overlaps, finished_by, contains, starts, "
        "equals, started_by, during, finishes, overlapped_by, met_by, preceded_by.",
        {
            "id": string("Source event id"),
            "relation": {"type": "string", "enum": RELATIONS, "description": "Allen relation name (snake_case)"},
            "as_of": AS_OF,
            "branch": BRANCH_FILTER,
        },
        ["id", "relation"],
    ),
    tool(
        "promote_branch",
        "Promote a projection branch to ground truth. Appends main-branch "
        "copies of every event on the source branch with a fresh monotonic recorded_at, "
        "preserving the originals so bitemporal as_of queries before the promotion still see "
        "the projection form. Clears any refutation marker on the branch.",
        {"branch": string("Branch name to promote (not 'main')")},
        ["branch"],
    ),
    tool(
        "refute_branch",
        "Mark a projection branch as refuted. Non-destructive: event data is "
        "preserved, but default queries will skip this branch. Explicit branch-name queries "
        "still see it.",
        {"branch": string("Branch name to refute (not 'main')")},
        ["branch"],
    ),
    tool(
        "prune_branch",
        "Destructively remove every event on a projection branch and clear any "
        "refutation marker. Use for cleanup. Main branch is protected.",
        {"branch": string("Branch name to prune (not 'main')")},
        ["branch"],
    ),
    tool(
        "is_refuted",
        "Check whether a branch is currently marked as refuted.",
        {"branch": string("Branch name")},
        ["branch"],
    ),
    tool(
        "get_projections",
        "List every projection event (i.e. every non-main-branch event). "
        "Without a branch filter, skips refuted branches so you see only the open projections. "
        "Pass an explicit branch name to retrieve events on a specific projection branch even "
        "if it is refuted. Use this to enumerate the open forward-looking predictions the agent "
        "is currently entertaining, or to fetch the events on a named branch for audit "
        "purposes.",
        {
            "branch": string(
                "Optional branch filter. Omit to list all non-refuted projection "
                "branches; name a specific branch to include it even if refuted."
            )
        },
    ),
    tool(
        "get_refuted_branches",
        "List the names of every projection branch currently marked as "
        "refuted. Refuted branches are preserved (their events are still queryable by explicit "
        "branch name and via why_not) but default queries skip them. Use this as the starting "
        "point for a counterfactual sweep \u2014 pair it with why_not to enumerate every "
        "refuted prediction of an event that did not happen and its would-have-been causal "
        "chain.",
    ),
    tool(
        "get_all_events",
        "Return every event currently in the store, across all branches "
        "(including refuted) and all versions, in insertion order. Useful for introspection "
        "when you need the full shape of the memory and the targeted query tools (explain, "
        "query_range, get_event) are too narrow. Returns events as full records with id, "
        "valid_from, valid_to, recorded_at, type, data, causal_links, branch_id, and "
        "confidence.",
    ),
    tool(
        "why_not",
        "Counterfactual query: 'why did this event NOT happen?' Returns one entry "
        "per prediction of the given event id on a refuted projection branch (a branch that "
        "predicted it several times gives several entries). Each entry has the refuted branch "
        "name, the predicted event (with data/confidence/links), and the would-have-been causal "
        "chain walked across all branches (not just refuted ones), each cause as its newest "
        "stored version, so you see the full hypothetical ancestry. Empty once the event has "
        "any version on main (it did happen), if no prediction of it was ever made, or if every "
        "predicting branch was promoted or pruned rather than refuted. Use this to answer 'what "
        "almost happened?' without losing the bitemporal distinction.",
        {"id": string("Event id that did not happen")},
        ["id"],
    ),
    tool(
        "explain_with",
        "Hypothetical explain: ask 'if this event had happened, what would its "
        "causal explanation look like?' Clones the current core, applies the supplied mutation "
        "event via add_event on the fork, then runs explain() against the fork. The original "
        "core is untouched \u2014 callers can test causal hypotheses without committing them. "
        "The `mutation` argument takes the same shape as add_event (id, valid_from, valid_to "
        "required; type, data, causal_links, branch_id, confidence, recorded_at optional).",
        {
            "target_id": string("Event id to explain in the fork"),
            "mutation": {
                **object_schema(EVENT_PROPERTIES, ["id", "valid_from", "valid_to"]),
                "description": "Event to add to the fork",
            },
            "as_of": timestamp("Transaction-time ceiling for the explain"),
            "require_completed_before": flag("Only include ancestors completed before target start"),
            "branch": string("Branch filter for the explain"),
        },
        ["target_id", "mutation"],
    ),
    tool("list_tools", "Return the full list of available tools with their input schemas."),
]
TOOL_NAMES = [t["name"] for t in EXPECTED_CATALOGUE]
EVENT_TOOLS = {"add_event", "add_projection"}


def walk_dicts(value):
    if isinstance(value, dict):
        yield value
        for item in value.values():
            yield from walk_dicts(item)
    elif isinstance(value, list):
        for item in value:
            yield from walk_dicts(item)


def all_properties(catalogue):
    """Every (tool, argument, schema), the fields of the explain_with mutation included."""
    for descriptor in catalogue:
        for name, schema in descriptor["input_schema"]["properties"].items():
            yield descriptor["name"], name, schema
            for field, inner in schema.get("properties", {}).items():
                yield descriptor["name"], field, inner


def test_catalogue_is_exactly_the_published_one(tools):
    catalogue = tools.get_tool_schemas()
    assert [t["name"] for t in catalogue] == TOOL_NAMES
    for got, expected in zip(catalogue, EXPECTED_CATALOGUE):
        assert got == expected, got["name"]


def test_catalogue_shape(tools):
    catalogue = tools.get_tool_schemas()
    assert len(catalogue) == 22
    assert catalogue[0]["name"] == "now"
    assert catalogue[-1]["name"] == "list_tools"
    for descriptor in catalogue:
        schema = descriptor["input_schema"]
        assert list(descriptor) == ["description", "input_schema", "name"]
        assert schema["additionalProperties"] is False
        assert set(schema["required"]) <= set(schema["properties"])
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
            assert schema["type"] == ["string", "integer"]
        if name.endswith("_ns"):
            assert schema["type"] == "integer"
        if name == "require_completed_before":
            assert schema["default"] is True and schema["type"] == "boolean"
        else:
            assert "default" not in schema, (tool_name, name)


def unknown_message(tool_name: str, names, prefix: str = "") -> str:
    kind = "event field" if tool_name in EVENT_TOOLS or prefix else "argument"
    return f"{tool_name}: unknown {kind} '{prefix}zz' (accepted: {', '.join(sorted(names)) or 'none'})"


@pytest.mark.parametrize("value", [1, None])
def test_each_tool_accepts_exactly_the_arguments_its_schema_lists(tools, core, value):
    for descriptor in tools.get_tool_schemas():
        name, schema = descriptor["name"], descriptor["input_schema"]
        assert error(tools, name, {"zz": value}) == unknown_message(name, schema["properties"])
    mutation = EXPECTED_CATALOGUE[TOOL_NAMES.index("explain_with")]["input_schema"]["properties"]["mutation"]
    assert error(tools, "explain_with", {"mutation": {"zz": value}}) == unknown_message(
        "explain_with", mutation["properties"], "mutation."
    )
    assert core.get_all_events() == []


def test_list_tools_returns_the_catalogue(tools):
    assert ok(tools, "list_tools", None) == tools.get_tool_schemas()


# ---- dispatch and envelopes -------------------------------------------------------------

AVAILABLE = ", ".join(sorted(TOOL_NAMES))


@pytest.mark.parametrize("name", ["Now", "now ", "", " now", "NOW", "nope", "list-tools"])
def test_unknown_tool_names_are_reported_with_the_available_ones(tools, name):
    assert error(tools, name, {}) == f"unknown tool: {name} (available: {AVAILABLE})"


@pytest.mark.parametrize("name", ["now", "list_tools", "get_refuted_branches", "get_all_events"])
def test_tools_without_arguments_take_an_empty_object_or_null(tools, name):
    ok(tools, name, None)
    ok(tools, name, {})


@pytest.mark.parametrize("name", TOOL_NAMES)
@pytest.mark.parametrize("args", [[], 7, "text", [1, 2], True, 1.5], ids=repr)
def test_arguments_that_are_not_an_object_are_refused_by_every_tool(tools, core, name, args):
    assert error(tools, name, args) == f"{name}: arguments must be an object"
    assert core.get_all_events() == []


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
    far.recorded_at = datetime(2262, 4, 11, 23, 47, 16, 854_775, tzinfo=UTC)
    core.add_event(far)
    reading = ok(tools, "now", None)
    assert reading == {"iso": "2262-04-11T23:47:16.854Z", "ns": 2**63 - 1}


def test_a_failed_call_changes_nothing_and_the_adapter_stays_usable(tools, core):
    ok(tools, "add_event", event_args("a", 1, 2))
    before = snapshot(core)
    assert error(tools, "add_event", event_args("b", 1, 2, confidence="high")) == (
        "add_event: argument 'confidence' must be a number"
    )
    assert snapshot(core) == before
    assert ok(tools, "get_event", {"id": "a"})["id"] == "a"


# ---- each tool's result -----------------------------------------------------------------


def test_add_event_stores_the_event_as_given(tools, core):
    assert ok(
        tools,
        "add_event",
        event_args(
            "a", 1, 2, 3, type="action", data={"k": "v"}, causal_links=["x", "y"], branch_id="plan", confidence=0.5
        ),
    ) == {"status": "added"}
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
        "1970-01-01T00:00:01.000Z",
        "t",
        {"k": "v"},
        ["z"],
    )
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
            i for i in expected if i in ("early", "late")
        ]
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


@pytest.mark.parametrize(
    "name, method",
    [
        ("get_ancestors", "get_ancestors"),
        ("get_descendants", "get_descendants"),
        ("get_causes", "get_causes"),
        ("get_effects", "get_effects"),
    ],
)
def test_causal_graph_tools_return_ids_like_the_store(tools, core, name, method):
    core.add_event(make_event("a", 1, 2, 1))
    core.add_event(make_event("b", 2, 3, 2, links=["a"]))
    core.add_event(make_event("c", 3, 4, 3, links=["b"]))
    core.add_projection(make_event("d", 4, 5, 4, links=["c"], branch="P"))
    for target in ("a", "b", "c", "d"):
        for extra, kwargs in (
            ({}, {}),
            ({"as_of": 2 * NS_PER_S}, {"as_of": ts(2)}),
            ({"branch": "main"}, {"branch": "main"}),
        ):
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
    for args in (None, {}, {"branch": None}):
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
        ("a", "main", NS_PER_S),
        ("b", "R", NS_PER_S),
        ("a", "main", 3 * NS_PER_S),
    ]


def test_why_not_returns_one_entry_per_refuted_prediction(tools, core):
    core.add_event(make_event("cause", 1, 2, 1))
    core.add_projection(make_event("rain", 3, 4, 2, branch="forecast", links=["cause"], confidence=0.7))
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
    result = ok(
        tools,
        "explain_with",
        {
            "target_id": "new",
            "require_completed_before": False,
            "mutation": event_args("new", 5, 6, 3, causal_links=["a", "b"]),
        },
    )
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


# ---- argument errors, in reading order --------------------------------------------------

TIME = "an ISO-8601 timestamp or integer nanoseconds"
EVENT = event_args("e", 1, 2)
FIELDS = ", ".join(sorted(EVENT_PROPERTIES))
EXPECTED = (
    "contains, during, equals, finished_by, finishes, meets, met_by, overlapped_by, "
    "overlaps, preceded_by, precedes, started_by, starts"
)


def missing(name):
    return f"missing required argument '{name}'"


def must_be(name, kind):
    return f"argument '{name}' must be {kind}"


def disagree(name):
    return f"{name} and {name}_ns disagree; change or drop {name}_ns together with {name}"


def outside(name):
    return f"{name} is outside the supported range {RANGE}"


BAD_CALLS = [
    # required arguments, in reading order; null counts as missing
    ("get_event", {}, missing("id")),
    ("get_event", {"id": None}, missing("id")),
    ("get_event", {"id": 1}, must_be("id", "a string")),
    ("get_event", {"id": "a", "as_of": 1.5, "branch": 3}, must_be("as_of", TIME)),
    ("get_event", {"id": "a", "as_of": "yesterday"}, "bad ISO timestamp: yesterday"),
    ("get_event", {"id": "a", "branch": 3}, must_be("branch", "a string")),
    ("get_event", {"id": "a", "branch": ["P"]}, must_be("branch", "a string")),
    (
        "get_event",
        {"id": "x", "as_off": "2025-01-01T00:00:00Z"},
        "unknown argument 'as_off' (accepted: as_of, branch, id)",
    ),
    ("query_range", {}, missing("start")),
    ("query_range", {"end": 0}, missing("start")),
    ("query_range", {"start": True}, must_be("start", TIME)),
    ("query_range", {"start": 0}, missing("end")),
    ("query_range", {"start": 0, "end": "2024-01-02 03:04:05", "as_of": 1.0}, "bad ISO timestamp: 2024-01-02 03:04:05"),
    ("query_range", {"start": 0, "end": 0, "as_of": {}, "branch": 1}, must_be("as_of", TIME)),
    ("query_range", {"start": 0, "end": 0, "branch": 1}, must_be("branch", "a string")),
    ("what_happened_during", {"start": "2024-01-02", "end": None}, "bad ISO timestamp: 2024-01-02"),
    ("what_happened_during", {"start": 0, "end": None}, missing("end")),
    ("what_happened_during", {"start": 1000.0, "end": 0}, must_be("start", TIME)),
    ("explain", {"as_of": 1.0}, missing("id")),
    ("explain", {"id": "t", "as_of": False, "require_completed_before": 1}, must_be("as_of", TIME)),
    (
        "explain",
        {"id": "t", "require_completed_before": 1, "branch": 1},
        must_be("require_completed_before", "a boolean"),
    ),
    ("explain", {"id": "t", "require_completed_before": "false"}, must_be("require_completed_before", "a boolean")),
    ("explain", {"id": "t", "branch": False}, must_be("branch", "a string")),
    ("get_ancestors", {"branch": 1}, missing("id")),
    ("get_descendants", {"id": "a", "as_of": [0]}, must_be("as_of", TIME)),
    ("get_causes", {"id": None}, missing("id")),
    ("get_effects", {"id": "a", "branch": {}}, must_be("branch", "a string")),
    ("find_related", {}, missing("relation")),
    ("find_related", {"relation": "Meets"}, f"unknown Allen relation: Meets (expected one of: {EXPECTED})"),
    (
        "find_related",
        {"relation": "PRECEDES", "id": 5},
        f"unknown Allen relation: PRECEDES (expected one of: {EXPECTED})",
    ),
    ("find_related", {"relation": 1}, must_be("relation", "a string")),
    ("find_related", {"relation": "meets"}, missing("id")),
    ("find_related", {"relation": "meets", "id": "a", "as_of": 0.0}, must_be("as_of", TIME)),
    ("promote_branch", {}, missing("branch")),
    ("refute_branch", {"branch": None}, missing("branch")),
    ("prune_branch", {"branch": 0}, must_be("branch", "a string")),
    ("is_refuted", {}, missing("branch")),
    ("is_refuted", {"branch": True}, must_be("branch", "a string")),
    ("get_projections", {"branch": 1}, must_be("branch", "a string")),
    ("get_projections", {"other": 1}, "unknown argument 'other' (accepted: branch)"),
    ("get_refuted_branches", {"branch": "R"}, "unknown argument 'branch' (accepted: none)"),
    ("get_all_events", {"as_of": None}, "unknown argument 'as_of' (accepted: none)"),
    ("list_tools", {"verbose": True}, "unknown argument 'verbose' (accepted: none)"),
    ("now", {"tz": "UTC"}, "unknown argument 'tz' (accepted: none)"),
    ("why_not", {}, missing("id")),
    ("why_not", {"id": []}, must_be("id", "a string")),
    # explain_with reads its mutation first; fields inside it are named mutation.<field>
    ("explain_with", {}, missing("mutation")),
    ("explain_with", {"target_id": "t", "mutation": None}, missing("mutation")),
    ("explain_with", {"mutation": "e"}, must_be("mutation", "an object")),
    ("explain_with", {"mutation": {"id": "e", "valid_from": 0}}, missing("mutation.valid_to")),
    (
        "explain_with",
        {"mutation": {**EVENT, "valid_form": 0}},
        f"unknown event field 'mutation.valid_form' (accepted: {FIELDS})",
    ),
    ("explain_with", {"mutation": {**EVENT, "data": ["k"]}}, must_be("mutation.data", "an object of strings")),
    (
        "explain_with",
        {"mutation": {"id": "m", "valid_to": 0, "valid_from_ns": 0}},
        "mutation.valid_from_ns needs mutation.valid_from beside it",
    ),
    ("explain_with", {"mutation": {**EVENT, "valid_to": "9999-12-31T23:59:59Z"}}, outside("mutation.valid_to")),
    (
        "explain_with",
        {"mutation": {**EVENT, "valid_to": "2025-02-30T00:00:00Z"}},
        "bad ISO timestamp: 2025-02-30T00:00:00Z",
    ),
    ("explain_with", {"mutation": EVENT}, missing("target_id")),
    (
        "explain_with",
        {"mutation": EVENT, "target_id": "t", "as_of": "x", "require_completed_before": 1},
        "bad ISO timestamp: x",
    ),
    (
        "explain_with",
        {"mutation": EVENT, "target_id": "t", "require_completed_before": 1, "branch": 1},
        must_be("require_completed_before", "a boolean"),
    ),
    ("explain_with", {"mutation": EVENT, "target_id": "t", "branch": 1}, must_be("branch", "a string")),
    (
        "explain_with",
        {"mutation": EVENT, "target_id": "t", "hypothesis": "x"},
        "unknown argument 'hypothesis' (accepted: as_of, branch, mutation, require_completed_before, target_id)",
    ),
    # event objects: the fields in the order id, times, type, data, links, branch, confidence
    ("add_event", {}, missing("id")),
    ("add_event", {"id": 5}, must_be("id", "a string")),
    ("add_event", {"id": "e"}, missing("valid_from")),
    ("add_event", {"id": "e", "valid_from": 0}, missing("valid_to")),
    ("add_event", {"id": "e", "valid_from": 1.0, "valid_to": "x"}, must_be("valid_from", TIME)),
    ("add_event", {"id": "e", "valid_from": 0, "valid_to": "2024-01-02"}, "bad ISO timestamp: 2024-01-02"),
    (
        "add_event",
        {"id": "e", "valid_form": 0, "valid_to": 0},
        f"unknown event field 'valid_form' (accepted: {FIELDS})",
    ),
    ("add_event", {**EVENT, "recorded_at": True, "type": 1}, must_be("recorded_at", TIME)),
    ("add_event", {**EVENT, "type": 1, "data": {"k": 1}}, must_be("type", "a string")),
    ("add_event", {**EVENT, "data": "note"}, must_be("data", "an object of strings")),
    ("add_event", {**EVENT, "data": ["k"]}, must_be("data", "an object of strings")),
    ("add_event", {**EVENT, "data": 1}, must_be("data", "an object of strings")),
    ("add_event", {**EVENT, "data": {"k": 1}, "causal_links": 1}, must_be("data", "an object of strings")),
    ("add_event", {**EVENT, "data": {"k": None}}, must_be("data", "an object of strings")),
    ("add_event", {**EVENT, "causal_links": {"a": "b"}}, must_be("causal_links", "an array of strings")),
    ("add_event", {**EVENT, "causal_links": "e1"}, must_be("causal_links", "an array of strings")),
    ("add_event", {**EVENT, "causal_links": ["a", None]}, must_be("causal_links", "an array of strings")),
    ("add_event", {**EVENT, "causal_links": True}, must_be("causal_links", "an array of strings")),
    ("add_event", {**EVENT, "branch_id": ["b"], "confidence": "x"}, must_be("branch_id", "a string")),
    ("add_event", {**EVENT, "confidence": True}, must_be("confidence", "a number")),
    ("add_event", {**EVENT, "confidence": "0.5"}, must_be("confidence", "a number")),
    # the nanosecond companions
    ("add_event", {"id": "e", "valid_from_ns": 0, "valid_to": 0}, "valid_from_ns needs valid_from beside it"),
    ("add_event", {"id": "e", "valid_from_ns": "x", "valid_to": 0}, "valid_from_ns needs valid_from beside it"),
    (
        "add_event",
        {"id": "e", "valid_from": 0, "valid_to": 0, "recorded_at_ns": 0},
        "recorded_at_ns needs recorded_at beside it",
    ),
    ("add_event", {**EVENT, "valid_to_ns": "2000"}, must_be("valid_to_ns", "integer nanoseconds")),
    ("add_event", {**EVENT, "valid_to_ns": 2e9}, must_be("valid_to_ns", "integer nanoseconds")),
    ("add_event", {**EVENT, "valid_from_ns": NS_PER_S + 1_000_000}, disagree("valid_from")),
    (
        "add_event",
        {**EVENT, "valid_from": "1970-01-01T00:00:01.001Z", "valid_from_ns": NS_PER_S},
        disagree("valid_from"),
    ),
    ("add_event", {**EVENT, "valid_to_ns": 5}, disagree("valid_to")),
    ("add_event", {**EVENT, "recorded_at": 0, "recorded_at_ns": 1_000_000}, disagree("recorded_at")),
    # stored times in the supported range only
    ("add_event", {**EVENT, "valid_to": "9999-12-31T23:59:59Z"}, outside("valid_to")),
    ("add_event", {**EVENT, "valid_from": "0001-01-01T00:00:00Z"}, outside("valid_from")),
    ("add_event", {**EVENT, "recorded_at": "2262-04-11T23:47:16.855Z"}, outside("recorded_at")),
    ("add_event", {**EVENT, "recorded_at": "1677-09-21T00:12:43.145Z"}, outside("recorded_at")),
    ("add_projection", {"branch_id": "P"}, missing("id")),
    ("add_projection", event_args("p", 1, 2), missing("branch_id")),
    ("add_projection", event_args("p", 1, 2, branch_id=None), missing("branch_id")),
    ("add_projection", event_args("p", 1, 2, confidence="x"), missing("branch_id")),
    ("add_projection", event_args("p", 1, 2, branch_id="main", confidence="high"), must_be("confidence", "a number")),
    ("add_projection", event_args("p", 1, 2, branch_id="main", data={"k": 1}), must_be("data", "an object of strings")),
    ("add_projection", {"id": "p", "valid_from": 0, "valid_to": "soon", "branch_id": "P"}, "bad ISO timestamp: soon"),
    (
        "add_projection",
        {**event_args("p", 1, 2, branch_id="P"), "valid_from": "9999-12-31T23:59:59Z"},
        outside("valid_from"),
    ),
]


@pytest.mark.parametrize("name, args, message", BAD_CALLS, ids=[f"{n}-{i}" for i, (n, _, _) in enumerate(BAD_CALLS)])
def test_the_first_failing_reader_reports(tools, core, name, args, message):
    assert error(tools, name, args) == f"{name}: {message}"
    assert core.get_all_events() == []


def test_every_tool_has_its_argument_errors_tabled():
    tabled = {name for name, _, _ in BAD_CALLS}
    assert tabled == set(TOOL_NAMES)


def test_no_error_shows_library_internals(tools):
    for name, args, _ in BAD_CALLS:
        message = error(tools, name, args)
        assert message.startswith(f"{name}: ") and "json.exception" not in message


def test_a_nul_byte_in_a_text_stays_in_the_message(tools):
    assert error(tools, "get_event", {"id": "a", "as_of": "2024-01-01T00:00:00\0Z"}) == (
        "get_event: bad ISO timestamp: 2024-01-01T00:00:00\0Z"
    )
    assert error(tools, "find_related", {"relation": "meets\0", "id": "a"}).startswith(
        "find_related: unknown Allen relation: meets\0 (expected one of: "
    )
    assert error(tools, "get_event", {"id": "a", "\0": 1}).startswith("get_event: unknown argument '\0' ")


# ---- null, companions and returned events --------------------------------------------------

OPTIONAL_NULLS = {
    "get_event": {"id": "a", "as_of": None, "branch": None},
    "query_range": {"start": 0, "end": 10 * NS_PER_S, "as_of": None, "branch": None},
    "what_happened_during": {"start": 0, "end": 10 * NS_PER_S, "as_of": None, "branch": None},
    "explain": {"id": "a", "as_of": None, "require_completed_before": None, "branch": None},
    "get_ancestors": {"id": "a", "as_of": None, "branch": None},
    "get_descendants": {"id": "a", "as_of": None, "branch": None},
    "get_causes": {"id": "a", "as_of": None, "branch": None},
    "get_effects": {"id": "a", "as_of": None, "branch": None},
    "find_related": {"id": "a", "relation": "equals", "as_of": None, "branch": None},
    "get_projections": {"branch": None},
    "explain_with": {
        "target_id": "a",
        "as_of": None,
        "require_completed_before": None,
        "branch": None,
        "mutation": {
            **EVENT,
            "recorded_at": None,
            "recorded_at_ns": None,
            "type": None,
            "data": None,
            "causal_links": None,
            "branch_id": None,
            "confidence": None,
            "valid_from_ns": None,
        },
    },
}


@pytest.mark.parametrize("name", sorted(OPTIONAL_NULLS))
def test_null_for_an_optional_argument_counts_as_absent(tools, core, name):
    core.add_event(make_event("a", 1, 2, 1, links=["a0"]))
    core.add_event(make_event("a0", 0, 1, 1))
    args = OPTIONAL_NULLS[name]
    absent = {key: value for key, value in args.items() if value is not None}
    if "mutation" in args:
        absent["mutation"] = {key: value for key, value in args["mutation"].items() if value is not None}
    assert ok(tools, name, args) == ok(tools, name, absent)


def test_an_event_with_null_optional_fields_gets_the_defaults(tools, core):
    ok(
        tools,
        "add_event",
        {
            **EVENT,
            "type": None,
            "data": None,
            "causal_links": None,
            "branch_id": None,
            "confidence": None,
            "recorded_at_ns": None,
            "valid_to_ns": None,
        },
    )
    (e,) = core.get_all_events()
    assert (e.type, e.data, e.causal_links, e.branch_id, e.confidence) == ("", {}, [], "main", 1.0)
    assert e.recorded_at == ts(0)


def test_a_returned_event_is_accepted_back_as_a_new_version(tools, core):
    e = make_event("e", type="t", data={"k": "v"}, links=["x"], branch="P", confidence=0.5)
    e.valid_from, e.valid_to, e.recorded_at = ts(1, 123_456), ts(2, 999), ts(3, 7)
    core.add_event(e)
    returned = ok(tools, "get_event", {"id": "e"})
    assert ok(tools, "add_event", returned) == {"status": "added"}
    assert ok(tools, "add_projection", returned) == {"status": "added"}
    assert ok(tools, "explain_with", {"target_id": "e", "mutation": returned})["causes"] == []
    for copy in core.get_all_events()[1:]:
        # The companions keep the microseconds that the text drops.
        assert (copy.valid_from, copy.valid_to, copy.recorded_at) == (ts(1, 123_456), ts(2, 999), ts(3, 7))
        assert (copy.id, copy.type, copy.data, copy.causal_links, copy.branch_id, copy.confidence) == (
            "e",
            "t",
            {"k": "v"},
            ["x"],
            "P",
            0.5,
        )


@pytest.mark.parametrize(
    "text, nanos, stored",
    [
        ("1970-01-01T00:00:01Z", NS_PER_S + 999_999, ts(1, 999)),
        ("1970-01-01T00:00:01.000999Z", NS_PER_S, ts(1)),
        ("1970-01-01T02:00:01+02:00", NS_PER_S + 500_000, ts(1, 500)),
        ("1969-12-31T23:59:59.999Z", -1000, ts(0, -1)),
        ("1969-12-31T23:59:59.999Z", -1_000_000, ts(0, -1000)),
        ("1969-12-31T23:59:59.999Z", -1999, ts(0, -1)),
    ],
)
def test_a_companion_naming_the_same_millisecond_wins(tools, core, text, nanos, stored):
    ok(tools, "add_event", {"id": "e", "valid_from": text, "valid_from_ns": nanos, "valid_to": 0, "recorded_at": 0})
    assert core.get_all_events()[0].valid_from == stored


@pytest.mark.parametrize(
    "text, nanos",
    [
        ("1970-01-01T00:00:01Z", NS_PER_S - 1000),
        ("1970-01-01T00:00:01Z", NS_PER_S + 1_000_000),
        ("1969-12-31T23:59:59.999Z", 0),
        ("1970-01-01T00:00:00Z", -1000),
    ],
)
def test_a_companion_naming_another_millisecond_is_refused(tools, core, text, nanos):
    assert error(tools, "add_event", {"id": "e", "valid_from": text, "valid_from_ns": nanos, "valid_to": 0}) == (
        "add_event: valid_from and valid_from_ns disagree; change or drop valid_from_ns together with valid_from"
    )
    assert core.get_all_events() == []


# ---- the supported range ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value",
    [
        "1677-09-21T00:12:43.146Z",
        "2262-04-11T23:47:16.854Z",
        -(2**63),
        2**63 - 1,
        "2262-04-12T01:47:16.854+02:00",
    ],
)
def test_the_ends_of_the_supported_range_are_stored(tools, core, value, tmp_path):
    ok(tools, "add_event", {"id": "edge", "valid_from": value, "valid_to": value, "recorded_at": value})
    orvelin.TemporalPersistence(core).save(str(tmp_path / "edge.orv"))


def test_the_very_last_microsecond_is_reached_through_the_companion(tools, core, tmp_path):
    last = {"valid_to": "2262-04-11T23:47:16.854Z", "valid_to_ns": 2**63 - 1}
    ok(tools, "add_event", {"id": "e", "valid_from": 0, **last})
    assert core.get("e").valid_to == datetime(2262, 4, 11, 23, 47, 16, 854_775, tzinfo=UTC)
    orvelin.TemporalPersistence(core).save(str(tmp_path / "last.orv"))


OPEN_ENDS = [
    "9999-12-31T23:59:59Z",
    datetime.max.isoformat(),
    datetime.max.isoformat() + "Z",
    "0001-01-01T00:00:00Z",
    datetime.min.isoformat(),
    "0000-01-01T00:00:00Z",
    "1677-09-21T00:12:43.145Z",
    "2262-04-11T23:47:16.855Z",
    "2262-04-11T22:47:16.855-01:00",
]


@pytest.mark.parametrize("field", ["valid_from", "valid_to", "recorded_at"])
@pytest.mark.parametrize("value", OPEN_ENDS)
def test_a_time_outside_the_supported_range_is_refused_and_the_store_still_saves(tools, core, tmp_path, field, value):
    ok(tools, "add_event", event_args("before", 1, 2))
    before = snapshot(core)
    args = {**event_args("open", 1, 2), field: value}
    assert error(tools, "add_event", args) == f"add_event: {outside(field)}"
    assert error(tools, "add_projection", {**args, "branch_id": "P"}) == f"add_projection: {outside(field)}"
    assert error(tools, "explain_with", {"target_id": "open", "mutation": args}) == (
        f"explain_with: {outside('mutation.' + field)}"
    )
    assert snapshot(core) == before
    orvelin.TemporalPersistence(core).save(str(tmp_path / "after.orv"))
    loaded = orvelin.TemporalCore()
    orvelin.TemporalPersistence(loaded).load(str(tmp_path / "after.orv"))
    assert snapshot(loaded) == before


def test_query_bounds_keep_the_whole_range(tools, core):
    core.add_event(make_event("a", 1, 2, 1))
    for start, end in (
        ("0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999Z"),
        (datetime.min.isoformat(), datetime.max.isoformat()),
        (-(2**63), 2**63 - 1),
    ):
        assert ids(ok(tools, "query_range", {"start": start, "end": end, "as_of": end})) == ["a"]
        assert ids(ok(tools, "what_happened_during", {"start": start, "end": end})) == ["a"]
    assert ok(tools, "get_event", {"id": "a", "as_of": "9999-12-31T23:59:59Z"})["id"] == "a"
    assert ok(tools, "get_event", {"id": "a", "as_of": "0001-01-01T00:00:00Z"}) is None


def test_a_promotion_that_would_record_past_the_range_is_refused(tools, core, tmp_path):
    last = {"recorded_at": "2262-04-11T23:47:16.854Z", "recorded_at_ns": 2**63 - 1}
    ok(tools, "add_projection", {**event_args("p", 1, 2, branch_id="P"), **last})
    ok(tools, "refute_branch", {"branch": "P"})
    before = snapshot(core)
    assert error(tools, "promote_branch", {"branch": "P"}) == (
        f"promote_branch: the promotion time would fall outside the supported range {RANGE}"
    )
    assert snapshot(core) == before and core.is_refuted("P")
    # The other refusals still come first.
    assert error(tools, "promote_branch", {"branch": "main"}) == "promote_branch: the main branch is protected"
    assert error(tools, "promote_branch", {"branch": "Q"}) == "promote_branch: unknown branch: Q"
    orvelin.TemporalPersistence(core).save(str(tmp_path / "s.orv"))


def test_a_promotion_one_microsecond_inside_the_range_goes_ahead(tools, core):
    nearly = {"recorded_at": "2262-04-11T23:47:16.854Z", "recorded_at_ns": 2**63 - 1001}
    ok(tools, "add_projection", {**event_args("p", 1, 2, branch_id="P"), **nearly})
    assert ok(tools, "promote_branch", {"branch": "P"}) == {"status": "promoted"}
    assert ok(tools, "get_event", {"id": "p"})["recorded_at_ns"] == 2**63 - 808


# ---- refusals of calls the store would ignore -------------------------------------------

MAIN_REFUSAL = "add_projection: branch_id must not be 'main'"


def test_add_projection_refuses_main_and_stores_nothing(tools, core):
    assert error(tools, "add_projection", event_args("p", 1, 2, branch_id="main")) == MAIN_REFUSAL
    assert core.get_all_events() == []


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
