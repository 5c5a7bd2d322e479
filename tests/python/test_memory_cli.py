"""``orvelin-memory`` info, export, import, erase and compact, run as a user runs them: as a
process, read by its exit status, its output and what it did to the memory."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import make_event
from orvelin_agent import open_memory

SCRIPT = str(Path(sys.executable).parent / "orvelin-memory")


def run(*args: str, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    return subprocess.run([SCRIPT, *args], capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def url(tmp_path) -> str:
    url = f"sqlite:///{tmp_path}/memory.db"
    with open_memory(url) as memory:
        memory.core.add_event(make_event("alice-address", 0, 1, 1, type="personal", data={"owner": "alice"}))
        memory.core.add_event(make_event("alice-address", 0, 2, 2, type="personal", data={"owner": "alice"}))
        memory.core.add_event(make_event("bob-phone", 0, 1, 3, type="personal", data={"owner": "bob"}))
        memory.core.add_event(make_event("weather", 0, 1, 4, links=["alice-address"]))
        memory.core.add_projection(make_event("guess", 5, 6, 5, branch="plan"))
        memory.core.refute_branch("plan")
    return url


def ids(url: str) -> list[str]:
    with open_memory(url) as memory:
        return [e.id for e in memory.core.get_all_events()]


def test_info_reads_as_lines_and_as_json(url):
    text = run("info", url)
    assert text.returncode == 0, text.stderr
    assert "versions        5" in text.stdout and "refuted         plan" in text.stdout
    assert text.stderr == ""
    fields = json.loads(run("info", url, "--json").stdout)
    assert fields["versions"] == 5 and fields["ids"] == 4
    assert fields["branches"] == ["main", "plan"] and fields["refuted_branches"] == ["plan"]
    assert fields["schema_version"] == 3 and fields["size_bytes"] > 0
    assert fields["last_erasure"] is None
    assert fields["valid_from"].startswith("1970-01-01")


@pytest.mark.parametrize(
    ("args", "lines", "left"),
    [
        pytest.param(["--id", "alice-address"], 2, ["bob-phone", "weather", "guess"], id="by-id"),
        pytest.param(["--id", "alice-address", "--id", "guess"], 3, ["bob-phone", "weather"], id="several-ids"),
        pytest.param(["--where", "owner=bob"], 1, ["alice-address", "alice-address", "weather", "guess"], id="where"),
        pytest.param(["--type", "personal"], 3, ["weather", "guess"], id="type"),
        pytest.param(
            ["--recorded-before", "1970-01-01T00:00:03Z"], 2, ["bob-phone", "weather", "guess"], id="recorded-before"
        ),
        pytest.param(["--type", "personal", "--where", "owner=alice"], 2, ["bob-phone", "weather", "guess"], id="both"),
    ],
)
def test_erase_prints_what_it_erased_and_dry_run_changes_nothing(url, args, lines, left):
    before = ids(url)
    dry = run("erase", url, *args, "--dry-run")
    assert dry.returncode == 0, dry.stderr
    assert dry.stdout.splitlines()[-1] == f"would erase {lines} version{'' if lines == 1 else 's'}"
    assert len(dry.stdout.splitlines()) == lines + 1
    assert ids(url) == before
    done = run("erase", url, *args, "--json")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["versions"] == lines and report["dry_run"] is False
    assert ids(url) == left
    assert json.loads(run("info", url, "--json").stdout)["last_erasure"]["versions"] == lines


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param([], "nothing to erase", id="no-condition"),
        pytest.param(["--id", "x", "--type", "t"], "either --id or conditions", id="ids-and-conditions"),
        pytest.param(["--where", "novalue"], "--where takes KEY=VALUE", id="bad-where"),
    ],
)
def test_erase_refuses_what_it_cannot_do(url, args, message):
    before = ids(url)
    done = run("erase", url, *args)
    assert done.returncode == 1
    assert done.stderr.startswith("orvelin-memory erase: ") and message in done.stderr
    assert ids(url) == before


def test_a_bad_command_line_exits_2(url):
    assert run("erase", url, "--recorded-before", "yesterday").returncode == 2
    assert run("no-such-command").returncode == 2


def test_commands_refuse_a_memory_open_elsewhere(url):
    before = ids(url)
    with open_memory(url):
        for args in (["erase", url, "--id", "weather"], ["info", url], ["compact", url]):
            done = run(*args)
            assert done.returncode == 1, args
            assert "is in use" in done.stderr
    assert ids(url) == before


@pytest.mark.parametrize("form", ["snapshot", "jsonl"])
def test_export_then_import_into_an_empty_memory(url, tmp_path, form):
    file = tmp_path / f"out.{form}"
    args = [str(file)] if form == "snapshot" else ["--jsonl", str(file)]
    exported = run("export", url, *args)
    assert (exported.returncode, exported.stdout, exported.stderr) == (0, "", "")
    if form == "jsonl":
        lines = file.read_text().splitlines()
        assert len(lines) == 5 and json.loads(lines[0])["id"] == "alice-address"
    copy = f"sqlite:///{tmp_path}/copy.db"
    imported = run("import", copy, str(file))
    assert imported.returncode == 0, imported.stderr
    assert ids(copy) == ids(url)
    with open_memory(copy) as memory:
        # JSON Lines carries events only: the refutation is not in it.
        assert memory.core.get_refuted_branches() == (["plan"] if form == "snapshot" else [])
    again = run("import", copy, str(file))
    assert again.returncode == 1 and "already holds a memory" in again.stderr
    assert ids(copy) == ids(url)


def test_a_bad_jsonl_line_imports_nothing(tmp_path):
    file = tmp_path / "bad.jsonl"
    file.write_text(
        '{"id": "a", "valid_from": "2024-01-01T00:00:00Z", "valid_to": "2024-01-01T00:00:00Z"}\n{"id": 5}\n'
    )
    copy = f"sqlite:///{tmp_path}/copy.db"
    done = run("import", copy, str(file))
    assert done.returncode == 1 and "event 2" in done.stderr
    assert ids(copy) == []


def test_compact_keeps_what_the_rows_replay_to(url):
    before = ids(url)
    done = run("compact", url, "-v")
    assert done.returncode == 0 and "compacted" in done.stderr
    assert ids(url) == before


def test_the_module_runs_the_same_command_line(url):
    done = subprocess.run(
        [sys.executable, "-m", "orvelin_agent.memory", "info", url, "--json"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0 and json.loads(done.stdout)["versions"] == 5
