"""Writers and readers of a durable memory, for the crash and sharing tests.

A writer makes a fixed sequence of changes, so that a test can rebuild what the memory
must hold after any number of them: mostly events, and every ten changes a branch that is
refuted and then promoted or pruned, and a burst of changes made directly on the store
and committed together. Run as a script it is one process of a sharing test:

    python durable_worker.py writer URL PREFIX COUNT WRITERS
    python durable_worker.py reader URL WRITERS

A writer refutes the branch PREFIX-done after its last change. Each process waits until
every one of WRITERS (prefixes, comma-separated) has done so, then prints what it holds as
JSON.
"""

from __future__ import annotations

import json
import sys
import time
from collections.abc import Callable
from typing import Any

import orvelin

BURST = 3


def _event(id: str, k: int, *, links: list[str] | None = None, branch: str = "main") -> dict[str, Any]:
    return {
        "id": id,
        "valid_from": k * 1_000_000_000,
        "valid_to": (k + 5) * 1_000_000_000,
        "recorded_at": k * 1_000_000_000 + 7_000,
        "type": "step",
        "data": {"k": str(k)},
        "causal_links": links or [],
        "branch_id": branch,
    }


def change(prefix: str, k: int) -> tuple[str, dict[str, Any]] | None:
    """The k-th change of writer `prefix` as a tool call; None for a burst of direct changes."""
    branch = f"{prefix}b{k // 10}"
    phase = k % 10
    if phase == 6:
        return "add_projection", _event(f"{prefix}{k}", k, links=[f"{prefix}{k - 1}"], branch=branch)
    if phase == 7:
        return "refute_branch", {"branch": branch}
    if phase == 8:
        return None
    if phase == 9 and (k // 10) % 3 == 0:
        return "promote_branch", {"branch": branch}
    if phase == 9 and (k // 10) % 3 == 1:
        return "prune_branch", {"branch": branch}
    return "add_event", _event(f"{prefix}{k}", k, links=[f"{prefix}{k - 1}"] if k else [])


def burst(prefix: str, k: int) -> list[orvelin.TemporalEvent]:
    events = []
    for j in range(BURST):
        e = orvelin.TemporalEvent()
        e.id = f"{prefix}{k}.{j}"
        e.type = "direct"
        e.data = {"j": str(j)}
        events.append(e)
    return events


def make_changes(memory: Any, prefix: str, start: int, stop: int, ack: Callable[[int], None]) -> None:
    """Makes changes start..stop-1 through `memory`, acknowledging each once it is durable."""
    for k in range(start, stop):
        call = change(prefix, k)
        if call is None:
            for e in burst(prefix, k):
                memory.core.add_event(e)
            memory.commit()
        else:
            envelope = memory.call(*call)
            if not envelope["ok"]:
                raise RuntimeError(f"change {k} failed: {envelope['error']}")
        ack(k)


def reference(prefix: str, count: int) -> orvelin.TemporalCore:
    """A plain store after the first `count` changes of writer `prefix`."""
    return apply_changes(orvelin.TemporalCore(), prefix, 0, count)


def apply_changes(core: orvelin.TemporalCore, prefix: str, start: int, stop: int) -> orvelin.TemporalCore:
    """`core` after changes start..stop-1 of writer `prefix`, made directly."""
    tools = orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))
    for k in range(start, stop):
        call = change(prefix, k)
        if call is None:
            for e in burst(prefix, k):
                core.add_event(e)
        else:
            assert tools.handle_tool_call(*call)["ok"]
    return core


def shape(core: orvelin.TemporalCore) -> tuple[list[tuple[str, str]], list[str]]:
    """What a memory must hold whatever the clock said: versions by id and branch, in
    order, and the refuted branches."""
    return [(e.id, e.branch_id) for e in core.get_all_events()], sorted(core.get_refuted_branches())


def state(core: orvelin.TemporalCore) -> dict[str, Any]:
    """Everything about every version, as JSON, and the refuted branches in the store's order."""
    return {
        "versions": [
            [
                e.id,
                e.valid_from.isoformat(),
                e.valid_to.isoformat(),
                e.recorded_at.isoformat(),
                e.type,
                dict(e.data),
                list(e.causal_links),
                e.branch_id,
                e.confidence,
            ]
            for e in core.get_all_events()
        ],
        "refuted": core.get_refuted_branches(),
    }


def _on_main(events: list[Any]) -> int:
    """Versions on main: prunes never remove them, so their number only grows."""
    return sum(1 for e in events if (e["branch_id"] if isinstance(e, dict) else e.branch_id) == "main")


def _finished(memory: Any, writers: list[str]) -> bool:
    return {f"{w}-done" for w in writers} <= set(memory.core.get_refuted_branches())


def _wait_for(memory: Any, writers: list[str], deadline: float) -> None:
    seen = 0
    while True:
        memory.refresh()
        events = memory.core.get_all_events()
        if _on_main(events) < seen:
            raise RuntimeError(f"went back in time: {seen} versions on main, then {_on_main(events)}")
        seen = _on_main(events)
        if _finished(memory, writers):
            return
        if time.monotonic() > deadline:
            raise RuntimeError("the writers did not finish before the deadline")
        time.sleep(0.01)


def main(argv: list[str]) -> int:
    from orvelin_agent import open_memory

    deadline = time.monotonic() + 120
    role, url = argv[0], argv[1]
    with open_memory(url) as memory:
        if role == "writer":
            prefix, count, writers = argv[2], int(argv[3]), argv[4].split(",")
            make_changes(memory, prefix, 0, count, lambda k: None)
            if not memory.call("refute_branch", {"branch": f"{prefix}-done"})["ok"]:
                raise RuntimeError("cannot say the writer is done")
        else:
            writers = argv[2].split(",")
            seen = 0
            while not _finished(memory, writers) and time.monotonic() < deadline:
                events = memory.call("get_all_events", {})["result"]
                if _on_main(events) < seen:
                    raise RuntimeError(f"went back in time: {seen} versions on main, then {_on_main(events)}")
                seen = _on_main(events)
                time.sleep(0.005)
        _wait_for(memory, writers, deadline)
        print(json.dumps(state(memory.core)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
