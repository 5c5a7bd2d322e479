"""The workload's events in the forms each store takes them."""

from __future__ import annotations

import itertools
import json
from collections.abc import Iterator
from typing import Any

import orvelin
from orvelin_agent.memory.records import Entry, split_entries

from .. import workload

BY_HAND_SCHEMA = """CREATE TABLE events(
  pos INTEGER PRIMARY KEY, id TEXT NOT NULL, vf INTEGER NOT NULL, vt INTEGER NOT NULL, rec INTEGER NOT NULL,
  type TEXT, data TEXT, links TEXT, branch TEXT NOT NULL, conf REAL)"""
BY_HAND_INSERT = "INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?,?)"


def to_event(e: tuple) -> orvelin.TemporalEvent:
    event = orvelin.TemporalEvent()
    event.id, event.valid_from, event.valid_to, event.recorded_at = e[0], e[1], e[2], e[3]
    event.type, event.data, event.causal_links, event.branch_id, event.confidence = e[4], e[5], e[6], e[7], e[8]
    return event


def to_json(e: tuple) -> dict[str, Any]:
    return {
        "id": e[0],
        "valid_from": e[1].isoformat(),
        "valid_to": e[2].isoformat(),
        "recorded_at": e[3].isoformat(),
        "type": e[4],
        "data": e[5],
        "causal_links": e[6],
        "branch_id": e[7],
        "confidence": e[8],
    }


def by_hand_row(pos: int, e: tuple) -> tuple:
    us = workload.to_us
    return (pos, e[0], us(e[1]), us(e[2]), us(e[3]), e[4], json.dumps(e[5]), json.dumps(e[6]), e[7], e[8])


def fresh_events(load: list[tuple]) -> Iterator[tuple]:
    """Events for the measured appends: the workload's again, under ids never used."""
    n = len(load)
    for i in itertools.count():
        e = load[i % n]
        yield (f"x{i}",) + tuple(e[1:])


def fill(memory: Any, events: list[tuple], branch_ops: list[tuple[str, str]], chunk: int = 1000) -> None:
    """Adds the events to the memory's store a chunk at a time, each chunk one commit."""
    for start in range(0, len(events), chunk):
        for e in events[start : start + chunk]:
            memory.core.add_event(to_event(e))
        memory.commit()
    for op, branch in branch_ops:
        memory.call(f"{op}_branch", {"branch": branch})


def one_version_per_entry(entries: list[Entry]) -> Iterator[Entry]:
    """The entries as a memory written one call at a time holds them: an append per version."""
    for entry in entries:
        yield from split_entries(entry.records, piece_bytes=1) if entry.kind == "append" else [entry]
