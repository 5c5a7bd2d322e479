"""Writes snapshot_v1.bin, the golden snapshot of format version 1, beside this script.

Run once with the module of that format version on the path:
    PYTHONPATH=<build dir> python tests/python/golden/make_snapshot_v1.py
The file is kept as written; test_persistence.py checks that today's reader reads it and
that today's writer, given the store built here, writes the same bytes.
"""

from __future__ import annotations

from datetime import UTC, datetime, timedelta
from pathlib import Path

import orvelin

UTC = UTC
GOLDEN = Path(__file__).with_name("snapshot_v1.bin")


def _event(
    id: str,
    valid_from: datetime,
    valid_to: datetime,
    recorded_at: datetime,
    *,
    type: str,
    data: dict[str, str],
    links: list[str],
    branch: str,
    confidence: float,
) -> orvelin.TemporalEvent:
    e = orvelin.TemporalEvent()
    e.id = id
    e.valid_from = valid_from
    e.valid_to = valid_to
    e.recorded_at = recorded_at
    e.type = type
    e.data = data
    e.causal_links = links
    e.branch_id = branch
    e.confidence = confidence
    return e


def build_store() -> orvelin.TemporalCore:
    """Two ids with two versions at one recording time, a time before 1970, microsecond
    digits, non-ASCII text, repeated and dangling links, and a refuted projection."""
    core = orvelin.TemporalCore()
    opened = datetime(2024, 1, 2, 3, 4, 5, 123456, tzinfo=UTC)
    core.add_event(
        _event(
            "door-opened",
            opened,
            opened + timedelta(seconds=1, microseconds=500000),
            datetime(2024, 1, 2, 3, 4, 6, tzinfo=UTC),
            type="perception",
            data={"sensor": "front", "camera": "c1"},
            links=[],
            branch="main",
            confidence=1.0,
        )
    )
    alarm_recorded = datetime(2024, 1, 2, 3, 4, 7, tzinfo=UTC)
    before_epoch = datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)
    core.add_event(
        _event(
            "alarm",
            before_epoch,
            datetime(1970, 1, 1, 0, 0, 1, tzinfo=UTC),
            alarm_recorded,
            type="action",
            data={"é": "ü", "B": ""},
            links=["door-opened", "door-opened", "unknown"],
            branch="main",
            confidence=0.75,
        )
    )
    core.add_event(
        _event(
            "alarm",
            before_epoch,
            datetime(1970, 1, 1, 0, 0, 2, tzinfo=UTC),
            alarm_recorded,
            type="action-refined",
            data={},
            links=["door-opened"],
            branch="main",
            confidence=0.5,
        )
    )
    core.add_event(
        _event(
            "intruder",
            opened,
            opened + timedelta(minutes=5),
            datetime(2024, 1, 2, 3, 4, 8, tzinfo=UTC),
            type="prediction",
            data={"by": "planner"},
            links=["alarm"],
            branch="threat",
            confidence=0.3,
        )
    )
    core.refute_branch("threat")
    return core


def main() -> None:
    orvelin.TemporalPersistence(build_store()).save(str(GOLDEN))
    print(f"wrote {GOLDEN} ({GOLDEN.stat().st_size} bytes)")


if __name__ == "__main__":
    main()
