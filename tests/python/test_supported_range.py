"""What Python may put into a store: event times a snapshot can hold, text that is UTF-8, and
promotions whose recording time stays in range. Every refusal leaves the store as it was and
saveable."""

from __future__ import annotations

import copy
import pickle
from datetime import UTC, datetime, timedelta, timezone

import orvelin
import pytest
from conftest import EPOCH, make_event, ts

UTC = UTC
RANGE = "1677-09-21T00:12:43.145225Z to 2262-04-11T23:47:16.854775Z"
EARLIEST = datetime(1677, 9, 21, 0, 12, 43, 145_225, tzinfo=UTC)
LATEST = datetime(2262, 4, 11, 23, 47, 16, 854_775, tzinfo=UTC)
MICRO = timedelta(microseconds=1)
TIME_FIELDS = ["valid_from", "valid_to", "recorded_at"]


def contents(core: orvelin.TemporalCore) -> list[tuple]:
    return [pickle.dumps(e) for e in core.get_all_events()] + [tuple(sorted(core.get_refuted_branches()))]


def saves_and_reloads(core: orvelin.TemporalCore, tmp_path) -> bool:
    path = tmp_path / "after.snap"
    orvelin.TemporalPersistence(core).save(path)
    loaded = orvelin.TemporalCore()
    orvelin.TemporalPersistence(loaded).load(path)
    return contents(loaded) == contents(core)


@pytest.fixture
def store(core):
    core.add_event(make_event("kept", 1, 2, 3, data={"k": "v"}, links=["x"]))
    core.add_projection(make_event("plan", 4, 5, 6, branch="forecast"))
    return core


# ---- event times ----------------------------------------------------------------------------

OUT_OF_RANGE = {
    "9999-12-31": datetime(9999, 12, 31, 23, 59, 59, tzinfo=UTC),
    "datetime.max": datetime.max.replace(tzinfo=UTC),
    "0001-01-01": datetime(1, 1, 1, tzinfo=UTC),
    "datetime.min": datetime.min.replace(tzinfo=UTC),
    "just-after": LATEST + MICRO,
    "just-before": EARLIEST - MICRO,
    "in-another-zone": datetime(2262, 4, 12, 1, 47, 16, 854_776, tzinfo=timezone(timedelta(hours=2))),
}
SETTERS = {
    "setter": lambda field, value: setattr(make_event("new"), field, value),
    "constructor": lambda field, value: orvelin.TemporalEvent(id="new", **{field: value}),
    "unpickle": lambda field, value: orvelin.TemporalEvent.__new__(orvelin.TemporalEvent).__setstate__(
        tuple(
            value if name == field else getattr(orvelin.TemporalEvent(), name)
            for name in [
                "id",
                "valid_from",
                "valid_to",
                "recorded_at",
                "type",
                "data",
                "causal_links",
                "branch_id",
                "confidence",
            ]
        )
    ),
}


@pytest.mark.parametrize("how", SETTERS.values(), ids=SETTERS.keys())
@pytest.mark.parametrize("value", OUT_OF_RANGE.values(), ids=OUT_OF_RANGE.keys())
@pytest.mark.parametrize("field", TIME_FIELDS)
def test_event_times_outside_the_range_are_refused_and_nothing_is_stored(store, tmp_path, field, value, how):
    before = contents(store)
    with pytest.raises(ValueError) as raised:
        how(field, value)
    assert str(raised.value) == f"{field} is outside the supported range {RANGE}"
    assert contents(store) == before
    assert saves_and_reloads(store, tmp_path)


def test_a_refused_setter_leaves_the_field_as_it_was():
    e = make_event("e", 1, 2, 3)
    with pytest.raises(ValueError):
        e.valid_to = datetime.max.replace(tzinfo=UTC)
    assert e.valid_to == ts(2)


@pytest.mark.parametrize("edge", [EARLIEST, LATEST, EPOCH], ids=["earliest", "latest", "epoch"])
def test_both_ends_of_the_range_are_stored_and_saved(core, tmp_path, edge):
    core.add_event(orvelin.TemporalEvent(id="edge", valid_from=edge, valid_to=edge, recorded_at=edge))
    assert core.get("edge").valid_from == edge
    assert saves_and_reloads(core, tmp_path)


def test_query_bounds_keep_the_whole_datetime_range(store):
    everything = orvelin.TimeWindow(datetime.min.replace(tzinfo=UTC), datetime.max.replace(tzinfo=UTC))
    assert [e.id for e in store.query_range(everything)] == ["kept", "plan"]
    assert store.get("kept", as_of=datetime.max.replace(tzinfo=UTC)).id == "kept"
    assert store.get("kept", as_of=datetime.min.replace(tzinfo=UTC)) is None
    engine = orvelin.TemporalEngine(store)
    assert [e.id for e in engine.what_happened_during(everything, as_of=datetime.max.replace(tzinfo=UTC))] == [
        "kept",
        "plan",
    ]
    assert copy.deepcopy(everything) == everything


# ---- text that is not UTF-8 -----------------------------------------------------------------

NOT_UTF8 = {
    "bytes": b"\xffid",
    "bytearray": bytearray(b"\xc3("),
    "surrogate": "id\udc80",
    "encoded-surrogate": b"\xed\xa0\x80",
    "overlong": b"\xc0\xaf",
}

EVENT_TEXT = {
    "id": lambda bad: {"id": bad},
    "type": lambda bad: {"type": bad},
    "branch_id": lambda bad: {"branch_id": bad},
    "data": lambda bad: {"data": {bytes(bad) if isinstance(bad, bytearray) else bad: "value"}},
    "data-value": lambda bad: {"data": {"key": bad}},
    "causal_links": lambda bad: {"causal_links": ["fine", bad]},
}


@pytest.mark.parametrize("bad", NOT_UTF8.values(), ids=NOT_UTF8.keys())
@pytest.mark.parametrize("where", EVENT_TEXT.keys())
def test_event_text_that_is_not_utf8_is_refused_by_setter_and_constructor(store, tmp_path, where, bad):
    fields = EVENT_TEXT[where](bad)
    ((name, value),) = fields.items()
    before = contents(store)
    e = make_event("new")
    with pytest.raises(ValueError, match=f"^{name} is not valid UTF-8$"):
        setattr(e, name, value)
    with pytest.raises(ValueError, match=f"^{name} is not valid UTF-8$"):
        orvelin.TemporalEvent(**fields)
    store.add_event(e)  # the refused assignment left the event whole
    assert contents(store) != before
    assert saves_and_reloads(store, tmp_path)
    assert [x.id for x in store.get_all_events()] == ["kept", "plan", "new"]


def _engine(core):
    return orvelin.TemporalEngine(core)


def _tools(core):
    return orvelin.LLMToolAdapter(core, _engine(core))


WINDOW = orvelin.TimeWindow(ts(0), ts(10))
# (argument named in the message, call with `bad` in that argument)
ARGUMENTS = {
    "get-id": ("id", lambda c, bad: c.get(bad)),
    "get-branch": ("branch", lambda c, bad: c.get("kept", branch=bad)),
    "query_range": ("branch", lambda c, bad: c.query_range(WINDOW, None, bad)),
    "get_ancestors": ("id", lambda c, bad: c.get_ancestors(bad)),
    "get_descendants-branch": ("branch", lambda c, bad: c.get_descendants("kept", None, bad)),
    "get_causes": ("id", lambda c, bad: c.get_causes(bad)),
    "get_effects-branch": ("branch", lambda c, bad: c.get_effects("kept", branch=bad)),
    "find_related-id": ("id", lambda c, bad: c.find_related(bad, orvelin.AllenRelation.Meets)),
    "find_related-branch": ("branch", lambda c, bad: c.find_related("kept", orvelin.AllenRelation.Meets, None, bad)),
    "get_projections": ("branch", lambda c, bad: c.get_projections(bad)),
    "promote_branch": ("branch", lambda c, bad: c.promote_branch(bad)),
    "refute_branch": ("branch", lambda c, bad: c.refute_branch(bad)),
    "prune_branch": ("branch", lambda c, bad: c.prune_branch(bad)),
    "is_refuted": ("branch", lambda c, bad: c.is_refuted(bad)),
    "why_not": ("id", lambda c, bad: c.why_not(bad)),
    "explain-id": ("id", lambda c, bad: _engine(c).explain(bad)),
    "explain-branch": ("branch", lambda c, bad: _engine(c).explain("kept", branch=bad)),
    "what_happened_during": ("branch", lambda c, bad: _engine(c).what_happened_during(WINDOW, branch=bad)),
    "query_range-versions": ("versions", lambda c, bad: c.query_range(WINDOW, versions=bad)),
    "find_related-versions": (
        "versions",
        lambda c, bad: c.find_related("kept", orvelin.AllenRelation.Meets, versions=bad),
    ),
    "explain_with-target": ("target_id", lambda c, bad: _engine(c).explain_with(bad, make_event("m"))),
    "explain_with-branch": ("branch", lambda c, bad: _engine(c).explain_with("kept", make_event("m"), branch=bad)),
    "handle_tool_call": ("tool_name", lambda c, bad: _tools(c).handle_tool_call(bad, None)),
}


@pytest.mark.parametrize("bad", NOT_UTF8.values(), ids=NOT_UTF8.keys())
@pytest.mark.parametrize("argument,call", ARGUMENTS.values(), ids=ARGUMENTS.keys())
def test_arguments_that_are_not_utf8_are_refused_and_nothing_changes(store, tmp_path, argument, call, bad):
    before = contents(store)
    with pytest.raises(ValueError, match=f"^{argument} is not valid UTF-8$"):
        call(store, bad)
    assert contents(store) == before
    assert saves_and_reloads(store, tmp_path)


def test_utf8_bytes_still_work_as_text(store):
    assert store.get(b"kept").id == "kept"
    store.refute_branch(bytearray(b"forecast"))
    assert store.is_refuted("forecast")


# ---- promotions -----------------------------------------------------------------------------


@pytest.fixture
def at_the_end(core):
    """A store whose latest recording time is the last supported instant."""
    core.add_event(make_event("late", recorded_at=0))
    core.add_event(orvelin.TemporalEvent(id="last", recorded_at=LATEST))
    core.add_projection(make_event("guess", 1, 2, 3, branch="forecast"))
    core.refute_branch("forecast")
    return core


def test_a_promotion_past_the_range_is_refused_and_changes_nothing(at_the_end, tmp_path):
    before = contents(at_the_end)
    with pytest.raises(ValueError) as raised:
        at_the_end.promote_branch("forecast")
    assert str(raised.value) == f"promote_branch: the promotion time would fall outside the supported range {RANGE}"
    assert contents(at_the_end) == before
    assert at_the_end.is_refuted("forecast")
    assert saves_and_reloads(at_the_end, tmp_path)


@pytest.mark.parametrize("branch", ["main", "never-seen"])
def test_promoting_main_or_an_unknown_branch_stays_a_silent_no_op(at_the_end, branch):
    before = contents(at_the_end)
    at_the_end.promote_branch(branch)
    assert contents(at_the_end) == before


def test_a_promotion_that_fits_still_records_its_copies(core, tmp_path):
    core.add_event(orvelin.TemporalEvent(id="near", recorded_at=LATEST - 10 * MICRO))
    core.add_projection(make_event("guess", 1, 2, 3, branch="forecast"))
    core.promote_branch("forecast")
    promoted = core.get("guess", branch="main")
    assert promoted is not None and LATEST - 10 * MICRO < promoted.recorded_at <= LATEST
    assert saves_and_reloads(core, tmp_path)
