"""The erase_events tool appears only when asked for, erases ids only, and says that it
cannot be undone; retention periods as the command lines take them."""

from __future__ import annotations

from datetime import timedelta

import orvelin
import pytest
from conftest import make_event
from orvelin_agent import open_memory
from orvelin_agent._tool_bridge import ToolBridge, ToolCallFailed
from orvelin_agent.mcp.catalogue import list_tools
from orvelin_agent.mcp.options import StartupError, read_options
from orvelin_agent.memory.retention import parse_duration

EVENT = {"id": "secret", "valid_from": "2024-05-01T10:00:00Z", "valid_to": "2024-05-01T10:01:00Z"}


def test_no_catalogue_holds_it_by_default(tmp_path):
    for catalogue in ("extended", "specified"):
        assert "erase_events" not in {t["name"] for t in orvelin.tool_catalogue(catalogue)}
        assert "erase_events" not in {t.name for t in list_tools(catalogue)}
    with open_memory(f"sqlite:///{tmp_path}/m.db") as memory:
        assert "erase_events" not in {t["name"] for t in memory.tool_schemas()}
        assert "erase_events" not in {s.name for s in ToolBridge(memory).specs()}
        memory.call("add_event", EVENT)
        refused = memory.call("erase_events", {"ids": ["secret"]})
        assert refused["ok"] is False
        assert memory.core.get("secret") is not None


def test_asked_for_it_erases_ids_durably(tmp_path):
    url = f"sqlite:///{tmp_path}/m.db"
    with open_memory(url, allow_erase=True) as memory:
        (tool,) = [t for t in memory.tool_schemas() if t["name"] == "erase_events"]
        assert "cannot be undone" in tool["description"]
        assert tool["input_schema"]["required"] == ["ids"]
        memory.call("add_event", EVENT)
        assert memory.call("erase_events", {"ids": ["secret"]}) == {"ok": True, "result": {"erased_versions": 1}}
        assert memory.call_text("erase_events", {"ids": ["secret"]}) == '{"ok":true,"result":{"erased_versions":0}}'
        assert memory.last_erasure()[1:] == (1, "erase (ids)")
    with open_memory(url) as memory:
        assert memory.core.get("secret") is None


@pytest.mark.parametrize(
    "args",
    [
        pytest.param({"ids": "secret"}, id="a-string"),
        pytest.param({"ids": []}, id="empty"),
        pytest.param({"ids": ["secret", 3]}, id="not-text"),
        pytest.param({"ids": ["secret"], "where": {"a": "b"}}, id="a-rule"),
        pytest.param(None, id="nothing"),
    ],
)
def test_it_takes_ids_only(tmp_path, args):
    with open_memory(f"sqlite:///{tmp_path}/m.db", allow_erase=True) as memory:
        memory.call("add_event", EVENT)
        envelope = memory.call("erase_events", args)
        assert envelope["ok"] is False and envelope["error"].startswith("erase_events: ")
        assert memory.core.get("secret") is not None


def test_mcp_lists_it_destructive_and_adapters_run_it_on_a_plain_store():
    (tool,) = [t for t in list_tools("extended", allow_erase=True) if t.name == "erase_events"]
    assert tool.annotations.destructive_hint is True and tool.annotations.read_only_hint is False
    assert "cannot be undone" in (tool.description or "")
    core = orvelin.TemporalCore()
    core.add_event(make_event("secret"))
    bridge = ToolBridge(core, allow_erase=True)
    (spec,) = [s for s in bridge.specs() if s.name == "erase_events"]
    assert spec.changes_store
    assert bridge.call("erase_events", {"ids": ["secret"]}) == {"erased_versions": 1}
    with pytest.raises(ToolCallFailed):
        bridge.call("erase_events", {"ids": "secret"})
    assert "erase_events" not in {s.name for s in ToolBridge(core).specs()}


@pytest.mark.parametrize(
    ("text", "period"),
    [
        ("90d", timedelta(days=90)),
        ("12h", timedelta(hours=12)),
        ("30m", timedelta(minutes=30)),
        ("2w", timedelta(weeks=2)),
        ("P90D", timedelta(days=90)),
        ("PT12H", timedelta(hours=12)),
        ("P1DT12H30M", timedelta(days=1, hours=12, minutes=30)),
        ("p7d", timedelta(days=7)),
    ],
)
def test_durations(text, period):
    assert parse_duration(text) == period


@pytest.mark.parametrize("text", ["", "90", "d", "P", "PT", "P1Y", "P1M", "0d", "-5d", "90 days", "P1DT"])
def test_durations_refused(text):
    with pytest.raises(ValueError):
        parse_duration(text)


def test_server_options():
    options = read_options(["--retain", "P90D", "--allow-erase"], {})
    assert options is not None and options.retain == timedelta(days=90) and options.allow_erase
    defaults = read_options([], {})
    assert defaults is not None and defaults.retain is None and not defaults.allow_erase
    from_env = read_options([], {"ORVELIN_MCP_RETAIN": "12h", "ORVELIN_MCP_ALLOW_ERASE": "1"})
    assert from_env is not None and from_env.retain == timedelta(hours=12) and from_env.allow_erase
    with pytest.raises(StartupError, match="--retain: not a duration"):
        read_options(["--retain", "soon"], {})


def test_the_served_snapshot_is_rewritten_without_what_was_erased(tmp_path):
    from orvelin_agent.mcp.memory import SnapshotMemory

    path = tmp_path / "served.orv"
    with SnapshotMemory(path, allow_erase=True) as served:
        served.call_text("add_event", dict(EVENT, data={"note": "SECRET-NOTE-41"}))
        assert b"SECRET-NOTE-41" in path.read_bytes()
        assert served.call_text("erase_events", {"ids": ["secret"]}) == '{"ok":true,"result":{"erased_versions":1}}'
    assert b"SECRET-NOTE-41" not in path.read_bytes()
    with SnapshotMemory(path) as served:
        assert '"ok":false' in served.call_text("erase_events", {"ids": ["secret"]})


def test_retention_needs_a_durable_memory(tmp_path):
    from orvelin_agent.mcp.memory import open_served_memory

    options = read_options(["--snapshot", str(tmp_path / "s.orv"), "--retain", "90d"], {})
    assert options is not None
    with pytest.raises(StartupError, match="--retain needs a durable memory"):
        open_served_memory(options)
