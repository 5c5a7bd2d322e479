"""Erasure in the store, as a Python user sees it: what goes, what stays, and what is refused."""

from __future__ import annotations

from datetime import UTC, datetime

import orvelin
import pytest
from conftest import make_event, ts


def _stored(core: orvelin.TemporalCore) -> list[tuple[str, str, datetime]]:
    return [(e.id, e.branch_id, e.recorded_at) for e in core.get_all_events()]


def _history(core: orvelin.TemporalCore) -> None:
    """Versions on main, on a refuted branch, and promotion copies, with links between them."""
    core.add_event(make_event("secret", 1, 2, 1, type="private", data={"owner": "alice"}))
    core.add_event(make_event("secret", 1, 3, 2, type="private", data={"owner": "alice"}))
    core.add_event(make_event("kept", 4, 5, 3, links=["secret"], data={"owner": "bob"}))
    core.add_projection(make_event("guess", 6, 7, 4, branch="refuted-plan", data={"owner": "alice"}))
    core.refute_branch("refuted-plan")
    core.add_projection(make_event("plan", 8, 9, 5, branch="promoted-plan", links=["secret"]))
    core.promote_branch("promoted-plan")


@pytest.mark.parametrize(
    ("erase", "count", "left"),
    [
        pytest.param(lambda c: c.erase(["secret"]), 2, {"kept", "guess", "plan"}, id="every-version-on-main"),
        pytest.param(lambda c: c.erase(["guess"]), 1, {"secret", "kept", "plan"}, id="on-a-refuted-branch"),
        pytest.param(lambda c: c.erase(["plan"]), 2, {"secret", "kept", "guess"}, id="promotion-copies-too"),
        pytest.param(lambda c: c.erase(["nobody", "never"]), 0, {"secret", "kept", "guess", "plan"}, id="no-version"),
        pytest.param(
            lambda c: c.erase_where(recorded_before=ts(3)), 2, {"kept", "guess", "plan"}, id="recorded-before"
        ),
        pytest.param(lambda c: c.erase_where(types=["private"]), 2, {"kept", "guess", "plan"}, id="types"),
        pytest.param(lambda c: c.erase_where(branch="refuted-plan"), 1, {"secret", "kept", "plan"}, id="branch"),
        pytest.param(
            lambda c: c.erase_where(where={"owner": "alice"}), 3, {"kept", "plan"}, id="where-on-every-branch"
        ),
        pytest.param(
            lambda c: c.erase_where(where={"owner": "alice"}, branch="main"),
            2,
            {"kept", "guess", "plan"},
            id="all-conditions",
        ),
        pytest.param(
            lambda c: c.erase_where(types=["no-such-type"]),
            0,
            {"secret", "kept", "guess", "plan"},
            id="matching-nothing",
        ),
    ],
)
def test_erasure_removes_exactly_what_it_names(core, erase, count, left):
    _history(core)
    assert erase(core) == count
    assert {e.id for e in core.get_all_events()} == left
    assert core.summary()["versions"] == len(core) == len(core.get_all_events())
    # The default read, the as-of read and the branch reads agree with what is left.
    for event_id in ("secret", "kept", "guess", "plan"):
        present = event_id in left
        assert (core.get(event_id, branch="refuted-plan" if event_id == "guess" else None) is not None) == present
        assert (
            core.get(event_id, as_of=ts(100), branch="refuted-plan" if event_id == "guess" else None) is not None
        ) == present


def test_erasure_forgets_rather_than_versions(core):
    _history(core)
    clock = core.now()
    generation = core.generation
    core.erase(["secret"])
    # No as-of time before the erasure sees the erased versions: the store forgot them.
    assert core.get("secret", as_of=ts(1)) is None and core.get("secret", as_of=ts(2)) is None
    # A kept event's link still names the erased id, as a link to an id without a version.
    assert core.get("kept").causal_links == ["secret"]
    assert core.get_causes("kept") == []
    assert core.get_ancestors("plan") == []
    assert core.now() > clock
    assert core.generation > generation
    assert core.summary()["ids"] == 3


def test_names_nothing_references_leave_the_store(core, tmp_path):
    """Seen through a snapshot: an erased id, type and key that nothing names any more are not
    written, an erased id a kept link names is."""
    core.add_event(
        make_event("private-id-1", type="private-type", data={"private-key": "private-value"}, links=["dangling-name"])
    )
    core.add_event(make_event("named-id-2", 0, 0, 1))
    core.add_event(make_event("kept", 0, 0, 2, links=["named-id-2"]))
    assert core.erase(["private-id-1", "named-id-2"]) == 2
    path = tmp_path / "after.orv"
    orvelin.TemporalPersistence(core).save(str(path))
    written = path.read_bytes()
    for gone in (b"private-id-1", b"private-type", b"private-key", b"private-value", b"dangling-name"):
        assert gone not in written
    assert b"named-id-2" in written and b"kept" in written


def test_replay_of_a_journal_with_erasures_equals_the_live_store(core):
    core.start_journal()
    _history(core)
    core.erase(["secret"])
    core.add_event(make_event("secret", 10, 11, 10))  # a new fact under an erased id
    core.erase_where(where={"owner": "alice"})
    core.add_event(make_event("late", 12, 13, 11, links=["guess"]))
    replica = orvelin.TemporalCore()
    replica.apply_journal(core.take_journal())
    assert [repr(e) for e in replica.get_all_events()] == [repr(e) for e in core.get_all_events()]
    assert _stored(replica) == _stored(core)
    assert replica.summary() == core.summary()
    assert replica.get_refuted_branches() == core.get_refuted_branches()


def test_cached_names_follow_the_renumbering(core):
    """Id lists come from a cache of strs by number; an erasure renumbers, so none is stale."""
    for i in range(5):
        core.add_event(make_event(f"e{i}", i, i + 1, i, links=[f"e{i - 1}"] if i else []))
    assert core.get_descendants("e0") == ["e1", "e2", "e3", "e4"]
    core.erase(["e0", "e2"])
    core.add_event(make_event("e5", 9, 10, 9, links=["e4"]))
    assert core.get_causes("e4") == ["e3"]
    assert core.get_effects("e4") == ["e5"]
    assert sorted(core.find_related("e5", orvelin.AllenRelation.PrecededBy)) == ["e1", "e3", "e4"]


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(lambda c: c.erase("secret"), TypeError, "erase takes a list of ids", id="a-plain-string"),
        pytest.param(lambda c: c.erase(b"secret"), TypeError, "erase takes a list of ids", id="bytes"),
        pytest.param(lambda c: c.erase(["kept", 7]), TypeError, "erase takes a list of ids", id="an-id-not-text"),
        pytest.param(lambda c: c.erase(None), TypeError, "erase takes a list of ids", id="none"),
        pytest.param(lambda c: c.erase_where(), ValueError, "at least one condition", id="no-condition"),
        pytest.param(
            lambda c: c.erase_where(where={}, types=[]), ValueError, "at least one condition", id="empty-conditions"
        ),
        pytest.param(
            lambda c: c.erase_where(recorded_before=datetime(1500, 1, 1, tzinfo=UTC)),
            ValueError,
            "recorded_before is outside the supported range",
            id="recorded-before-out-of-range",
        ),
        pytest.param(lambda c: c.erase_where(types="private"), TypeError, "types", id="types-a-plain-string"),
        pytest.param(lambda c: c.erase_where(where={"owner": 1}), TypeError, "where", id="where-not-text"),
        pytest.param(
            lambda c: c.erase_where(recorded_before=5), TypeError, "recorded_before", id="recorded-before-not-a-time"
        ),
    ],
)
def test_refusals_change_nothing(core, call, error, message):
    _history(core)
    core.start_journal()
    before = _stored(core)
    generation = core.generation
    with pytest.raises(error, match=message):
        call(core)
    assert _stored(core) == before
    assert core.generation == generation
    assert not core.has_journal_changes()


def test_search_forgets_erased_words_and_refuses_a_cursor_made_before(core):
    _history(core)
    core.add_event(make_event("note", 10, 11, 6, data={"text": "alice parked the zeppelin"}))
    core.add_event(make_event("other", 12, 13, 7, data={"text": "a zeppelin flew over"}))
    first = core.search("zeppelin", limit=1)
    assert first.next_cursor is not None
    assert core.erase(["note"]) == 1
    assert [hit.event.id for hit in core.search("zeppelin").hits] == ["other"]
    assert core.search("parked").hits == []
    with pytest.raises(ValueError, match="erased since the cursor was made"):
        core.search("zeppelin", limit=1, cursor=first.next_cursor)
