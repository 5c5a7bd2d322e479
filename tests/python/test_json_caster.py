"""Python objects to JSON tool arguments and JSON results back to Python objects."""

from __future__ import annotations

import orvelin
import pytest
from conftest import make_event, ok
from raw_text import load_with_raw_text


def depth_error(tool):
    return f"{tool}: arguments nested deeper than 1000 levels (at most 1000 are accepted)"


TIME_ERROR = "add_event: argument 'valid_from' must be an ISO-8601 timestamp or integer nanoseconds"


def stored_event(tools, **fields):
    """Adds an event through the tools and returns it as the tools give it back."""
    args = {"id": "e", "valid_from": 0, "valid_to": 1000, **fields}
    ok(tools.handle_tool_call("add_event", args))
    return ok(tools.handle_tool_call("get_event", {"id": args["id"]}))


def nested_list(levels, leaf=0):
    value = leaf
    for _ in range(levels):
        value = [value]
    return value


def nested_dict(levels, leaf=0):
    value = leaf
    for _ in range(levels):
        value = {"k": value}
    return value


# ---- Python to JSON ---------------------------------------------------------------------


@pytest.mark.parametrize("args", [None, {}, [], ()], ids=["None", "dict", "list", "tuple"])
def test_empty_args_of_every_kind_convert(tools, args):
    result = tools.handle_tool_call("now", args)
    if isinstance(args, (list, tuple)):  # a list arrives as a JSON array, which no tool takes
        assert result == {"ok": False, "error": "now: arguments must be an object"}
    else:
        assert list(result) == ["ok", "result"]
        assert result["ok"] is True


def test_bool_is_tested_before_int(tools, core):
    core.add_event(make_event("e"))
    assert tools.handle_tool_call("explain", {"id": "e", "require_completed_before": True})["ok"] is True
    assert tools.handle_tool_call("explain", {"id": "e", "require_completed_before": 1}) == {
        "ok": False,
        "error": "explain: argument 'require_completed_before' must be a boolean",
    }


def test_int_arrives_as_an_integer_and_float_as_a_double(tools):
    # A timestamp accepts an integer count of nanoseconds but refuses any JSON double.
    assert stored_event(tools, valid_from=1000)["valid_from_ns"] == 1000
    refused = tools.handle_tool_call("add_event", {"id": "f", "valid_from": 1000.0, "valid_to": 0})
    assert refused == {
        "ok": False,
        "error": "add_event: argument 'valid_from' must be an ISO-8601 timestamp or integer nanoseconds",
    }


@pytest.mark.parametrize(
    ("where", "error"),
    [
        (lambda v: {"id": "e", "valid_from": v, "valid_to": 0}, TIME_ERROR),
        (lambda v: {"id": "e", "data": {"k": [v]}}, "add_event: missing required argument 'valid_from'"),
        (lambda v: [v], "add_event: arguments must be an object"),
        (lambda v: v, "add_event: arguments must be an object"),
    ],
    ids=["member", "nested", "item", "top"],
)
@pytest.mark.parametrize("value", [2**64, -(2**63) - 1, 10**30])
def test_int_outside_64_bits_arrives_as_a_double_the_tool_refuses(tools, core, where, error, value):
    # As the JSON parser reads such digits; the tool then refuses it in its own words.
    assert tools.handle_tool_call("add_event", where(value)) == {"ok": False, "error": error}
    assert core.get_all_events() == []


def test_int_above_the_signed_range_arrives_unsigned(tools):
    # 2**63 nanoseconds is still a supported time once cut to whole microseconds.
    assert stored_event(tools, valid_from=0, valid_to=2**63)["valid_to_ns"] == 2**63 // 1000 * 1000


@pytest.mark.parametrize("value", [-(2**63), 2**63 - 1])
def test_int_at_the_64_bit_limits_converts(tools, value):
    event = stored_event(tools, valid_from=value)
    whole_micros = abs(value) // 1000 * (1 if value > 0 else -1)  # nanoseconds truncate toward zero
    assert event["valid_from_ns"] == whole_micros * 1000


def test_subclasses_of_the_accepted_types_convert(tools):
    class Int(int):
        pass

    class Float(float):
        pass

    class Str(str):
        pass

    class List(list):
        pass

    class Dict(dict):
        pass

    event = stored_event(
        tools,
        id=Str("e"),
        valid_from=Int(5000),
        confidence=Float(0.25),
        causal_links=List([Str("a")]),
        data=Dict(k=Str("v")),
    )
    assert (event["id"], event["valid_from_ns"], event["confidence"]) == ("e", 5000, 0.25)
    assert (event["causal_links"], event["data"]) == (["a"], {"k": "v"})


def test_tuple_arrives_as_an_array(tools):
    assert stored_event(tools, causal_links=("a", "b"))["causal_links"] == ["a", "b"]


def test_dict_keys_are_their_str_and_a_later_key_wins(tools):
    event = stored_event(tools, data={1: "a", "1": "b", 2.5: "c", None: "d"})
    assert event["data"] == {"1": "b", "2.5": "c", "None": "d"}


@pytest.mark.parametrize(
    "value",
    [{"a"}, frozenset(), b"bytes", bytearray(b"x"), object(), 1j, [1, {2}], {"k": ({3},)}],
    ids=["set", "frozenset", "bytes", "bytearray", "object", "complex", "set-in-list", "set-in-tuple"],
)
def test_unsupported_types_are_type_errors_and_nothing_runs(tools, core, value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tools.handle_tool_call("add_event", {"id": "e", "valid_from": 0, "valid_to": 0, "data": value})
    assert core.get_all_events() == []


@pytest.mark.parametrize(
    "args",
    [{"id": "\ud800"}, {"\ud800": "x"}, {"id": ["ok", {"deep": "\udcff"}]}, {1: {"\udfff": 1}}],
    ids=["value", "key", "nested-value", "nested-key"],
)
def test_text_without_a_utf8_form_is_a_value_error_and_nothing_runs(tools, core, args):
    with pytest.raises(ValueError, match="^args is not valid UTF-8$"):
        tools.handle_tool_call("add_event", {"valid_from": 0, "valid_to": 0, **args})
    assert core.get_all_events() == []


@pytest.mark.parametrize("name", [b"\xffnow", "now\udcff"], ids=["bytes", "surrogate"])
def test_a_tool_name_that_is_not_utf8_is_a_value_error(tools, name):
    with pytest.raises(ValueError, match="^tool_name is not valid UTF-8$"):
        tools.handle_tool_call(name, None)
    assert ok(tools.handle_tool_call(b"now", None))


def test_errors_of_str_on_a_key_propagate(tools):
    class Key:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        tools.handle_tool_call("now", {Key(): 1})


# ---- nesting ------------------------------------------------------------------------------


@pytest.mark.parametrize("build", [nested_list, nested_dict], ids=["lists", "dicts"])
def test_a_thousand_levels_convert(tools, build):
    # The arguments arrive whole; "now" then refuses them as arguments it does not take.
    assert tools.handle_tool_call("now", build(1000))["error"] in (
        "now: arguments must be an object",
        "now: unknown argument 'k' (accepted: none)",
    )


@pytest.mark.parametrize("build", [nested_list, nested_dict], ids=["lists", "dicts"])
@pytest.mark.parametrize("levels", [1001, 100_000])
def test_deeper_nesting_raises_value_error(tools, core, build, levels):
    with pytest.raises(ValueError) as raised:
        tools.handle_tool_call("add_event", {"id": "e", "valid_from": 0, "valid_to": 0, "x": build(levels - 1)})
    assert str(raised.value) == depth_error("add_event")
    assert core.get_all_events() == []


def test_scalars_do_not_count_as_levels(tools):
    refused = {"ok": False, "error": "now: arguments must be an object"}
    assert tools.handle_tool_call("now", nested_list(1000, leaf="x")) == refused
    assert tools.handle_tool_call("now", nested_list(999, leaf={})) == refused
    with pytest.raises(ValueError) as raised:
        tools.handle_tool_call("now", nested_list(1000, leaf={}))
    assert str(raised.value) == depth_error("now")


def test_self_referencing_containers_hit_the_limit(tools):
    loop = []
    loop.append(loop)
    cycle = {}
    cycle["self"] = [cycle]
    for args in (loop, cycle):
        with pytest.raises(ValueError) as raised:
            tools.handle_tool_call("now", args)
        assert str(raised.value) == depth_error("now")


def test_a_key_that_changes_the_dict_reads_the_items_as_they_were(tools):
    data = {}

    class Key:
        def __str__(self):
            data.clear()
            data.update({f"new{i}": "x" for i in range(1000)})
            return "k"

    data[Key()] = "v"
    data["other"] = "w"
    event = stored_event(tools, data=data)
    assert event["data"] == {"k": "v", "other": "w"}


# ---- JSON to Python -----------------------------------------------------------------------


def test_results_come_back_as_plain_python_values(tools):
    event = stored_event(tools, confidence=1, data={"k": "v"}, causal_links=["a"])
    assert type(event) is dict
    assert type(event["confidence"]) is float and event["confidence"] == 1.0
    assert type(event["valid_from_ns"]) is int
    assert type(event["causal_links"]) is list
    assert ok(tools.handle_tool_call("get_event", {"id": "unknown"})) is None
    assert ok(tools.handle_tool_call("is_refuted", {"branch": "b"})) is False


def test_negative_integers_come_back(tools):
    assert stored_event(tools, valid_from=-5000)["valid_from_ns"] == -5000


def test_object_members_come_back_in_byte_order_of_keys(tools):
    event = stored_event(tools, data={"b": "1", "\u00e9": "2", "a": "3", "B": "4"})
    assert list(event) == sorted(event)
    assert list(event["data"]) == ["B", "a", "b", "\u00e9"]


def test_catalogue_is_a_list_of_dicts_with_sorted_keys(tools):
    catalogue = tools.get_tool_schemas()
    assert type(catalogue) is list
    assert all(list(tool) == ["description", "input_schema", "name"] for tool in catalogue)
    flag = catalogue[[t["name"] for t in catalogue].index("explain")]["input_schema"]["properties"][
        "require_completed_before"
    ]
    assert flag["default"] is True


def test_text_round_trips_through_utf8(tools):
    event = stored_event(tools, id="\u00e9v\u00e9nement \U0001f600", data={"\u00fc": "\u00df"})
    assert event["id"] == "\u00e9v\u00e9nement \U0001f600"
    assert event["data"] == {"\u00fc": "\u00df"}


@pytest.mark.parametrize("where", ["id", "data-key", "data-value"])
def test_stored_text_that_is_not_utf8_raises_unicode_decode_error(tmp_path, where):
    source = orvelin.TemporalCore()
    source.add_event(make_event("IDENT", data={"KEY": "VALUE"}))
    placeholder = {"id": b"IDENT", "data-key": b"KEY", "data-value": b"VALUE"}[where]
    core = load_with_raw_text(source, tmp_path, {placeholder: b"\xff" * len(placeholder)})
    tools = orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))
    with pytest.raises(UnicodeDecodeError):
        tools.handle_tool_call("get_all_events", None)


def test_signature_names_json(tools):
    assert "args: json) -> json" in orvelin.LLMToolAdapter.handle_tool_call.__doc__
    assert "-> json" in orvelin.LLMToolAdapter.get_tool_schemas.__doc__
