"""How the classes are bound: result views, lifetimes, ownership of values, argument
handling, docstrings and generated signatures."""

from __future__ import annotations

import gc
import os
import pathlib
import pydoc
import re
import weakref

import orvelin
import pytest
from conftest import make_event, ts
from raw_text import load_with_raw_text

CORE_METHODS = [
    "add_event",
    "add_projection",
    "query_range",
    "get",
    "build_causal_graph",
    "has_cycle",
    "get_ancestors",
    "get_descendants",
    "get_causes",
    "get_effects",
    "get_allen_relation",
    "holds",
    "find_related",
    "get_projections",
    "promote_branch",
    "refute_branch",
    "prune_branch",
    "is_refuted",
    "now",
    "get_all_events",
    "get_refuted_branches",
    "branches",
    "clone",
    "why_not",
    "summary",
    "start_journal",
    "stop_journal",
    "journaling",
    "has_journal_changes",
    "take_journal",
    "apply_journal",
    "swap",
    "erase",
    "erase_where",
    "generation",
    "search",
    "set_text_stemming",
    "text_stemming",
    "events_table",
]


def collected(ref: weakref.ref) -> bool:
    gc.collect()
    return ref() is None


@pytest.fixture
def chain(core):
    """cause -> effect on main, both completed before the target begins."""
    core.add_event(make_event("cause", 0, 1, 1))
    core.add_event(make_event("effect", 2, 3, 2, links=["cause"]))
    return core


@pytest.fixture
def refuted(core):
    """A prediction of "e7" on the refuted branch "plan-b", with two causes."""
    core.add_event(make_event("c1", 0, 1, 1))
    core.add_event(make_event("c2", 1, 2, 2, links=["c1"]))
    core.add_projection(make_event("e7", 5, 6, 3, links=["c2"], branch="plan-b"))
    core.refute_branch("plan-b")
    return core


# ---- class surface --------------------------------------------------------------------


def test_core_methods_in_registration_order():
    names = [n for n in vars(orvelin.TemporalCore) if not n.startswith("_")]
    assert names == CORE_METHODS


@pytest.mark.parametrize(
    "cls",
    [
        orvelin.Explanation,
        orvelin.CounterfactualExplanation,
        orvelin.SearchHit,
        orvelin.SearchPage,
        orvelin.EventsTable,
    ],
)
def test_result_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()


CLASSES = [getattr(orvelin, name) for name in vars(orvelin) if isinstance(getattr(orvelin, name), type)]


def _prose(doc: str | None) -> list[list[str]]:
    """For each overload, the lines of its docstring after pybind11's generated signature."""
    chunks = re.split(r"^\d+\. ", doc or "", flags=re.MULTILINE)
    if len(chunks) > 1:
        chunks = chunks[1:]  # "Overloaded function." comes first
    result = []
    for chunk in chunks:
        lines = [line for line in chunk.splitlines() if line.strip()]
        result.append(lines[1:] if lines and "(" in lines[0] and "->" in lines[0] else lines)
    return result


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_class_method_and_property_has_one_line_of_prose(cls):
    # The first line of the class doc is its own; an enumeration appends its members.
    assert cls.__doc__ and cls.__doc__.splitlines()[0].strip(), cls
    if cls is orvelin.AllenRelation:
        return  # pybind11's enumeration makes its members itself, without a place for prose
    for name, member in vars(cls).items():
        if name.startswith("_") and name not in ("__init__", "__len__", "__repr__", "__eq__", "__copy__"):
            continue
        if isinstance(member, property) or callable(member):
            assert all(len(lines) == 1 for lines in _prose(member.__doc__)), f"{cls.__name__}.{name}"


@pytest.mark.parametrize(
    "method,text",
    [
        (
            orvelin.TemporalCore.clone,
            "Deep-copy the core into an independent TemporalCore. Use for hypothetical reasoning: "
            "clone, mutate the copy, query, drop.",
        ),
        (
            orvelin.TemporalCore.why_not,
            "Counterfactual: return one CounterfactualExplanation per refuted projection branch that "
            "contained a prediction of `id`. Empty if the event actually happened on main.",
        ),
        (
            orvelin.TemporalEngine.explain_with,
            "Hypothetical explain: add the mutation as a hypothetical version, run explain() on the target, "
            "and take the version back. The store is unchanged afterwards. A list of mutations is added in order "
            "(a later one may name an earlier one in causal_links) and taken back in reverse; an empty list raises "
            "ValueError.",
        ),
    ],
    ids=["clone", "why_not", "explain_with"],
)
def test_docstrings(method, text):
    assert method.__doc__.rstrip().endswith("\n" + text)


def test_help_shows_the_prose():
    text = pydoc.render_doc(orvelin.TemporalCore, renderer=pydoc.plaintext)
    assert "The bitemporal event store" in text
    assert "The latest visible version of an event, or None." in text


@pytest.mark.parametrize(
    "method,fragment",
    [
        (orvelin.TemporalCore.get, "id: str, as_of: datetime.datetime | None = None, branch: str | None = None"),
        (orvelin.TemporalCore.now, "-> datetime.datetime"),
        (orvelin.TemporalCore.query_range, "window: orvelin.TimeWindow, as_of: datetime.datetime | None = None"),
        (orvelin.TemporalCore.find_related, "id: str, relation: orvelin.AllenRelation, as_of:"),
        (orvelin.TemporalCore.get_projections, "branch: str | None = None"),
        (orvelin.TemporalCore.promote_branch, "branch: str, *, at: datetime.datetime | None = None) -> None"),
        (
            orvelin.TemporalEngine.explain,
            "id: str, as_of: datetime.datetime | None = None, require_completed_before: bool = True, "
            "branch: str | None = None) -> orvelin.Explanation",
        ),
        (
            orvelin.TemporalEngine.explain_with,
            "target_id: str, mutation: orvelin.TemporalEvent | collections.abc.Sequence[orvelin.TemporalEvent], as_of:",
        ),
        (orvelin.TemporalEngine.what_happened_during, "window: orvelin.TimeWindow"),
        (orvelin.TimeWindow.__init__, "start: datetime.datetime, end: datetime.datetime"),
        (orvelin.LLMToolAdapter.handle_tool_call, "tool_name: str, args: json) -> json"),
        (orvelin.LLMToolAdapter.__init__, "core: orvelin.TemporalCore, engine: orvelin.TemporalEngine"),
        (orvelin.TemporalPersistence.save, "path: os.PathLike[str] | os.PathLike[bytes] | str | bytes) -> None"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) or "sig",
)
def test_generated_signatures(method, fragment):
    assert fragment in method.__doc__


def test_arguments_by_keyword(chain):
    engine = orvelin.TemporalEngine(core=chain)
    assert chain.get(id="effect", as_of=None, branch=None).id == "effect"
    assert chain.get_ancestors(id="effect", as_of=ts(10), branch="main") == ["cause"]
    assert [e.id for e in engine.explain(id="effect", require_completed_before=False).causes] == ["cause"]
    assert chain.holds(relation=orvelin.AllenRelation.Precedes, a=make_event("a", 0, 1), b=make_event("b", 2, 3))


# ---- argument conversion --------------------------------------------------------------


def test_relation_must_be_an_enumeration_member(chain):
    a, b = make_event("a", 0, 1), make_event("b", 1, 2)
    assert chain.holds(orvelin.AllenRelation(1), a, b)
    with pytest.raises(TypeError):
        chain.holds(1, a, b)
    with pytest.raises(TypeError):
        chain.find_related("cause", 1)


@pytest.mark.parametrize(
    "call",
    [
        lambda core: core.add_event(None),
        lambda core: core.add_projection(None),
        lambda core: core.query_range(None),
        lambda core: core.get_allen_relation(None, make_event("b")),
        lambda core: core.holds(orvelin.AllenRelation.Meets, make_event("a"), None),
        lambda core: orvelin.TemporalEngine(core).what_happened_during(None),
        lambda core: orvelin.TemporalEngine(core).explain_with("x", None),
        lambda core: orvelin.TemporalEngine(None),
        lambda core: orvelin.LLMToolAdapter(None, orvelin.TemporalEngine(core)),
        lambda core: orvelin.LLMToolAdapter(core, None),
        lambda core: orvelin.TemporalPersistence(None),
    ],
    ids=[
        "add_event",
        "add_projection",
        "query_range",
        "get_allen_relation",
        "holds",
        "what_happened_during",
        "explain_with",
        "TemporalEngine",
        "LLMToolAdapter-core",
        "LLMToolAdapter-engine",
        "TemporalPersistence",
    ],
)
def test_none_for_a_required_object_is_an_incompatible_argument(core, call):
    # pybind11 3 turns its reference-cast failure into "try the next overload", so the
    # caller gets the signature listing rather than an empty RuntimeError.
    with pytest.raises(TypeError, match="incompatible"):
        call(core)
    assert core.get_all_events() == []


@pytest.mark.parametrize(
    "call",
    [
        lambda core: core.get("x", None, 5),
        lambda core: core.promote_branch(None),
        lambda core: core.get_ancestors(),
        lambda core: core.get("x", None, None, None),
        lambda core: core.now(1),
    ],
    ids=["branch-int", "required-branch-None", "missing", "too-many", "now-arg"],
)
def test_wrong_argument_types_and_counts(core, call):
    with pytest.raises(TypeError):
        call(core)


def test_bytes_are_accepted_for_strings(chain):
    assert chain.get(b"effect").id == "effect"


# ---- values and ownership -------------------------------------------------------------


def test_events_passed_in_are_copied(core):
    event = make_event("e", data={"k": "v"})
    core.add_event(event)
    event.id = "changed"
    event.data = {}
    stored = core.get("e")
    assert stored.id == "e" and stored.data == {"k": "v"}
    assert core.get("changed") is None


def test_results_are_independent_of_the_store(chain):
    first = chain.get("effect")
    first.id = "changed"
    first.causal_links = []
    assert chain.get("effect").causal_links == ["cause"]
    listed = chain.get_all_events()
    listed[0].type = "changed"
    assert [e.type for e in chain.get_all_events()] == ["", ""]
    assert chain.get("effect") is not chain.get("effect")


def test_clone_is_a_new_independent_core(chain):
    copy = chain.clone()
    assert type(copy) is orvelin.TemporalCore
    copy.add_event(make_event("only-in-copy"))
    assert chain.get("only-in-copy") is None
    assert [e.id for e in chain.get_all_events()] == ["cause", "effect"]
    del chain
    gc.collect()
    assert copy.get("effect").id == "effect"


def test_core_cannot_be_copied_by_python():
    import copy

    with pytest.raises(TypeError):
        copy.copy(orvelin.TemporalCore())


# ---- Explanation ------------------------------------------------------------------------


def test_explain_defaults_and_positional_flag(chain):
    engine = orvelin.TemporalEngine(chain)
    assert engine.explain("effect").completed_before_target is True
    assert engine.explain("effect", None, False).completed_before_target is False


def test_explanation_fields_are_read_only(chain):
    explanation = orvelin.TemporalEngine(chain).explain("effect")
    with pytest.raises(AttributeError):
        explanation.causes = []
    with pytest.raises(AttributeError):
        explanation.completed_before_target = False


def test_causes_are_a_new_list_of_views(chain):
    explanation = orvelin.TemporalEngine(chain).explain("effect")
    first, second = explanation.causes, explanation.causes
    assert first is not second
    assert [e.id for e in first] == ["cause"]
    first[0].id = "renamed"
    assert explanation.causes[0].id == "renamed"
    assert second[0].id == "renamed"
    assert chain.get("cause") is not None and chain.get("renamed") is None


def test_a_view_keeps_its_explanation_alive(chain):
    explanation = orvelin.TemporalEngine(chain).explain("effect")
    ref = weakref.ref(explanation)
    view = explanation.causes[0]
    del explanation
    assert not collected(ref)
    view.type = "still-there"
    assert view.id == "cause" and view.type == "still-there"
    del view
    assert collected(ref)


def test_explain_with_returns_an_explanation_and_leaves_the_core(chain):
    mutation = make_event("new-effect", 5, 6, 3, links=["cause"])
    explanation = orvelin.TemporalEngine(chain).explain_with("new-effect", mutation)
    assert isinstance(explanation, orvelin.Explanation)
    assert [e.id for e in explanation.causes] == ["cause"]
    assert chain.get("new-effect") is None


# ---- CounterfactualExplanation --------------------------------------------------------


def test_counterfactual_fields_and_repr(refuted):
    [entry] = refuted.why_not("e7")
    assert entry.branch == "plan-b"
    assert entry.hypothetical_event.id == "e7"
    assert [e.id for e in entry.would_have_been_causes] == ["c2", "c1"]
    assert repr(entry) == "<CounterfactualExplanation branch='plan-b' event='e7' causes=2>"


def test_counterfactual_fields_are_read_only(refuted):
    [entry] = refuted.why_not("e7")
    for name, value in [("branch", "x"), ("hypothetical_event", make_event("x")), ("would_have_been_causes", [])]:
        with pytest.raises(AttributeError):
            setattr(entry, name, value)


def test_counterfactual_items_are_views_into_the_entry(refuted):
    [entry] = refuted.why_not("e7")
    entry.hypothetical_event.id = "changed"
    entry.would_have_been_causes[1].type = "changed"
    assert entry.hypothetical_event.id == "changed"
    assert entry.would_have_been_causes[1].type == "changed"
    assert repr(entry) == "<CounterfactualExplanation branch='plan-b' event='changed' causes=2>"
    assert refuted.why_not("e7")[0].hypothetical_event.id == "e7"


@pytest.mark.parametrize("read", [lambda e: e.hypothetical_event, lambda e: e.would_have_been_causes[0]])
def test_counterfactual_views_keep_the_entry_alive(refuted, read):
    entries = refuted.why_not("e7")
    ref = weakref.ref(entries[0])
    view = read(entries[0])
    del entries
    assert not collected(ref)
    assert view.id in ("e7", "c2")
    del view
    assert collected(ref)


def test_text_of_a_counterfactual_is_decoded_strictly(tmp_path):
    source = orvelin.TemporalCore()
    source.add_projection(make_event("e", branch="BRANCH"))
    source.refute_branch("BRANCH")
    core = load_with_raw_text(source, tmp_path, {b"BRANCH": b"br\xffnch"})  # a name that is not UTF-8
    [entry] = core.why_not("e")
    with pytest.raises(UnicodeDecodeError):
        repr(entry)
    with pytest.raises(UnicodeDecodeError):
        entry.branch


# ---- keep-alive -------------------------------------------------------------------------


def test_engine_keeps_its_core_alive():
    core = orvelin.TemporalCore()
    core.add_event(make_event("e"))
    ref = weakref.ref(core)
    engine = orvelin.TemporalEngine(core)
    del core
    assert not collected(ref)
    assert [e.id for e in engine.what_happened_during(orvelin.TimeWindow(ts(0), ts(1)))] == ["e"]
    del engine
    assert collected(ref)


def test_adapter_keeps_core_and_engine_alive():
    core = orvelin.TemporalCore()
    engine = orvelin.TemporalEngine(orvelin.TemporalCore())
    refs = [weakref.ref(core), weakref.ref(engine)]
    adapter = orvelin.LLMToolAdapter(core, engine)
    del core, engine
    assert not any(collected(r) for r in refs)
    assert adapter.handle_tool_call("add_event", {"id": "e", "valid_from": 0, "valid_to": 0})["ok"] is True
    assert adapter.handle_tool_call("get_event", {"id": "e"})["result"]["id"] == "e"
    del adapter
    assert all(collected(r) for r in refs)


def test_persistence_keeps_its_core_alive(tmp_path):
    core = orvelin.TemporalCore()
    core.add_event(make_event("e"))
    ref = weakref.ref(core)
    persistence = orvelin.TemporalPersistence(core)
    del core
    assert not collected(ref)
    persistence.save(str(tmp_path / "snap"))
    fresh = orvelin.TemporalCore()
    orvelin.TemporalPersistence(fresh).load(str(tmp_path / "snap"))
    assert fresh.get("e").id == "e"
    del persistence
    assert collected(ref)


class Where(os.PathLike):
    """A path object of the caller's own, as a framework might pass one."""

    def __init__(self, path: str) -> None:
        self.path = path

    def __fspath__(self) -> str:
        return self.path


@pytest.mark.parametrize(
    "as_path",
    [str, bytes, pathlib.Path, pathlib.PurePosixPath, lambda p: Where(str(p)), lambda p: Where(str(p)).__fspath__()],
    ids=["str", "bytes", "Path", "PurePosixPath", "own-PathLike", "fspath"],
)
def test_paths_are_str_bytes_or_path_like(core, tmp_path, as_path):
    core.add_event(make_event("e"))
    path = tmp_path / "snap"
    orvelin.TemporalPersistence(core).save(as_path(path))
    fresh = orvelin.TemporalCore()
    orvelin.TemporalPersistence(fresh).load(as_path(path))
    assert [e.id for e in fresh.get_all_events()] == ["e"]


def test_a_path_name_that_is_not_utf8_is_kept_as_bytes(core, tmp_path):
    core.add_event(make_event("e"))
    path = os.fsencode(tmp_path) + b"/snap-\xff"
    orvelin.TemporalPersistence(core).save(path)
    assert os.path.exists(path)
    orvelin.TemporalPersistence(core).load(path)
    assert len(core) == 2


@pytest.mark.parametrize("path", [1, None, ["snap"], bytearray(b"snap")], ids=["int", "None", "list", "bytearray"])
def test_anything_else_is_not_a_path(core, tmp_path, path):
    os.chdir(tmp_path)
    with pytest.raises(TypeError):
        orvelin.TemporalPersistence(core).save(path)
    assert os.listdir(tmp_path) == []


def test_persistence_errors_are_runtime_errors(core, tmp_path):
    with pytest.raises(RuntimeError):
        orvelin.TemporalPersistence(core).load(str(tmp_path / "missing"))
