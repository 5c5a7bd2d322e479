"""The type stubs against the signatures that the module itself reports.

stubtest sees names but not the parameters of native functions, so the signatures are
compared here with the ones pybind11 writes into every docstring.
"""

from __future__ import annotations

import ast
import re
from pathlib import Path
from typing import Any

import orvelin
import pytest

STUB = Path(__file__).resolve().parents[2] / "python" / "orvelin-stubs" / "__init__.pyi"

# (class.member, what) -> (runtime text, stub text): places where the stub is deliberately
# more precise than pybind11's own description, or says what the module really accepts.
DELIBERATE = {
    ("tool_catalogue", "return"): ("json", "list[dict[str, Any]]"),
    ("LLMToolAdapter.get_tool_schemas", "return"): ("json", "list[dict[str, Any]]"),
    ("LLMToolAdapter.handle_tool_call", "args"): ("json", "_JsonArgs"),
    ("LLMToolAdapter.handle_tool_call", "return"): ("json", "dict[str, Any]"),
    ("LLMToolAdapter.call_tool_text", "args"): ("json", "_JsonArgs"),
    # pybind11 takes None for any object argument without saying so.
    ("LLMToolAdapter.call_tool_text", "cancel"): ("CancelToken", "CancelToken | None"),
    ("TemporalCore.summary", "return"): ("dict", "_StoreSummary"),
    ("TemporalCore.branches", "return"): ("list", "list[_BranchInfo]"),
    ("Explanation.causes", "return"): ("list", "list[TemporalEvent]"),
    ("CounterfactualExplanation.would_have_been_causes", "return"): ("list", "list[TemporalEvent]"),
    # == answers NotImplemented for other types, so any object may stand on the right.
    ("TemporalEvent.__eq__", "other"): ("TemporalEvent", "object"),
    ("TimeWindow.__eq__", "other"): ("TimeWindow", "object"),
    ("TemporalEvent.__deepcopy__", "memo"): ("dict", "dict[int, Any]"),
    ("TimeWindow.__deepcopy__", "memo"): ("dict", "dict[int, Any]"),
    ("TemporalEvent.__getstate__", "return"): ("tuple", "tuple[Any, ...]"),
    ("TemporalEvent.__setstate__", "arg0"): ("tuple", "tuple[Any, ...]"),
    ("TimeWindow.__setstate__", "arg0"): ("tuple", "tuple[Any, ...]"),
}
# The runtime also has an overload taking an AllenRelation, which the one taking any object covers.
COVERED_OVERLOADS = {"AllenRelation.__eq__", "AllenRelation.__ne__"}


def _normalise(text: str) -> str:
    # pybind11 names a capsule types.CapsuleType from Python 3.13 on, typing_extensions' before.
    return re.sub(r"\b(?:orvelin|typing|typing_extensions|types|collections\.abc)\.", "", text)


def _parse_signature(line: str) -> ast.FunctionDef:
    tree = ast.parse(f"def {line}: ...")
    function = tree.body[0]
    assert isinstance(function, ast.FunctionDef)
    return function


def _runtime_signatures(function: Any) -> list[tuple[ast.FunctionDef, str]]:
    """The signatures in a pybind11 docstring, each with the prose that follows it."""
    doc: str = function.__doc__
    first, _, rest = doc.partition("\n")
    if rest.startswith("Overloaded function."):
        parts = re.split(r"^\d+\. ", rest, flags=re.MULTILINE)[1:]
        result = []
        for part in parts:
            line, _, prose = part.partition("\n")
            result.append((_parse_signature(line), prose.strip()))
        return result
    # Property accessors have no name in front of their parameter list.
    return [(_parse_signature("f" + first if first.startswith("(") else first), rest.strip())]


def _params(function: ast.FunctionDef) -> list[tuple[str, str, str | None, str | None]]:
    """(kind, name, annotation, default) of every parameter but the first (self)."""
    args = function.args
    positional = [("posonly", a) for a in args.posonlyargs] + [("normal", a) for a in args.args]
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    result = [
        (kind, arg.arg, _annotation(arg.annotation), None if default is None else ast.unparse(default))
        for (kind, arg), default in zip(positional, defaults, strict=True)
    ][1:]
    if args.vararg:
        result.append(("vararg", args.vararg.arg, _annotation(args.vararg.annotation), None))
    if args.kwarg:
        result.append(("kwarg", args.kwarg.arg, _annotation(args.kwarg.annotation), None))
    return result


def _shape(params: list[tuple[str, str, str | None, str | None]]) -> list[tuple[str, str, bool]]:
    return [(kind, name, default is not None) for kind, name, _, default in params]


def _expect_default(qualname: str, name: str, runtime: str | None, stub: str | None) -> None:
    # "..." in a stub stands for a default too long to spell there (an epoch datetime, {}).
    if stub != "...":
        assert stub == runtime, (qualname, name)


def _annotation(node: ast.expr | None) -> str | None:
    return None if node is None else _normalise(ast.unparse(node))


def _stub_classes() -> dict[str, ast.ClassDef]:
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    return {node.name: node for node in classes if not node.name.startswith("_")}


def _expect(qualname: str, what: str, runtime: str | None, stub: str | None) -> None:
    if (qualname, what) in DELIBERATE:
        assert (runtime, stub) == DELIBERATE[qualname, what], (qualname, what)
    else:
        assert stub == runtime, (qualname, what)


def _check_function(qualname: str, runtime: Any, stubs: list[ast.FunctionDef]) -> None:
    signatures = _runtime_signatures(runtime)
    if qualname in COVERED_OVERLOADS:
        signatures = signatures[-1:]
    assert len(stubs) == len(signatures), qualname
    for stub, (signature, doc) in zip(stubs, signatures, strict=True):
        stub_params, runtime_params = _params(stub), _params(signature)
        assert _shape(stub_params) == _shape(runtime_params), qualname
        for (_, name, stub_type, stub_default), (_, _, runtime_type, runtime_default) in zip(
            stub_params, runtime_params, strict=True
        ):
            _expect(qualname, name, runtime_type, stub_type)
            _expect_default(qualname, name, runtime_default, stub_default)
        _expect(qualname, "return", _annotation(signature.returns), _annotation(stub.returns))
        assert (ast.get_docstring(stub) or "") == doc, qualname


def _check_property(qualname: str, runtime: property, getter: str | None, setter: str | None, doc: str | None) -> None:
    ((get_signature, _),) = _runtime_signatures(runtime.fget)
    _expect(qualname, "return", _annotation(get_signature.returns), getter)
    if runtime.fset is None:
        assert setter is None, qualname
    else:
        ((set_signature, _),) = _runtime_signatures(runtime.fset)
        ((_, _, set_type, _),) = _params(set_signature)
        _expect(qualname, "set", set_type, setter)
    if doc is not None:
        assert (runtime.__doc__ or "").strip() == doc, qualname


def _attribute_doc(cls: ast.ClassDef, node: ast.AnnAssign) -> str:
    """The string literal that follows an attribute in a class body, as tools read it."""
    following = cls.body[cls.body.index(node) + 1 :]
    if following and isinstance(following[0], ast.Expr) and isinstance(following[0].value, ast.Constant):
        return str(following[0].value.value)
    return ""


def _members(cls: ast.ClassDef) -> dict[str, list[ast.stmt]]:
    members: dict[str, list[ast.stmt]] = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            members.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            members.setdefault(node.target.id, []).append(node)
    return members


def _is_decorated(node: ast.FunctionDef, name: str) -> bool:
    return any(ast.unparse(d).endswith(name) for d in node.decorator_list)


@pytest.mark.parametrize("class_name", sorted(_stub_classes()))
def test_stub_signatures_match_the_module(class_name):
    runtime_class = getattr(orvelin, class_name)
    stub_class = _stub_classes()[class_name]
    assert (ast.get_docstring(stub_class) or "") == (runtime_class.__doc__ or "").partition("\n")[0]
    for name, nodes in _members(stub_class).items():
        qualname = f"{class_name}.{name}"
        first = nodes[0]
        if isinstance(first, ast.AnnAssign):
            annotation = _annotation(first.annotation)
            if annotation and annotation.startswith(("ClassVar", "Final")):
                continue  # enumeration members, __members__, __hash__ and format_version: checked by stubtest
        runtime = runtime_class.__dict__.get(name)
        assert runtime is not None, qualname
        if isinstance(first, ast.AnnAssign):
            assert isinstance(runtime, property), qualname
            _check_property(qualname, runtime, annotation, annotation, _attribute_doc(stub_class, first))
        elif any(_is_decorated(node, "property") for node in nodes):
            assert isinstance(first, ast.FunctionDef) and isinstance(runtime, property), qualname
            setters = [n for n in nodes if isinstance(n, ast.FunctionDef) and _is_decorated(n, ".setter")]
            setter = _params(setters[0])[0][2] if setters else None
            # pybind11's enumeration documents its own properties with their signatures.
            doc = None if class_name == "AllenRelation" else ast.get_docstring(first) or ""
            _check_property(qualname, runtime, _annotation(first.returns), setter, doc)
        elif (
            class_name in ("Explanation", "CounterfactualExplanation", "SearchHit", "SearchPage", "EventsTable")
            and name == "__init__"
        ):
            with pytest.raises(TypeError, match="No constructor defined"):
                runtime_class()
        else:
            functions = [n for n in nodes if isinstance(n, ast.FunctionDef)]
            _check_function(qualname, runtime, functions)


def test_stub_functions_match_the_module():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef) and not node.name.startswith("_")]
    runtime = sorted(
        name for name, value in vars(orvelin).items() if type(value).__name__ == "builtin_function_or_method"
    )
    assert sorted(node.name for node in functions) == runtime
    for node in functions:
        ((signature, doc),) = _runtime_signatures(getattr(orvelin, node.name))
        # A module function has no self: every parameter counts.
        stub_args, runtime_args = node.args, signature.args
        assert [(a.arg, _annotation(a.annotation)) for a in stub_args.args] == [
            (a.arg, _annotation(a.annotation)) for a in runtime_args.args
        ], node.name
        assert [ast.unparse(d) for d in stub_args.defaults] == [ast.unparse(d) for d in runtime_args.defaults]
        _expect(node.name, "return", _annotation(signature.returns), _annotation(node.returns))
        assert (ast.get_docstring(node) or "") == doc, node.name


def test_hashing_is_off_for_the_value_types():
    for cls in (orvelin.TemporalEvent, orvelin.TimeWindow):
        assert cls.__hash__ is None
        assert "__hash__: ClassVar[None]" in STUB.read_text(encoding="utf-8")


def test_every_public_member_of_the_module_is_in_the_stub():
    stub_classes = _stub_classes()
    runtime_classes = {name for name, value in vars(orvelin).items() if isinstance(value, type)}
    assert set(stub_classes) == runtime_classes
    for name in runtime_classes:
        runtime = {m for m in vars(getattr(orvelin, name)) if not m.startswith("_")}
        stub = {m for m in _members(stub_classes[name]) if not m.startswith("_")}
        assert stub == runtime, name
