"""The change journal and swap from Python: changes taken from one store and applied to
another give the same store; engines built on a swapped store follow its new contents."""

from __future__ import annotations

import orvelin
import pytest
from conftest import make_event


def history(core: orvelin.TemporalCore) -> None:
    core.add_event(make_event("a", 1, 2, 1))
    core.add_projection(make_event("p", 3, 4, 2, links=["a"], branch="plan"))
    core.add_projection(make_event("q", 3, 4, 3, branch="gone"))
    core.refute_branch("plan")
    core.refute_branch("gone")
    core.prune_branch("gone")
    core.add_projection(make_event("r", 5, 6, 4, branch="later"))
    core.promote_branch("later")


def test_taken_changes_rebuild_the_store_exactly(core):
    core.start_journal()
    history(core)
    replica = orvelin.TemporalCore()
    replica.apply_journal(core.take_journal())
    assert [repr(e) for e in replica.get_all_events()] == [repr(e) for e in core.get_all_events()]
    assert [e.recorded_at for e in replica.get_all_events()] == [e.recorded_at for e in core.get_all_events()]
    assert replica.get_refuted_branches() == core.get_refuted_branches() == ["plan"]
    assert replica.why_not("p")[0].branch == "plan"
    assert not core.has_journal_changes()
    assert core.take_journal() == b""


def test_only_changes_after_the_start_are_taken(core):
    core.add_event(make_event("before"))
    assert core.take_journal() == b""  # not journaling
    core.start_journal()
    core.add_event(make_event("after"))
    replica = orvelin.TemporalCore()
    replica.apply_journal(bytearray(core.take_journal()))
    assert [e.id for e in replica.get_all_events()] == ["after"]


def test_applying_is_refused_while_own_changes_wait(core):
    source = orvelin.TemporalCore()
    source.start_journal()
    source.refute_branch("x")
    changes = source.take_journal()
    core.start_journal()
    core.add_event(make_event("mine"))
    with pytest.raises(RuntimeError, match="changes of its own"):
        core.apply_journal(changes)
    assert core.get_refuted_branches() == []
    with pytest.raises(RuntimeError, match="unknown entry kind"):
        orvelin.TemporalCore().apply_journal(b"\x09")


def test_swap_moves_contents_under_existing_engines(core):
    engine = orvelin.TemporalEngine(core)
    other = orvelin.TemporalCore()
    other.add_event(make_event("cause", 1, 2))
    other.add_event(make_event("effect", 3, 4, links=["cause"]))
    core.swap(other)
    assert [e.id for e in engine.explain("effect").causes] == ["cause"]
    assert other.get_all_events() == []
