"""What-ifs with several events: explain_with given a list of mutations, appended in order,
linked among themselves, and taken back in reverse, through Python and the extended tools."""

from __future__ import annotations

import json

import orvelin
import pytest
from conftest import make_event

NS_PER_S = 1_000_000_000


@pytest.fixture
def morning(core):
    """An alarm, and an arrival that names a cancelled taxi nobody recorded yet."""
    core.add_event(make_event("alarm", 1, 2, 1))
    core.add_event(make_event("arrived-late", 20, 21, 1, links=["alarm", "taxi-cancelled"]))
    core.add_projection(make_event("storm", 3, 4, 1, branch="forecast"))
    core.refute_branch("forecast")
    return core


def train_late() -> orvelin.TemporalEvent:
    return make_event("train-late", 5, 6, 2)


def taxi_cancelled() -> orvelin.TemporalEvent:
    return make_event("taxi-cancelled", 7, 8, 2, links=["train-late"])


def state(core: orvelin.TemporalCore) -> tuple:
    return (
        [repr(e) for e in core.get_all_events()],
        core.get_refuted_branches(),
        core.summary(),
        core.has_cycle(),
    )


def causes(explanation: orvelin.Explanation) -> list[str]:
    return [e.id for e in explanation.causes]


def appended_then_explained(core, target: str, mutations, **options) -> list[str]:
    """The answer the what-if must give: explain on a copy holding the mutations."""
    fork = core.clone()
    for mutation in mutations:
        fork.add_event(mutation)
    return causes(orvelin.TemporalEngine(fork).explain(target, **options))


@pytest.mark.parametrize(
    "make,target,expected",
    [
        (lambda: [train_late(), taxi_cancelled()], "arrived-late", ["alarm", "train-late", "taxi-cancelled"]),
        (lambda: (train_late(), taxi_cancelled()), "arrived-late", ["alarm", "train-late", "taxi-cancelled"]),
        (lambda: [taxi_cancelled()], "arrived-late", ["alarm", "taxi-cancelled"]),
        (lambda: [taxi_cancelled(), train_late()], "arrived-late", ["alarm", "train-late", "taxi-cancelled"]),
        (lambda: [train_late(), make_event("train-late", 5, 6, 3, links=["alarm"])], "train-late", ["alarm"]),
        (
            lambda: [
                make_event("storm", 3, 4, 2, branch="forecast"),
                make_event("taxi-cancelled", 7, 8, 2, links=["storm"]),
            ],
            "taxi-cancelled",
            [],
        ),
    ],
    ids=["two-linked", "a-tuple", "one-in-a-list", "linked-forward", "two-versions-of-one-id", "on-a-refuted-branch"],
)
def test_several_mutations_answer_as_if_appended_and_leave_no_trace(morning, make, target, expected):
    engine = orvelin.TemporalEngine(morning)
    before = state(morning)
    mutations = make()
    explanation = engine.explain_with(target, mutations, require_completed_before=False)
    assert causes(explanation) == expected
    assert causes(explanation) == appended_then_explained(morning, target, mutations, require_completed_before=False)
    assert state(morning) == before
    assert engine.explain_with(target, mutations, require_completed_before=False).causes == explanation.causes


def test_a_list_of_one_answers_as_the_event_alone(morning):
    engine = orvelin.TemporalEngine(morning)
    alone = engine.explain_with("arrived-late", taxi_cancelled())
    assert causes(engine.explain_with("arrived-late", [taxi_cancelled()])) == causes(alone)


@pytest.mark.parametrize(
    "mutation,error,message",
    [
        ([], ValueError, "^mutation must be a TemporalEvent or a non-empty list of them$"),
        ([train_late(), None], TypeError, "incompatible"),
        ([train_late(), "taxi-cancelled"], TypeError, "incompatible"),
        ("train-late", TypeError, "incompatible"),
    ],
    ids=["empty", "none-in-the-list", "text-in-the-list", "text"],
)
def test_a_bad_mutation_list_is_refused_and_changes_nothing(morning, mutation, error, message):
    before = state(morning)
    with pytest.raises(error, match=message):
        orvelin.TemporalEngine(morning).explain_with("arrived-late", mutation)
    assert state(morning) == before


def test_the_store_is_as_before_when_the_question_itself_fails(morning):
    before = state(morning)
    with pytest.raises(ValueError, match="target_id is not valid UTF-8"):
        orvelin.TemporalEngine(morning).explain_with(b"\xff", [train_late(), taxi_cancelled()])
    assert state(morning) == before


# ---- the tools -------------------------------------------------------------------------------


def event_args(event: orvelin.TemporalEvent) -> dict:
    args = {
        "id": event.id,
        "valid_from": int(event.valid_from.timestamp()) * NS_PER_S,
        "valid_to": int(event.valid_to.timestamp()) * NS_PER_S,
        "recorded_at": int(event.recorded_at.timestamp()) * NS_PER_S,
    }
    if event.causal_links:
        args["causal_links"] = list(event.causal_links)
    if event.branch_id != "main":
        args["branch_id"] = event.branch_id
    return args


def reply(tools: orvelin.LLMToolAdapter, args: dict) -> dict:
    """The envelope of explain_with, checked against the text of call_tool_text."""
    envelope = tools.handle_tool_call("explain_with", args)
    assert json.loads(tools.call_tool_text("explain_with", args)) == envelope
    return envelope


def adapter(core: orvelin.TemporalCore, catalogue: str = "extended") -> orvelin.LLMToolAdapter:
    return orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core), catalogue)


def test_the_extended_tool_takes_a_list_of_mutations(morning):
    before = state(morning)
    args = {
        "target_id": "arrived-late",
        "mutations": [event_args(train_late()), event_args(taxi_cancelled())],
        "require_completed_before": False,
    }
    result = reply(adapter(morning), args)["result"]
    assert [e["id"] for e in result["causes"]] == ["alarm", "train-late", "taxi-cancelled"]
    assert state(morning) == before
    single = {"target_id": "arrived-late", "mutation": event_args(taxi_cancelled())}
    assert [e["id"] for e in reply(adapter(morning), single)["result"]["causes"]] == ["alarm", "taxi-cancelled"]


TIME = 7 * NS_PER_S


@pytest.mark.parametrize(
    "args,message",
    [
        ({"target_id": "t"}, "missing required argument 'mutation' (one event) or 'mutations' (a list of events)"),
        (
            {"target_id": "t", "mutation": {"id": "a", "valid_from": TIME, "valid_to": TIME}, "mutations": []},
            "give either 'mutation' or 'mutations', not both",
        ),
        ({"target_id": "t", "mutations": []}, "argument 'mutations' must be a non-empty array of objects"),
        ({"target_id": "t", "mutations": {"id": "a"}}, "argument 'mutations' must be a non-empty array of objects"),
        (
            {"target_id": "t", "mutations": [{"id": "a", "valid_from": TIME, "valid_to": TIME}, "b"]},
            "argument 'mutations[1]' must be an object",
        ),
        (
            {"target_id": "t", "mutations": [{"id": "a", "valid_from": TIME, "valid_to": TIME}, {"id": "b"}]},
            "missing required argument 'mutations[1].valid_from'",
        ),
        (
            {"target_id": "t", "mutations": [{"id": "a", "valid_from": TIME, "valid_to": TIME, "colour": "red"}]},
            "unknown event field 'mutations[0].colour' (accepted: ",
        ),
        ({"mutations": [{"id": "a", "valid_from": TIME, "valid_to": TIME}]}, "missing required argument 'target_id'"),
    ],
    ids=[
        "neither",
        "both",
        "empty",
        "not-a-list",
        "item-not-an-object",
        "second-incomplete",
        "unknown-field",
        "no-target",
    ],
)
def test_the_extended_tool_refuses_a_bad_mutation_list_and_changes_nothing(morning, args, message):
    before = state(morning)
    envelope = reply(adapter(morning), args)
    assert envelope["ok"] is False
    assert envelope["error"].startswith("explain_with: " + message), envelope
    assert state(morning) == before


def test_the_specified_tool_keeps_one_required_mutation(morning):
    tools = adapter(morning, "specified")
    mutations = {"target_id": "t", "mutations": [event_args(train_late())]}
    assert reply(tools, mutations)["error"].startswith("explain_with: unknown argument 'mutations' (accepted: ")
    assert reply(tools, {"target_id": "t"})["error"] == "explain_with: missing required argument 'mutation'"


def test_the_catalogues_describe_the_mutations():
    specified = {t["name"]: t for t in orvelin.tool_catalogue("specified")}["explain_with"]
    extended = {t["name"]: t for t in orvelin.tool_catalogue("extended")}["explain_with"]
    assert specified["input_schema"]["required"] == ["target_id", "mutation"]
    assert "mutations" not in specified["input_schema"]["properties"]
    assert extended["input_schema"]["required"] == ["target_id"]
    mutations = extended["input_schema"]["properties"]["mutations"]
    assert (mutations["type"], mutations["minItems"]) == ("array", 1)
    assert mutations["items"]["properties"] == extended["input_schema"]["properties"]["mutation"]["properties"]
    assert extended["description"].startswith(specified["description"] + " ")
    assert "`mutations`" in extended["description"]
