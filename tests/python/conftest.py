"""Shared helpers for the Python suite: aware datetimes on a simple scale and event builders."""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable
from datetime import UTC, datetime, timedelta

import orvelin
import pytest

EPOCH = datetime(1970, 1, 1, tzinfo=UTC)


def ts(seconds: float = 0, micros: int = 0) -> datetime:
    """An aware UTC datetime `seconds` (+ `micros`) after the epoch."""
    return EPOCH + timedelta(seconds=seconds, microseconds=micros)


def fork_child(work: Callable[[], int]) -> int:
    """Forks; the child runs `work` and leaves with its return value as exit status."""
    with warnings.catch_warnings():
        # A thread left behind by another test would make fork warn; the child does not use it.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        status = 1
        try:
            status = work()
        finally:
            os._exit(status)
    return pid


def make_event(
    id: str,
    valid_from: float = 0,
    valid_to: float | None = None,
    recorded_at: float = 0,
    *,
    type: str = "",
    data: dict[str, str] | None = None,
    links: list[str] | None = None,
    branch: str = "main",
    confidence: float = 1.0,
) -> orvelin.TemporalEvent:
    """A TemporalEvent with times given in seconds after the epoch."""
    e = orvelin.TemporalEvent()
    e.id = id
    e.valid_from = ts(valid_from)
    e.valid_to = ts(valid_from if valid_to is None else valid_to)
    e.recorded_at = ts(recorded_at)
    e.type = type
    e.data = data or {}
    e.causal_links = links or []
    e.branch_id = branch
    e.confidence = confidence
    return e


def ok(envelope: dict) -> object:
    """The result of a successful tool-call envelope (fails the test on an error envelope)."""
    assert envelope["ok"] is True, envelope
    return envelope["result"]


@pytest.fixture
def core() -> orvelin.TemporalCore:
    return orvelin.TemporalCore()


@pytest.fixture
def tools(core: orvelin.TemporalCore) -> orvelin.LLMToolAdapter:
    """A tool adapter over `core` and an engine on the same store."""
    return orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))
