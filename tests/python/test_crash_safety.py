"""Snapshots survive a writer that dies or runs out of room part-way.

A child process saves a new snapshot over an existing one and is killed with SIGKILL at
random moments; afterwards the path holds exactly the old or the new snapshot and the next
save succeeds. Other children save under a file-size limit (SIGXFSZ ignored, so the write
fails with EFBIG) at many sizes; the save reports the error, the old snapshot keeps every
byte and no temporary file remains.
"""

from __future__ import annotations

import os
import random
import resource
import signal
import time

import orvelin
import pytest
from conftest import fork_child, make_event

KILLS = int(os.environ.get("ORVELIN_CRASH_KILLS", "250"))
WRITE_ERRORS = (
    "persistence: write failed",
    "TemporalPersistence::save: write failed for ",
)

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")


def build_store(prefix: str, count: int) -> orvelin.TemporalCore:
    core = orvelin.TemporalCore()
    for i in range(count):
        e = make_event(
            f"{prefix}{i}",
            i,
            i + 5,
            i,
            type="observation",
            data={"detail": "x" * 40, "index": str(i)},
            links=[f"{prefix}{i - 1}"] if i else [],
            branch="main" if i % 7 else "plan",
        )
        core.add_event(e)
    core.refute_branch("plan")
    return core


def save_bytes(core: orvelin.TemporalCore, path) -> bytes:
    orvelin.TemporalPersistence(core).save(str(path))
    return path.read_bytes()


def entries(directory) -> list[str]:
    return sorted(p.name for p in directory.iterdir())


@pytest.fixture(scope="module")
def old_core():
    return build_store("old", 50)


@pytest.fixture(scope="module")
def new_core():
    # Large enough that a save takes a while, so kills land inside it.
    return build_store("new", 20_000)


def test_sigkill_during_save_leaves_old_or_new_snapshot(tmp_path, old_core, new_core):
    reference = tmp_path / "reference"
    reference.mkdir()
    old_bytes = save_bytes(old_core, reference / "old.snap")
    new_bytes = save_bytes(new_core, reference / "new.snap")
    old_events = len(old_core.get_all_events())
    new_events = len(new_core.get_all_events())

    work = tmp_path / "work"
    work.mkdir()
    target = work / "memory.snap"
    started = time.perf_counter()
    save_bytes(new_core, target)
    save_seconds = time.perf_counter() - started

    rng = random.Random(20240601)
    outcomes = {"old": 0, "new": 0, "mid-write": 0}
    for _ in range(KILLS):
        assert save_bytes(old_core, target) == old_bytes  # the next save succeeds, over anything left
        assert entries(work) == ["memory.snap"]  # and clears temporaries of dead writers
        pid = fork_child(lambda: orvelin.TemporalPersistence(new_core).save(str(target)) or 0)
        time.sleep(rng.uniform(0, 1.3 * save_seconds))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)

        content = target.read_bytes()
        assert content in (old_bytes, new_bytes)
        loaded = orvelin.TemporalCore()
        orvelin.TemporalPersistence(loaded).load(str(target))
        count = len(loaded.get_all_events())
        assert count == (old_events if content == old_bytes else new_events)
        assert loaded.is_refuted("plan")
        outcomes["old" if content == old_bytes else "new"] += 1
        # Only the snapshot and at most one temporary of the killed writer are there.
        leftovers = [name for name in entries(work) if name != "memory.snap"]
        assert len(leftovers) <= 1
        outcomes["mid-write"] += len(leftovers)

    assert save_bytes(old_core, target) == old_bytes
    assert entries(work) == ["memory.snap"]
    print(
        f"\nSIGKILL during save: {KILLS} kills, {KILLS} survived "
        f"(old snapshot {outcomes['old']}, new snapshot {outcomes['new']}, "
        f"killed while the temporary was being written {outcomes['mid-write']})"
    )


def save_under_file_size_limit(core, target, limit: int, report_fd: int) -> int:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    try:
        orvelin.TemporalPersistence(core).save(str(target))
        message = "saved"
    except RuntimeError as error:
        message = f"error:{error}"
    os.write(report_fd, message.encode())
    return 0


def test_failed_writes_keep_the_old_snapshot_byte_for_byte(tmp_path, old_core, new_core):
    work = tmp_path / "work"
    work.mkdir()
    target = work / "memory.snap"
    old_bytes = save_bytes(old_core, target)
    new_size = len(save_bytes(new_core, tmp_path / "new.snap"))

    # Limits at every stage: the header, inside the first records, around the writer's
    # buffer boundaries, and the last bytes.
    rng = random.Random(7)
    limits = sorted(
        {
            0,
            1,
            9,
            10,
            14,
            18,
            21,
            22,
            100,
            4096,
            65_535,
            1 << 20,
            (1 << 20) + 1,
            new_size - 1,
            new_size - 4,
            *[rng.randrange(new_size) for _ in range(45)],
        }
    )
    failures = 0
    for limit in limits:
        read_fd, write_fd = os.pipe()
        pid = fork_child(lambda: save_under_file_size_limit(new_core, target, limit, write_fd))
        os.close(write_fd)
        _, status = os.waitpid(pid, 0)
        report = os.read(read_fd, 65_536).decode()
        os.close(read_fd)
        assert os.waitstatus_to_exitcode(status) == 0
        assert report.startswith("error:"), (limit, report)
        message = report[len("error:") :]
        assert message == WRITE_ERRORS[0] or message == WRITE_ERRORS[1] + str(target), message
        assert target.read_bytes() == old_bytes
        assert entries(work) == ["memory.snap"]
        failures += 1

    # With room enough the same save goes through.
    read_fd, write_fd = os.pipe()
    pid = fork_child(lambda: save_under_file_size_limit(new_core, target, new_size, write_fd))
    os.close(write_fd)
    os.waitpid(pid, 0)
    assert os.read(read_fd, 100) == b"saved"
    os.close(read_fd)
    assert len(target.read_bytes()) == new_size
    assert entries(work) == ["memory.snap"]
    print(f"\nfailed writes injected: {failures}, survived: {failures}")


def test_a_failed_save_of_a_new_path_creates_nothing(tmp_path, new_core):
    target = tmp_path / "fresh.snap"
    read_fd, write_fd = os.pipe()
    pid = fork_child(lambda: save_under_file_size_limit(new_core, target, 1000, write_fd))
    os.close(write_fd)
    os.waitpid(pid, 0)
    assert os.read(read_fd, 65_536).decode().startswith("error:")
    os.close(read_fd)
    assert entries(tmp_path) == []
