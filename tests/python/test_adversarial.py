"""Hostile input from Python and from tool calls: huge strings, a million links, deep and
self-referencing nesting, NUL bytes in ids and names, text that is not UTF-8. Each gives a
clear error or the correct answer and leaves the store usable; none crashes the process.

Run as a script, this file measures time and peak memory of the large inputs at growing
sizes, to show that both grow in proportion to the input:

    python tests/python/test_adversarial.py
"""

from __future__ import annotations

import gc
import subprocess
import sys

import orvelin
import pytest
from conftest import make_event, ok
from raw_text import load_with_raw_text

MIB = 1 << 20


def event_args(id, **fields):
    return {"id": id, "valid_from": 0, "valid_to": 1000, "recorded_at": 0, **fields}


# ---- huge strings ------------------------------------------------------------------------


def test_huge_strings_round_trip_directly_through_tools_and_snapshots(core, tools, tmp_path):
    big = "x" * (16 * MIB)
    e = make_event(big, type=big, data={big: big}, links=[big], branch="b" * MIB)
    core.add_event(e)
    got = core.get(big)
    assert got.id == big and got.type == big and got.data == {big: big} and got.causal_links == [big]
    assert core.get_causes(big) == [big]

    ok(tools.handle_tool_call("add_event", event_args("y" * (8 * MIB), causal_links=[big])))
    assert ok(tools.handle_tool_call("get_causes", {"id": "y" * (8 * MIB)})) == [big]

    path = str(tmp_path / "big.snap")
    orvelin.TemporalPersistence(core).save(path)
    loaded = orvelin.TemporalCore()
    orvelin.TemporalPersistence(loaded).load(path)
    assert [x.id for x in loaded.get_all_events()] == [big, "y" * (8 * MIB)]


def test_huge_timestamp_text_and_relation_name_give_the_exact_error(tools):
    for text in ("2024-01-01T00:00:00" + "9" * (4 * MIB), "2024-01-01T00:00:00." + "5" * MIB):
        assert tools.handle_tool_call("query_range", {"start": text, "end": 0}) == {
            "ok": False,
            "error": "query_range: bad ISO timestamp: " + text,
        }
    name = "m" * (4 * MIB)
    reply = tools.handle_tool_call("find_related", {"relation": name, "id": "e"})
    assert reply["error"].startswith("find_related: unknown Allen relation: " + name + " (expected one of: ")


def test_a_string_over_the_snapshot_limit_is_refused_before_any_file_is_touched(core, tmp_path):
    core.add_event(make_event("x" * (256 * MIB + 1)))
    target = tmp_path / "s.snap"
    with pytest.raises(RuntimeError, match="^persistence: string too long to serialize$"):
        orvelin.TemporalPersistence(core).save(str(target))
    assert list(tmp_path.iterdir()) == []


# ---- a million links ---------------------------------------------------------------------

MILLION = 1_000_000


def test_a_million_links_directly(core):
    links = [f"cause{i % 1000}" for i in range(MILLION)]
    core.add_event(make_event("effect", 10, 20, links=links))
    for i in range(1000):
        core.add_event(make_event(f"cause{i}", 0, 5))
    assert len(core.get("effect").causal_links) == MILLION
    causes = core.get_causes("effect")
    assert causes == [f"cause{i}" for i in range(1000)]  # duplicates merged, first-seen order
    assert sorted(core.get_effects("cause7")) == ["effect"]
    assert len(orvelin.TemporalEngine(core).explain("effect").causes) == 1000
    assert not core.has_cycle()


def test_a_million_links_through_the_tools(core, tools):
    links = ["self"] * MILLION
    ok(tools.handle_tool_call("add_event", event_args("self", causal_links=links)))
    assert ok(tools.handle_tool_call("get_causes", {"id": "self"})) == ["self"]
    assert ok(tools.handle_tool_call("get_ancestors", {"id": "self"})) == []
    assert core.has_cycle()
    event = ok(tools.handle_tool_call("get_event", {"id": "self"}))
    assert len(event["causal_links"]) == MILLION
    # A bad element deep in the list is reported, and nothing is stored.
    bad = ["a"] * MILLION + [7]
    assert tools.handle_tool_call("add_event", event_args("bad", causal_links=bad)) == {
        "ok": False,
        "error": "add_event: argument 'causal_links' must be an array of strings",
    }
    assert core.get("bad") is None


def test_a_million_distinct_dangling_links_are_dropped_from_the_graph(core):
    core.add_event(make_event("e", links=[str(i) for i in range(MILLION)]))
    assert core.get_causes("e") == []
    assert core.get_ancestors("e") == []
    assert core.why_not("e") == []


# ---- deep and self-referencing nesting -------------------------------------------------------


def nested(levels, leaf):
    value = leaf
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize("levels", [1001, 100_000], ids=["just-past", "very-deep"])
def test_deep_tool_arguments_raise_value_error_and_nothing_runs(core, tools, levels):
    args = event_args("deep", data=nested(levels, "x"))
    with pytest.raises(
        ValueError, match=r"^add_event: arguments nested deeper than 1000 levels \(at most 1000 are accepted\)$"
    ):
        tools.handle_tool_call("add_event", args)
    assert core.get_all_events() == []


def test_self_referencing_arguments_raise_value_error(core, tools):
    loop: list = []
    loop.append(loop)
    cycle: dict = {}
    cycle["me"] = cycle
    for args in (loop, cycle, {"id": "x", "causal_links": loop}):
        with pytest.raises(ValueError, match="nested deeper than 1000 levels"):
            tools.handle_tool_call("add_event", args)
    assert core.get_all_events() == []


def test_arguments_that_change_while_converted_do_not_crash(core, tools):
    outer: list = []
    changing: dict = {}

    class EmptiesEverything:
        def __str__(self):
            outer.clear()
            changing.clear()
            gc.collect()
            return "id"

    changing[EmptiesEverything()] = "e"
    outer.extend([{"a": 1}, changing, [1, 2, 3], "tail"])
    assert tools.handle_tool_call("get_refuted_branches", outer) == {
        "ok": False,
        "error": "get_refuted_branches: arguments must be an object",
    }
    changing[EmptiesEverything()] = "e"
    assert ok(tools.handle_tool_call("get_event", changing)) is None

    class NotText:
        def __str__(self):
            return 5

    with pytest.raises(TypeError):
        tools.handle_tool_call("get_event", {NotText(): "e"})
    assert core.get_all_events() == []


def test_nesting_at_the_limit_converts_and_the_tool_refuses_it(core, tools):
    # The event object itself is level 1, so "data" may hold 999 more levels.
    assert tools.handle_tool_call("add_event", event_args("deepish", data=nested(998, "x"))) == {
        "ok": False,
        "error": "add_event: argument 'data' must be an object of strings",
    }
    assert core.get_all_events() == []


# ---- NUL bytes ---------------------------------------------------------------------------------


def test_ids_and_branches_with_nul_bytes_stay_distinct(core, tools, tmp_path):
    core.add_event(make_event("a\0b", links=["a"]))
    core.add_event(make_event("a"))
    core.add_projection(make_event("p\0", branch="plan\0x"))
    core.refute_branch("plan\0x")
    assert core.get("a\0b").id == "a\0b"
    assert core.get("a\0c") is None
    assert core.get_causes("a\0b") == ["a"]
    assert core.get_effects("a") == ["a\0b"]
    assert core.is_refuted("plan\0x") and not core.is_refuted("plan")
    assert ok(tools.handle_tool_call("get_event", {"id": "a\0b"}))["id"] == "a\0b"
    assert ok(tools.handle_tool_call("is_refuted", {"branch": "plan\0x"})) is True
    assert [w.branch for w in core.why_not("p\0")] == ["plan\0x"]

    path = str(tmp_path / "nul.snap")
    orvelin.TemporalPersistence(core).save(path)
    loaded = orvelin.TemporalCore()
    orvelin.TemporalPersistence(loaded).load(path)
    assert [e.id for e in loaded.get_all_events()] == ["a\0b", "a", "p\0"]
    assert loaded.get_refuted_branches() == ["plan\0x"]


def test_nul_bytes_in_a_snapshot_path_are_refused_before_any_file_is_touched(core, tmp_path):
    real = tmp_path / "s"
    path = str(real) + "\0.snap"
    # An exception's text travels as a C string, so the message ends at the NUL byte.
    with pytest.raises(RuntimeError) as raised:
        orvelin.TemporalPersistence(core).save(path)
    assert str(raised.value) == "TemporalPersistence::save: cannot open " + str(real)
    with pytest.raises(RuntimeError) as raised:
        orvelin.TemporalPersistence(core).load(path)
    assert str(raised.value) == "TemporalPersistence::load: cannot open " + str(real)
    assert list(tmp_path.iterdir()) == []


def test_nul_bytes_in_timestamps_and_tool_names_are_errors(tools):
    reply = tools.handle_tool_call("query_range", {"start": "2024-01-01T00:00:00\0Z", "end": 0})
    assert reply == {"ok": False, "error": "query_range: bad ISO timestamp: 2024-01-01T00:00:00\0Z"}
    assert tools.handle_tool_call("now\0", None)["error"].startswith("unknown tool: now\0 (available: ")


# ---- text that is not UTF-8 ------------------------------------------------------------------


@pytest.mark.parametrize(
    "field,value",
    [
        ("id", b"bad\xff"),
        ("branch_id", b"br\xc3"),
        ("type", bytearray(b"\xc0")),
        ("causal_links", [b"\xfe"]),
        ("data", {b"\xff": "v"}),
        ("data", {"k": b"\xed\xa0\x80"}),
        ("id", "lone\udcff"),
    ],
    ids=["id", "branch", "type-bytearray", "link", "data-key", "data-surrogate-value", "str-surrogate"],
)
def test_text_that_is_not_utf8_is_refused_where_it_enters(core, tools, field, value):
    e = make_event("fine")
    with pytest.raises(ValueError, match=f"^{field} is not valid UTF-8$"):
        setattr(e, field, value)
    with pytest.raises(ValueError, match=f"^{field} is not valid UTF-8$"):
        orvelin.TemporalEvent(**{field: value})
    core.add_event(e)
    # Nothing bad was stored, so every reader still works.
    assert [x.id for x in core.get_all_events()] == ["fine"]
    assert [x["id"] for x in ok(tools.handle_tool_call("get_all_events", None))] == ["fine"]


def test_invalid_utf8_from_a_snapshot_loads_and_is_reported_on_reading(tmp_path):
    source = orvelin.TemporalCore()
    source.add_event(make_event("XID", type="TYPEX"))
    core = load_with_raw_text(source, tmp_path, {b"XID": b"\x80id", b"TYPEX": b"\xc0YPEX"})
    (loaded,) = core.get_all_events()
    with pytest.raises(UnicodeDecodeError):
        loaded.id
    with pytest.raises(UnicodeDecodeError):
        loaded.type
    # Such an id cannot be asked for from Python, and the store stays usable.
    with pytest.raises(ValueError, match="^id is not valid UTF-8$"):
        core.get_ancestors(b"\x80id")
    core.add_event(make_event("fine"))
    assert core.get("fine").id == "fine"


def test_unencodable_text_in_arguments_is_a_clear_error(core, tools):
    with pytest.raises(ValueError, match="^args is not valid UTF-8$"):
        tools.handle_tool_call("get_event", {"id": "\udcff"})
    with pytest.raises(ValueError, match="^args is not valid UTF-8$"):
        tools.handle_tool_call("get_event", {"\udcff": "x"})
    with pytest.raises(ValueError, match="^id is not valid UTF-8$"):
        core.get("\udcff")
    assert core.get_all_events() == []


# ---- measurement ---------------------------------------------------------------------------------

_MEASURE = r"""
import resource, sys, time
import orvelin
kind, size = sys.argv[1], int(sys.argv[2])
core = orvelin.TemporalCore()
tools = orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
if kind == "links":
    reply = tools.handle_tool_call("add_event", {"id": "e", "valid_from": 0, "valid_to": 1,
                                                 "causal_links": [str(i) for i in range(size)]})
    core.get_causes("e")
elif kind == "string":
    reply = tools.handle_tool_call("add_event", {"id": "x" * size, "valid_from": 0, "valid_to": 1})
    core.get("x" * size)
elif kind == "timestamp":
    reply = tools.handle_tool_call("query_range", {"start": "2024-01-01T00:00:00." + "1" * size, "end": 0})
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
print(f"{seconds:.4f} {peak}")
"""


def measure() -> None:
    """Prints time and peak memory growth for growing inputs of each kind."""
    for kind, sizes in (
        ("links", [250_000, 500_000, 1_000_000, 2_000_000]),
        ("string", [16 * MIB, 32 * MIB, 64 * MIB, 128 * MIB]),
        ("timestamp", [16 * MIB, 32 * MIB, 64 * MIB, 128 * MIB]),
    ):
        for size in sizes:
            out = subprocess.run(
                [sys.executable, "-c", _MEASURE, kind, str(size)], check=True, capture_output=True, text=True
            ).stdout.split()
            seconds, kib = float(out[0]), int(out[1])
            print(
                f"{kind:9} size {size:>11,}  time {seconds:8.3f} s  peak +{kib / 1024:8.1f} MiB  "
                f"({kib * 1024 / size:6.1f} bytes per unit)"
            )


if __name__ == "__main__":
    measure()
