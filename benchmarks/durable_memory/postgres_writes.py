"""PostgreSQL: one durable add_event, and a second process's memory catching up on another
one's changes."""

from __future__ import annotations

import time

from orvelin_agent import open_memory

from .cluster import pg_url, settle
from .data import to_event, to_json
from .measuring import Table, median
from .stores import Stores


def run(s: Stores, table: Table) -> None:
    print("postgresql", flush=True)
    shared = pg_url(s.server, "bulk")
    a = open_memory(shared)
    b = open_memory(shared)
    settle(s.server)
    pg_times = []
    for _ in range(s.repeat):
        t0 = time.perf_counter()
        envelope = a.call("add_event", to_json(next(s.calls)))
        pg_times.append(time.perf_counter() - t0)
        assert envelope["ok"]
    b.refresh()
    table.add(
        "one durable add_event through .call, PostgreSQL (median)",
        None,
        median(pg_times),
        None,
        None,
        "",
        "catches up, takes the lock, writes, commits: one transaction over a unix socket",
    )
    catch_up_calls, catch_up_commit = [], []
    for _ in range(3 if s.quick else 5):
        for _ in range(1000):
            a.call("add_event", to_json(next(s.calls)))
        t0 = time.perf_counter()
        b.refresh()
        catch_up_calls.append(time.perf_counter() - t0)
        for _ in range(1000):
            a.core.add_event(to_event(next(s.calls)))
        a.commit()
        t0 = time.perf_counter()
        b.refresh()
        catch_up_commit.append(time.perf_counter() - t0)
    assert len(a.core.get_all_events()) == len(b.core.get_all_events())
    table.add(
        "catch up on 1,000 foreign changes, PostgreSQL (median)",
        None,
        median(catch_up_calls),
        None,
        None,
        "≤ 50 ms",
        "1,000 add_event calls of another process, one row each",
    )
    table.add(
        "catch up on 1,000 foreign appends in one commit", None, median(catch_up_commit), None, None, "", "one row"
    )
    a.close()
    b.close()
