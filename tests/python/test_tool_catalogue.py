"""The tool catalogues as ``orvelin.tool_catalogue`` publishes them, every consumer of a tool's
traits checked against them, the choice of catalogue at each layer, and the rule that tool
names are listed in the tool table alone."""

from __future__ import annotations

import ast
import re
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import orvelin
import pytest
from orvelin_agent import CHANGING_TOOLS, anthropic_tools, is_read_only, mcp_tools, open_memory, openai_tools
from orvelin_agent.mcp.memory import SAVED_AFTER, SnapshotMemory, open_served_memory
from orvelin_agent.mcp.options import Options
from orvelin_agent.memory.memory import WRITING_TOOLS

ROOT = Path(__file__).resolve().parents[2]
CATALOGUES = ["specified", "extended"]
KEYS = ["changes_store", "commits", "description", "destructive", "idempotent", "input_schema", "name", "title"]


def adapter(catalogue: str | None = None) -> orvelin.LLMToolAdapter:
    core = orvelin.TemporalCore()
    engine = orvelin.TemporalEngine(core)
    if catalogue is None:
        return orvelin.LLMToolAdapter(core, engine)
    return orvelin.LLMToolAdapter(core, engine, catalogue)


def by_name(catalogue: str) -> dict[str, dict[str, Any]]:
    return {tool["name"]: tool for tool in orvelin.tool_catalogue(catalogue)}


# ---- the catalogues --------------------------------------------------------------------------


def test_the_specified_catalogue_is_the_default_and_holds_the_22_tools():
    specified = orvelin.tool_catalogue()
    assert specified == orvelin.tool_catalogue("specified")
    assert len(specified) == 22
    assert [list(tool) for tool in specified] == [KEYS] * 22


@pytest.mark.parametrize("catalogue", CATALOGUES)
def test_an_adapter_publishes_and_lists_its_catalogue(catalogue):
    tools = adapter(catalogue)
    assert tools.catalogue == catalogue
    published = [
        {"name": t["name"], "description": t["description"], "input_schema": t["input_schema"]}
        for t in orvelin.tool_catalogue(catalogue)
    ]
    assert tools.get_tool_schemas() == published
    assert tools.handle_tool_call("list_tools", {}) == {"ok": True, "result": published}


def test_a_default_adapter_runs_the_specified_catalogue():
    assert adapter().catalogue == "specified"
    assert adapter().get_tool_schemas() == adapter("specified").get_tool_schemas()


def open_ended(schema: dict[str, Any]) -> dict[str, Any]:
    """An event object's schema with valid_to optional, as the extended catalogue has it."""
    return {**schema, "required": [name for name in schema["required"] if name != "valid_to"]}


def test_the_extended_catalogue_holds_every_specified_tool_unchanged():
    specified, extended = by_name("specified"), by_name("extended")
    assert set(specified) <= set(extended)
    for name, tool in specified.items():
        # An argument may be added to the extended catalogue, and an event's valid_to may be
        # left out there (an open end); nothing else may change.
        extended_schema = extended[name]["input_schema"]
        for argument, schema in tool["input_schema"]["properties"].items():
            expected = open_ended(schema) if (name, argument) == ("explain_with", "mutation") else schema
            assert extended_schema["properties"][argument] == expected, (name, argument)
        # Only these required arguments relax: an event's valid_to, and the one mutation that
        # a list of mutations can stand in for.
        relaxed = {"add_event": {"valid_to"}, "add_projection": {"valid_to"}, "explain_with": {"mutation"}}
        expected_required = [r for r in tool["input_schema"]["required"] if r not in relaxed.get(name, set())]
        assert extended_schema["required"] == expected_required, name
        # A description may gain a sentence about what was added; the specified text stays whole.
        specified_text, extended_text = tool["description"], extended[name]["description"]
        assert extended_text == specified_text or extended_text.startswith(specified_text + " "), name
        assert {k: v for k, v in extended[name].items() if k not in ("input_schema", "description")} == {
            k: v for k, v in tool.items() if k not in ("input_schema", "description")
        }


@pytest.mark.parametrize("catalogue", CATALOGUES)
def test_every_tool_of_a_catalogue_runs_under_its_adapter(catalogue):
    tools = adapter(catalogue)
    for name in by_name(catalogue):
        reply = tools.handle_tool_call(name, {"zz": 1})
        assert reply["error"].startswith(f"{name}: unknown "), reply  # found, then its arguments refused


@pytest.mark.parametrize(
    "make",
    [
        lambda name: orvelin.tool_catalogue(name),
        lambda name: adapter(name),
        lambda name: anthropic_tools(name),
        lambda name: openai_tools(name),
        lambda name: mcp_tools(name),
    ],
    ids=["tool_catalogue", "adapter", "anthropic", "openai", "mcp"],
)
@pytest.mark.parametrize("name", ["full", "Specified", "", "extended "])
def test_an_unknown_catalogue_is_refused_naming_the_two(make, name):
    with pytest.raises(ValueError, match=re.escape(f"catalogue must be 'specified' or 'extended', not {name!r}")):
        make(name)


# ---- every consumer of a trait, against the catalogue ----------------------------------------


def names_where(trait: str, catalogue: str = "extended") -> frozenset[str]:
    return frozenset(tool["name"] for tool in orvelin.tool_catalogue(catalogue) if tool[trait])


def test_the_traits_say_what_the_tools_do():
    tools = by_name("extended")
    for tool in tools.values():
        assert tool["commits"] <= tool["changes_store"], tool["name"]
        assert tool["destructive"] <= tool["changes_store"], tool["name"]
        if not tool["changes_store"]:
            assert tool["idempotent"], tool["name"]
    # "now" moves the clock, which no durable memory keeps; explain_with works on a copy.
    assert (tools["now"]["changes_store"], tools["now"]["commits"]) == (True, False)
    assert not tools["explain_with"]["changes_store"]
    assert names_where("destructive") == {"prune_branch"}


def test_the_python_sets_are_the_catalogues_traits():
    assert names_where("changes_store") == CHANGING_TOOLS
    assert names_where("commits") == WRITING_TOOLS == SAVED_AFTER
    for name in by_name("extended"):
        assert is_read_only(name) == (name not in names_where("changes_store"))


@pytest.mark.parametrize("catalogue", CATALOGUES)
def test_the_mcp_titles_and_annotations_are_the_catalogues_traits(catalogue):
    from orvelin_agent.mcp.catalogue import TITLES, list_tools

    listed = list_tools(catalogue)
    assert [tool.name for tool in listed] == list(by_name(catalogue))
    for tool in listed:
        facts = by_name(catalogue)[tool.name]
        assert tool.title == facts["title"] == TITLES[tool.name]
        assert (tool.description, tool.input_schema) == (facts["description"], facts["input_schema"])
        hints = tool.annotations
        assert hints is not None
        assert hints.title == facts["title"]
        assert hints.read_only_hint is (not facts["changes_store"])
        assert hints.destructive_hint is facts["destructive"]
        assert hints.idempotent_hint is facts["idempotent"]
        assert hints.open_world_hint is False


@pytest.mark.parametrize("catalogue", CATALOGUES)
def test_the_dialect_exports_carry_the_catalogue(catalogue):
    expected = [(t["name"], t["description"], t["input_schema"]) for t in orvelin.tool_catalogue(catalogue)]
    assert [(t["name"], t["description"], t["input_schema"]) for t in anthropic_tools(catalogue)] == expected
    assert [tuple(t["function"].values()) for t in openai_tools(catalogue)] == expected
    assert [(t["name"], t["description"], t["inputSchema"]) for t in mcp_tools(catalogue)] == expected


def test_the_dialect_exports_default_to_the_default_adapters_catalogue():
    published = adapter().get_tool_schemas()
    assert anthropic_tools() == published
    assert [t["function"]["name"] for t in openai_tools()] == [t["name"] for t in published]
    assert [t["name"] for t in mcp_tools()] == [t["name"] for t in published]


# ---- the product layer chooses the extended catalogue ----------------------------------------


def test_a_durable_memory_runs_the_extended_catalogue_unless_asked(tmp_path):
    with open_memory(f"sqlite:///{tmp_path}/a.db") as memory:
        assert memory.catalogue == memory.tools.catalogue == "extended"
        assert memory.tools.get_tool_schemas() == adapter("extended").get_tool_schemas()
        assert memory.call("list_tools")["result"] == adapter("extended").get_tool_schemas()
    with open_memory(f"sqlite:///{tmp_path}/a.db", catalogue="specified") as memory:
        assert memory.catalogue == "specified"
        assert memory.call("list_tools")["result"] == adapter("specified").get_tool_schemas()


def test_a_durable_memory_refuses_an_unknown_catalogue_before_opening(tmp_path):
    with pytest.raises(ValueError, match="catalogue must be 'specified' or 'extended', not 'all'"):
        open_memory(f"sqlite:///{tmp_path}/b.db", catalogue="all")
    assert not (tmp_path / "b.db").exists()


@pytest.mark.parametrize("catalogue", CATALOGUES)
@pytest.mark.parametrize("kind", ["store", "snapshot"])
def test_the_served_memory_runs_the_catalogue_of_the_options(tmp_path, catalogue, kind):
    where = {"store": f"sqlite:///{tmp_path}/m.db"} if kind == "store" else {"snapshot": str(tmp_path / "m.orv")}
    memory = open_served_memory(Options(**where, catalogue=catalogue))
    try:
        assert memory.catalogue == catalogue
        assert memory.call_text("list_tools", {}).startswith('{"ok":true')
    finally:
        memory.close()


def test_a_snapshot_memory_defaults_to_the_extended_catalogue(tmp_path):
    with SnapshotMemory(tmp_path / "m.orv") as memory:
        assert memory.catalogue == "extended"


# ---- tool names are listed in the table alone ------------------------------------------------

TOOL_NAMES = frozenset(by_name("extended"))
TABLE = ROOT / "src" / "tools" / "tool_table.cpp"
_WORD = re.compile(r"[A-Za-z0-9_]+")


def _is_name_list(text: str) -> bool:
    """True for a text that is only tool names (two or more) and separators."""
    words = _WORD.findall(text)
    return len(words) >= 2 and all(word in TOOL_NAMES for word in words)


def python_name_lists(source: str) -> Iterator[int]:
    """The lines of collection literals holding two or more tool names, and of texts that are
    lists of tool names."""
    for node in ast.walk(ast.parse(source)):
        elements: list[ast.expr | None] = []
        if isinstance(node, ast.Set | ast.List | ast.Tuple):
            elements = list(node.elts)
        elif isinstance(node, ast.Dict):
            elements = [*node.keys, *node.values]
        names = [e.value for e in elements if isinstance(e, ast.Constant) and e.value in TOOL_NAMES]
        if len(names) >= 2:
            yield node.lineno
        elif isinstance(node, ast.Constant) and isinstance(node.value, str) and _is_name_list(node.value):
            yield node.lineno


_CPP_STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
_BRACE_LIST = re.compile(r"\{[^{}]*\}")


def cpp_name_lists(source: str) -> Iterator[int]:
    """The lines of C++ brace-lists or lines holding two or more string literals that are tool names."""
    source = re.sub(r"//[^\n]*", "", source)

    def names(text: str) -> int:
        return sum(1 for literal in _CPP_STRING.findall(text) if literal in TOOL_NAMES or _is_name_list(literal))

    for match in _BRACE_LIST.finditer(source):
        if names(match.group()) >= 2:
            yield source.count("\n", 0, match.start()) + 1
    for number, line in enumerate(source.splitlines(), start=1):
        if names(line) >= 2:
            yield number


def test_the_scanners_find_lists_of_tool_names():
    python = 'A = frozenset({"add_event", "prune_branch"})\nB = {"now": 1, "x": 2, "explain": 3}\nC = "now add_event"\n'
    assert sorted(set(python_name_lists(python))) == [1, 2, 3]
    assert list(python_name_lists('D = ("now", "later")\nE = "explain the event, then add_event"\n')) == []
    cpp = 'constexpr std::array names{\n    "now",\n    "list_tools",\n};\nf("get_event", "why_not");\n'
    assert sorted(set(cpp_name_lists(cpp))) == [1, 5]
    assert list(cpp_name_lists('f("now"); // "add_event", "now"\ng({"id", "now"});\n')) == []


def _sources(folder: Path, suffixes: tuple[str, ...]) -> list[Path]:
    return sorted(p for p in folder.rglob("*") if p.suffix in suffixes and p.is_file())


def test_no_list_of_tool_names_outside_the_table():
    found = [
        f"{path.relative_to(ROOT)}:{line}"
        for path in _sources(ROOT / "python" / "orvelin_agent", (".py",))
        for line in python_name_lists(path.read_text(encoding="utf-8"))
    ]
    found += [
        f"{path.relative_to(ROOT)}:{line}"
        for folder in (ROOT / "src", ROOT / "include")
        for path in _sources(folder, (".cpp", ".hpp"))
        if path != TABLE
        for line in cpp_name_lists(path.read_text(encoding="utf-8"))
    ]
    assert found == []
