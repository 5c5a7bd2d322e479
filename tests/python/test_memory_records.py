"""The rows of a durable memory: the store's journal split into entries, cut and merged
without changing what it replays to."""

from __future__ import annotations

import orvelin
import pytest
from conftest import make_event
from orvelin_agent.memory.records import Entry, merge_appends, split_entries


def journal() -> bytes:
    core = orvelin.TemporalCore()
    core.start_journal()
    for i in range(5):
        core.add_event(make_event(f"e{i}", i, i + 1, i, data={"k": "v" * i}, links=[f"e{i - 1}"] if i else []))
    core.add_projection(make_event("p", 9, 10, 9, branch="plan"))
    core.refute_branch("plan")
    core.promote_branch("plan")
    core.add_projection(make_event("q", 9, 10, 9, branch="gone"))
    core.prune_branch("gone")
    core.add_event(make_event("ü", 11, 12, 11))
    return core.take_journal()


def replayed(data: bytes) -> list[tuple]:
    core = orvelin.TemporalCore()
    core.apply_journal(data)
    return [(e.id, e.recorded_at, e.branch_id, dict(e.data), list(e.causal_links)) for e in core.get_all_events()]


def test_entries_name_their_kind_branch_and_count_and_join_back_to_the_journal():
    data = journal()
    entries = split_entries(data)
    assert [(e.kind, e.branch, e.count) for e in entries] == [
        ("append", None, 6),
        ("refute", "plan", 0),
        ("append", None, 1),  # the promotion's copy
        ("promote", "plan", 0),  # the promotion, with its time
        ("append", None, 1),
        ("prune", "gone", 0),
        ("append", None, 1),
    ]
    assert b"".join(e.records for e in entries) == data


@pytest.mark.parametrize("piece_bytes", [1, 40, 100, 10**9])
def test_cut_appends_replay_the_same(piece_bytes):
    data = journal()
    pieces = split_entries(data, piece_bytes=piece_bytes)
    if piece_bytes == 1:
        assert all(e.count == 1 for e in pieces if e.kind == "append")
    assert replayed(b"".join(e.records for e in pieces)) == replayed(data)
    first = [e for e in pieces if e.kind == "append"][:4]
    assert split_entries(merge_appends(first))[0].count == sum(e.count for e in first)


def test_merged_appends_replay_as_the_appends_did():
    data = journal()
    appends = [e for e in split_entries(data, piece_bytes=1) if e.kind == "append"]
    merged = merge_appends(appends)
    assert replayed(merged) == replayed(b"".join(e.records for e in appends))
    with pytest.raises(ValueError, match="only appends merge"):
        merge_appends([Entry("refute", "x", 0, b"\x01\x01\x00\x00\x00x")])


@pytest.mark.parametrize("cut", [1, 3, 5, 20, -1])
def test_a_cut_encoding_is_refused(cut):
    with pytest.raises(ValueError, match="ends inside an entry"):
        split_entries(journal()[:cut])
    with pytest.raises(ValueError, match="unknown journal entry kind 7"):
        split_entries(b"\x07")
