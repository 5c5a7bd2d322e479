"""The OpenTelemetry spans of tool calls, commits and opens, read from the SDK's in-memory exporter."""

from __future__ import annotations

import asyncio
import json
import sys
from collections.abc import Iterator
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

import orvelin
import pytest
from opentelemetry.sdk.trace import ReadableSpan, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode
from orvelin_agent import telemetry
from orvelin_agent.memory import Memory, MemoryNotSaved, MemoryUnavailable, open_memory
from orvelin_agent.memory.backend import StoreFailure

# Text that must never reach a span: it stands for what events hold.
SECRET = '<script>alert("s3cret")</script>'

EVENT = {
    "id": "alarm",
    "valid_from": "2024-05-01T06:30:00Z",
    "valid_to": "2024-05-01T06:31:00Z",
    "type": "perception",
    "data": {"note": SECRET},
}

START = datetime(2024, 5, 1, tzinfo=UTC)
DIRECT = orvelin.TemporalEvent(id="direct", valid_from=START, valid_to=START, recorded_at=START)


@pytest.fixture
def spans() -> Iterator[InMemorySpanExporter]:
    """Spans go to an in-memory exporter for the test, and nowhere once it ends."""
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    assert telemetry.configure(provider)
    yield exporter
    assert not telemetry.configure()  # no global provider: back to no spans
    provider.shutdown()


@pytest.fixture
def memory(tmp_path: Path) -> Iterator[Memory]:
    with open_memory(f"sqlite:///{tmp_path / 'memory.db'}") as opened:
        yield opened


def carries_no_content(span: ReadableSpan) -> None:
    shown = json.dumps(dict(span.attributes or {})) + str(span.status.description)
    assert "s3cret" not in shown and "alarm" not in shown.replace("execute_tool", "")


def test_a_tool_call_through_the_memory_is_one_span_that_counts_its_commit(memory, spans):
    assert memory.call("add_event", EVENT)["ok"]
    (call,) = spans.get_finished_spans()
    assert call.name == "execute_tool add_event"
    assert call.status.status_code is StatusCode.UNSET
    attributes = dict(call.attributes or {})
    assert attributes.pop("orvelin.commit.bytes") > 0
    assert attributes == {
        "gen_ai.operation.name": "execute_tool",
        "gen_ai.tool.name": "add_event",
        "orvelin.memory.name": memory.url,
        "orvelin.backend": "sqlite",
        "orvelin.commit.rows": 1,
        "orvelin.commit.versions": 1,
    }
    carries_no_content(call)


def test_reads_count_their_hits_or_bytes_and_commit_nothing(memory, spans):
    memory.call("add_event", EVENT)
    spans.clear()
    window = {"start": "2024-05-01T00:00:00Z", "end": "2024-05-02T00:00:00Z"}
    assert len(memory.call("query_range", window)["result"]) == 1
    text = memory.call_text("query_range", window)
    result_text = json.dumps(json.loads(text)["result"], ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    as_dict, as_text = spans.get_finished_spans()  # no commit: nothing was pending
    assert as_dict.attributes is not None and as_dict.attributes["orvelin.result.hits"] == 1
    assert as_text.attributes is not None
    assert as_text.attributes["orvelin.result.bytes"] == len(result_text.encode())
    carries_no_content(as_dict)
    carries_no_content(as_text)


FAILURES = {
    "missing-argument": ("add_event", {k: v for k, v in EVENT.items() if k != "valid_from"}, "tool_error"),
    "bad-timestamp": ("query_range", {"start": SECRET, "end": SECRET}, "tool_error"),
    "unknown-tool": ("no_such_tool", {"id": SECRET}, "tool_error"),
    "no-json-form": ("add_event", {**EVENT, "data": {"note": object()}}, "TypeError"),
}


@pytest.mark.parametrize(("tool", "args", "error_type"), FAILURES.values(), ids=FAILURES.keys())
def test_a_failed_tool_call_sets_the_error_status_without_the_message(memory, spans, tool, args, error_type):
    try:
        assert not memory.call(tool, args)["ok"]
    except TypeError:
        assert error_type == "TypeError"
    (span,) = spans.get_finished_spans()
    assert span.name == f"execute_tool {tool}"
    assert span.status.status_code is StatusCode.ERROR
    assert span.status.description is None
    assert span.attributes is not None and span.attributes["error.type"] == error_type
    carries_no_content(span)


def test_opening_a_memory_is_a_span_with_the_rows_it_replayed(spans, tmp_path):
    url = f"sqlite:///{tmp_path / 'memory.db'}"
    with open_memory(url) as memory:
        memory.call("add_event", EVENT)
        memory.call("add_event", {**EVENT, "id": "wake"})
    spans.clear()
    with open_memory(url) as memory:
        shown = memory.url
    (span,) = spans.get_finished_spans()
    assert span.name == "orvelin.open"
    assert dict(span.attributes or {}) == {
        "orvelin.memory.name": shown,
        "orvelin.backend": "sqlite",
        "orvelin.open.rows": 2,
    }


def test_a_failed_open_names_the_memory_without_its_password(spans):
    with pytest.raises(MemoryUnavailable):
        open_memory("postgresql://agent:hunter2@127.0.0.1:1/db?memory=notes&connect_timeout=1")
    (span,) = spans.get_finished_spans()
    assert span.name == "orvelin.open"
    assert span.status.status_code is StatusCode.ERROR
    assert span.attributes is not None
    assert span.attributes["orvelin.backend"] == "postgresql"
    assert span.attributes["error.type"] == "MemoryUnavailable"
    assert "hunter2" not in json.dumps(dict(span.attributes))
    assert "notes" in str(span.attributes["orvelin.memory.name"])


def test_an_explicit_commit_is_a_span_of_its_own(memory, spans):
    memory.core.add_event(DIRECT)  # a change made on the store directly
    memory.commit()
    (span,) = spans.get_finished_spans()
    assert span.name == "orvelin.commit" and span.parent is None
    assert span.attributes is not None and span.attributes["orvelin.commit.versions"] == 1


def test_a_failed_commit_sets_the_error_status(memory, spans, monkeypatch):
    def failing() -> Any:
        raise StoreFailure(f"the disk is full of {SECRET}")

    monkeypatch.setattr(memory._backend, "writing", failing)
    envelope = memory.call("add_event", EVENT)
    assert "not saved" in envelope["error"]
    memory.core.add_event(DIRECT)
    with pytest.raises(MemoryNotSaved):
        memory.commit()
    call, commit = spans.get_finished_spans()
    assert call.attributes is not None and commit.attributes is not None
    assert call.status.status_code is commit.status.status_code is StatusCode.ERROR
    assert "orvelin.commit.rows" not in call.attributes
    assert commit.name == "orvelin.commit" and commit.attributes["error.type"] == "StoreFailure"
    carries_no_content(call)
    carries_no_content(commit)


def test_the_erasure_span_counts_what_it_erases_and_fails_with_its_block(spans):
    with telemetry.erasure_span("sqlite:///m.db", "sqlite", ids=["a", SECRET], versions=3):
        pass
    with pytest.raises(RuntimeError), telemetry.erasure_span("sqlite:///m.db", "sqlite", ids=[SECRET]):
        raise RuntimeError(SECRET)
    done, failed = spans.get_finished_spans()
    assert done.name == failed.name == "orvelin.erase"
    assert dict(done.attributes or {}) == {
        "orvelin.memory.name": "sqlite:///m.db",
        "orvelin.backend": "sqlite",
        "orvelin.erase.ids": 2,
        "orvelin.erase.versions": 3,
    }
    assert failed.status.status_code is StatusCode.ERROR
    carries_no_content(done)
    carries_no_content(failed)


def test_a_memory_erasure_is_one_span_counting_the_versions_it_erased(memory, spans):
    memory.call("add_event", EVENT)
    memory.call("add_event", dict(EVENT, valid_to="2024-05-01T06:32:00Z"))
    spans.clear()
    assert memory.erase(["alarm"]) == 2
    (erasure,) = [span for span in spans.get_finished_spans() if span.name == "orvelin.erase"]
    assert erasure.attributes["orvelin.erase.versions"] == 2
    assert erasure.attributes["orvelin.backend"] == "sqlite"
    carries_no_content(erasure)


def test_an_mcp_call_is_one_span_with_its_request_id(memory, spans):
    from mcp.client.client import Client
    from orvelin_agent.mcp.memory import StoreMemory
    from orvelin_agent.mcp.server import build_server
    from orvelin_agent.mcp.worker import StoreWorker

    async def session() -> None:
        async with Client(build_server(StoreWorker(StoreMemory(memory)))) as client:
            assert not (await client.call_tool("add_event", EVENT)).is_error
            assert (await client.call_tool("get_event", {"id": 7})).is_error

    asyncio.run(session())
    calls = [span for span in spans.get_finished_spans() if span.name.startswith("execute_tool")]
    added, failed = calls
    assert added.attributes is not None and failed.attributes is not None
    assert added.attributes["mcp.method.name"] == "tools/call"
    assert added.attributes["orvelin.backend"] == "sqlite"
    assert "jsonrpc.request.id" in added.attributes
    assert added.attributes["jsonrpc.request.id"] != failed.attributes["jsonrpc.request.id"]
    assert failed.status.status_code is StatusCode.ERROR
    assert failed.attributes["error.type"] == "tool_error"


def test_an_mcp_call_on_a_snapshot_names_the_snapshot(spans, tmp_path):
    from orvelin_agent.mcp.memory import SnapshotMemory

    with SnapshotMemory(tmp_path / "memory.snapshot") as snapshot:
        snapshot.call_text("add_event", EVENT)
    (span,) = spans.get_finished_spans()
    assert span.attributes is not None
    assert span.attributes["orvelin.backend"] == "snapshot"
    assert span.attributes["orvelin.memory.name"] == str(tmp_path / "memory.snapshot")


# The model's id of a call reaches the span where the framework hands it to the tool.
CALL_IDS = {"openai-agents": "call-0", "pydantic-ai": "call-0", "langchain-agent": None}


@pytest.mark.parametrize("over", ["core", "memory"])
@pytest.mark.parametrize("framework", CALL_IDS.keys())
def test_a_framework_adapter_call_is_one_span_with_the_models_call_id(memory, spans, framework, over):
    from test_frameworks import DRIVERS

    target: Any = orvelin.TemporalCore() if over == "core" else memory
    DRIVERS[framework](target, [[("add_event", EVENT)]])
    (call,) = [span for span in spans.get_finished_spans() if span.name.startswith("execute_tool")]
    assert call.name == "execute_tool add_event"
    assert call.attributes is not None
    assert call.attributes.get("gen_ai.tool.call.id") == CALL_IDS[framework]
    assert call.attributes["gen_ai.tool.name"] == "add_event"
    assert ("orvelin.backend" in call.attributes) == (over == "memory")
    carries_no_content(call)


@pytest.mark.parametrize("missing", ["provider", "package"])
def test_without_a_provider_or_the_package_nothing_is_traced(memory, monkeypatch, missing):
    if missing == "package":
        monkeypatch.setitem(sys.modules, "opentelemetry", None)  # as if not installed
    assert not telemetry.configure()
    assert telemetry.tracer() is None and not telemetry.enabled()
    assert memory.call("add_event", EVENT)["ok"]
    with telemetry.tool_span("now") as span:
        assert span is None
