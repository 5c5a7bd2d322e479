"""SQLite memories survive writers killed at any moment and disks that refuse to grow.

A writer (the memory API in a forked child, or the MCP server in its own process) makes
changes one after another and acknowledges each once it is durable; it is killed with
SIGKILL at random moments, often mid-commit. Afterwards the database passes
`PRAGMA integrity_check` and holds every acknowledged change exactly once, and at most the
one change that was in flight besides. An erasure killed at any moment is all or nothing,
and once it is, no byte of the files holds what it erased. Other writers run under a file
size limit (SIGXFSZ
ignored, so writes fail with EFBIG): the failure is reported, nothing acknowledged is
lost, and once there is room again the pending change is written once.
"""

from __future__ import annotations

import json
import os
import random
import resource
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import orvelin
import orvelin_agent
import pytest
from conftest import fork_child, make_event
from durable_worker import apply_changes, make_changes, shape
from mcp.types import LATEST_PROTOCOL_VERSION
from orvelin_agent import open_memory
from orvelin_agent.memory import MemoryNotSaved

# 200 kills in all, most of them cheap forks of the memory API.
API_KILLS = int(os.environ.get("ORVELIN_MEMORY_API_KILLS", "160"))
SERVER_KILLS = int(os.environ.get("ORVELIN_MEMORY_SERVER_KILLS", "40"))
DEADLINE = 120  # a guard against a hung child, not a measurement

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")


def integrity(path: Path) -> str:
    con = sqlite3.connect(path)
    try:
        return str(con.execute("PRAGMA integrity_check").fetchone()[0])
    finally:
        con.close()


class Expected:
    """What the memory must hold after the first `done` changes of the writer "c"."""

    def __init__(self) -> None:
        self.done = 0
        self.core = orvelin.TemporalCore()

    def settle(self, acknowledged: int, held: Any) -> int:
        """Checks `held` against `acknowledged` changes, or one more; returns which."""
        apply_changes(self.core, "c", self.done, acknowledged)
        self.done = acknowledged
        if shape(self.core) == held:
            return 0
        apply_changes(self.core, "c", self.done, acknowledged + 1)
        self.done += 1
        assert shape(self.core) == held, f"after {acknowledged} acknowledged changes the memory holds {held}"
        return 1


def test_sigkill_of_a_writing_memory_loses_nothing_acknowledged(tmp_path):
    path = tmp_path / "memory.db"
    url = f"sqlite:///{path}"
    rng = random.Random(20240612)
    expected = Expected()
    in_flight_kept = acknowledged_total = 0
    for _ in range(API_KILLS):
        read_fd, write_fd = os.pipe()
        start = expected.done

        def write() -> int:
            os.close(read_fd)
            with open_memory(url) as memory:
                make_changes(memory, "c", start, start + 1_000_000, lambda k: os.write(write_fd, b"+"))
            return 0

        pid = fork_child(write)
        os.close(write_fd)
        # From the fork on: some kills land while the memory opens, most among commits.
        time.sleep(rng.uniform(0, 0.12))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        with os.fdopen(read_fd, "rb") as acks:
            acknowledged = len(acks.read())
        acknowledged_total += acknowledged

        assert integrity(path) == "ok"
        with open_memory(url) as memory:
            in_flight_kept += expected.settle(start + acknowledged, shape(memory.core))
    assert acknowledged_total > API_KILLS  # the kills did land among writes
    print(
        f"\nSIGKILL of the memory API: {API_KILLS} kills, {acknowledged_total} acknowledged changes all kept, "
        f"{in_flight_kept} changes in flight found committed"
    )


# Each round of direct changes ends with a call that changes nothing of its own.
ENDINGS = {"now": ("now", {}), "refused": ("get_event", {"bad": 1})}
ENDING_KILLS = int(os.environ.get("ORVELIN_MEMORY_ENDING_KILLS", "20"))


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
def test_sigkill_after_any_call_keeps_the_direct_changes_before_it(tmp_path, ending):
    path = tmp_path / "memory.db"
    url = f"sqlite:///{path}"
    rng = random.Random(11)
    kept = 0
    for _ in range(ENDING_KILLS):
        read_fd, write_fd = os.pipe()
        start = kept

        def write() -> int:
            os.close(read_fd)
            with open_memory(url) as memory:
                for k in range(start, start + 1_000_000):
                    memory.core.add_event(make_event(f"d{k}"))
                    memory.core.add_event(make_event(f"d{k}", branch=f"b{k}"))
                    memory.call(*ending)
                    os.write(write_fd, b"+")
            return 0

        pid = fork_child(write)
        os.close(write_fd)
        time.sleep(rng.uniform(0, 0.08))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        with os.fdopen(read_fd, "rb") as acks:
            acknowledged = len(acks.read())

        assert integrity(path) == "ok"
        with open_memory(url) as memory:
            held = [e.id for e in memory.core.get_all_events() if e.branch_id == "main"]
            branches = sum(e.branch_id != "main" for e in memory.core.get_all_events())
        assert held == [f"d{k}" for k in range(len(held))]
        assert start + acknowledged <= len(held) <= start + acknowledged + 1, (start, acknowledged, len(held))
        assert branches == len(held)  # both changes of a round, or neither
        kept = len(held)
    assert kept > ENDING_KILLS  # the kills did land among calls


# ---- erasure ----------------------------------------------------------------------------

ERASE_KILLS = int(os.environ.get("ORVELIN_MEMORY_ERASE_KILLS", "50"))
ROWS = 200


def _memory_to_erase(url: str) -> None:
    """ROWS rows; group g's id has versions in the rows g, g + ERASE_KILLS, ..., so that
    erasing it rewrites several rows."""
    with open_memory(url) as memory:
        for row in range(ROWS):
            group = row % ERASE_KILLS
            memory.core.add_event(make_event(f"group-{group}", row, row + 1, row, data={"text": f"SECRET-{group:03d}"}))
            memory.core.add_event(make_event(f"kept-{row}", row, row + 1, row, data={"text": f"KEPT-{row:03d}"}))
            memory.commit()


def test_sigkill_during_an_erasure_is_all_or_nothing(tmp_path):
    path = tmp_path / "memory.db"
    url = f"sqlite:///{path}"
    _memory_to_erase(url)
    per_group = ROWS // ERASE_KILLS
    rng = random.Random(5)
    outcomes = {"erased": 0, "kept": 0, "acknowledged": 0}
    started = time.monotonic()
    for group in range(ERASE_KILLS):
        read_fd, write_fd = os.pipe()

        def erase(group: int = group) -> int:
            os.close(read_fd)
            with open_memory(url) as memory:
                memory.erase([f"group-{group}"])
                os.write(write_fd, b"+")
                time.sleep(DEADLINE)
            return 0

        pid = fork_child(erase)
        os.close(write_fd)
        time.sleep(rng.uniform(0, 0.06))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        with os.fdopen(read_fd, "rb") as acks:
            acknowledged = acks.read() == b"+"

        assert integrity(path) == "ok"
        with open_memory(url) as memory:
            held = sum(e.id == f"group-{group}" for e in memory.core.get_all_events())
            assert sum(e.id.startswith("kept-") for e in memory.core.get_all_events()) == ROWS
        assert held in (0, per_group), f"round {group}: {held} of {per_group} versions left"
        assert not (acknowledged and held), f"round {group}: acknowledged, yet not erased"
        outcomes["erased" if held == 0 else "kept"] += 1
        outcomes["acknowledged"] += acknowledged
        if held == 0:  # once the memory was opened again, no file holds the erased text
            secret = f"SECRET-{group:03d}".encode()
            assert not [p.name for p in tmp_path.iterdir() if secret in p.read_bytes()]
        else:  # killed before the commit: erase it now, for the next rounds' sizes
            with open_memory(url) as memory:
                memory.erase([f"group-{group}"])
    assert outcomes["erased"] and outcomes["kept"], outcomes  # kills landed on both sides of the commit
    print(f"\nSIGKILL during erasure: {ERASE_KILLS} rounds {outcomes} in {time.monotonic() - started:.1f} s")


# ---- the MCP server --------------------------------------------------------------------


def _server_env() -> dict[str, str]:
    paths = [os.path.dirname(os.path.dirname(orvelin_agent.__file__)), os.path.dirname(orvelin.__file__)]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}


class RawClient:
    """The MCP server over its stdio, spoken line by line without an SDK, so that each
    round starts fast and the test knows exactly which calls were answered."""

    def __init__(self, store: str, **popen: Any) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-m", "orvelin_agent", "--store", store],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=_server_env(),
            **popen,
        )
        self.next_id = 0
        self.request(
            "initialize",
            {
                "protocolVersion": LATEST_PROTOCOL_VERSION,
                "capabilities": {},
                "clientInfo": {"name": "crash-test", "version": "1"},
            },
        )
        self.answer()
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message: dict[str, Any]) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(json.dumps(message).encode() + b"\n")
        self.process.stdin.flush()

    def request(self, method: str, params: dict[str, Any]) -> None:
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})

    def answer(self) -> dict[str, Any]:
        assert self.process.stdout is not None
        line = self.process.stdout.readline()
        assert line, self.process.stderr.read().decode() if self.process.stderr else "no answer"
        message = json.loads(line)
        assert message.get("id") == self.next_id, message
        return dict(message["result"])

    def add_event(self, id: str) -> None:
        self.request(
            "tools/call",
            {"name": "add_event", "arguments": {"id": id, "valid_from": 0, "valid_to": 0, "type": "served"}},
        )

    def kill(self) -> None:
        self.process.kill()
        self.process.communicate(timeout=DEADLINE)


def test_sigkill_of_the_mcp_server_loses_nothing_acknowledged(tmp_path):
    path = tmp_path / "memory.db"
    rng = random.Random(7)
    kept: list[str] = []
    in_flight_kept = 0
    for round in range(SERVER_KILLS):
        client = RawClient(f"sqlite:///{path}")
        answered = []
        for call in range(rng.randrange(0, 25)):
            client.add_event(f"s{round}.{call}")
            result = client.answer()
            assert result["isError"] is False, result
            answered.append(f"s{round}.{call}")
        in_flight = f"s{round}.last"
        client.add_event(in_flight)
        time.sleep(rng.uniform(0, 0.004))
        client.kill()

        assert integrity(path) == "ok"
        with open_memory(f"sqlite:///{path}") as memory:
            held = [e.id for e in memory.core.get_all_events()]
        kept += answered
        if held == kept + [in_flight]:
            kept.append(in_flight)
            in_flight_kept += 1
        assert held == kept
    print(
        f"\nSIGKILL of the MCP server: {SERVER_KILLS} kills, {len(kept)} changes kept, "
        f"{in_flight_kept} changes in flight found committed"
    )


# ---- a disk that refuses to grow -------------------------------------------------------


def _limit_file_size(limit: int) -> None:
    """No write reaches past byte `limit` of any file: the write-ahead log and the database
    run out of room at some commit, whatever they held before."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))


@pytest.mark.parametrize("recover", [True, False], ids=["room-again", "gives-up"])
def test_a_full_disk_is_reported_and_loses_nothing_acknowledged(tmp_path, recover):
    path = tmp_path / "memory.db"
    url = f"sqlite:///{path}"
    rng = random.Random(3 if recover else 4)
    with open_memory(url) as memory:
        memory.call("add_event", {"id": "seed", "valid_from": 0, "valid_to": 0})
    expected = ["seed"]
    for round in range(8):
        report = tmp_path / "report.json"
        limit = rng.choice([40_000, 100_000, 300_000, 1_000_000, 2_000_000, 3_000_000, 3_900_000])

        def write() -> int:
            outcome: dict[str, Any] = {"acknowledged": [], "errors": []}
            try:
                with open_memory(url) as memory:
                    _limit_file_size(limit)
                    for call in range(20_000):
                        id = f"r{round}.{call}"
                        envelope = memory.call("add_event", {"id": id, "valid_from": 0, "valid_to": 0})
                        if not envelope["ok"]:
                            outcome["errors"].append(envelope["error"])
                            outcome["failed"] = id
                            break
                        outcome["acknowledged"].append(id)
                    memory.core.add_event(orvelin.TemporalEvent())
                    try:
                        memory.commit()
                    except MemoryNotSaved as err:
                        outcome["errors"].append(str(err))
                    if recover:
                        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                        memory.commit()
                        outcome["recovered"] = True
                    else:
                        report.write_text(json.dumps(outcome))
                        os._exit(0)  # gives up without closing, as a process that dies would
            finally:
                if not report.exists():
                    report.write_text(json.dumps(outcome))
            return 0

        pid = fork_child(write)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        outcome = json.loads(report.read_text())
        report.unlink()
        failed = outcome["failed"]
        assert outcome["errors"][0].startswith("add_event: applied in memory but not saved: "), outcome
        assert outcome["errors"][1].startswith(f"changes not saved to {url}: "), outcome
        assert "they stay pending for the next commit" in outcome["errors"][1]
        expected += outcome["acknowledged"] + ([failed, ""] if recover else [])
        assert integrity(path) == "ok"
        with open_memory(url) as memory:
            assert [e.id for e in memory.core.get_all_events()] == expected


def test_a_full_disk_under_the_mcp_server_is_reported_as_an_error(tmp_path):
    path = tmp_path / "memory.db"
    with open_memory(f"sqlite:///{path}") as memory:
        memory.call("add_event", {"id": "seed", "valid_from": 0, "valid_to": 0})
    client = RawClient(f"sqlite:///{path}", preexec_fn=lambda: _limit_file_size(1_000_000))
    answered = []
    for call in range(20_000):
        client.add_event(f"m{call}")
        result = client.answer()
        if result["isError"]:
            (block,) = result["content"]
            assert block["text"].startswith("add_event: applied in memory but not saved: "), block
            break
        answered.append(f"m{call}")
    else:
        pytest.fail("the file size limit never stopped a write")
    client.kill()
    assert integrity(path) == "ok"
    with open_memory(f"sqlite:///{path}") as memory:
        assert [e.id for e in memory.core.get_all_events()] == ["seed", *answered]
