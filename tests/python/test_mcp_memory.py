"""The text path the MCP server takes into a durable memory: ``Memory.call_text``, with the
result-size limit and the cancel token, committed as ``call`` commits."""

from __future__ import annotations

import json
from collections.abc import Iterator
from contextlib import contextmanager

import orvelin
import pytest
from mcp_harness import event
from orvelin_agent import open_memory
from orvelin_agent.memory.backend import StoreFailure
from postgres_cluster import memory_url, postgres_server  # noqa: F401  (a fixture)


@pytest.fixture(params=["sqlite", "postgresql"])
def url(request: pytest.FixtureRequest, tmp_path) -> str:
    if request.param == "sqlite":
        return f"sqlite:///{tmp_path}/memory.db"
    return memory_url(request.getfixturevalue("postgres_server"))


CALLS = [
    ("add_event", event("wake", 0, 5)),
    ("add_event", event("coffee", 5, 10, links=("wake",))),
    ("add_projection", event("nap", 20, 25, links=("coffee",), branch="plan")),
    ("refute_branch", {"branch": "plan"}),
    ("get_all_events", {}),
    ("explain", {"id": "coffee"}),
    ("why_not", {"id": "nap"}),
    ("get_event", {"id": "never"}),
    ("get_event", {}),
    ("find_related", {"id": "wake", "relation": "Meets"}),
]


def test_call_text_answers_as_the_adapter_writes_and_commits_each_change(url):
    plain = orvelin.TemporalCore()
    plain_tools = orvelin.LLMToolAdapter(plain, orvelin.TemporalEngine(plain))
    with open_memory(url) as memory:
        for tool, args in CALLS:
            assert memory.call_text(tool, args) == plain_tools.call_tool_text(tool, args), tool
    with open_memory(url) as memory:  # every change was on disk before its answer
        assert [e.id for e in memory.core.get_all_events()] == ["wake", "coffee", "nap"]
        assert memory.core.is_refuted("plan")


def test_the_limit_and_the_token_stop_reads_but_never_changes(url):
    with open_memory(url) as memory:
        cancelled = orvelin.CancelToken()
        cancelled.cancel()
        assert memory.call_text("add_event", event("small-limit", 0, 1), 1) == '{"ok":true,"result":{"status":"added"}}'
        assert json.loads(memory.call_text("add_event", event("cancelled", 0, 1), None, cancelled))["ok"]
        refused = json.loads(memory.call_text("get_all_events", {}, 10))
        assert refused["error"].startswith("get_all_events: result too large: ") and "(limit 10)" in refused["error"]
        assert memory.call_text("get_all_events", {}, None, cancelled) == (
            '{"error":"get_all_events: cancelled","ok":false}'
        )
    with open_memory(url) as memory:
        assert [e.id for e in memory.core.get_all_events()] == ["small-limit", "cancelled"]


@contextmanager
def _writes_fail(memory: object) -> Iterator[None]:
    backend = memory._backend  # type: ignore[attr-defined]
    real = backend.writing

    @contextmanager
    def failing() -> Iterator[None]:
        with real():
            yield
            raise StoreFailure("the disk is full")

    backend.writing = failing
    try:
        yield
    finally:
        del backend.writing


def test_a_change_applied_but_not_saved_says_so_in_text_and_is_written_later(url):
    with open_memory(url) as memory:
        with _writes_fail(memory):
            assert memory.call_text("add_event", event("pending", 0, 1)) == (
                '{"error":"add_event: applied in memory but not saved: the disk is full","ok":false}'
            )
            failed = json.loads(memory.call_text("add_event", {**event("also", 1, 2), "valid_to": "soon"}))
            assert failed["error"] == (
                "add_event: bad ISO timestamp: soon\nadd_event: changes in memory not saved: the disk is full"
            )
        assert json.loads(memory.call_text("add_event", event("after", 2, 3)))["ok"]
    with open_memory(url) as memory:
        assert [e.id for e in memory.core.get_all_events()] == ["pending", "after"]
