"""PostgreSQL memories shared between processes: concurrent writers and a reader converge,
writes are serialized into one order, a killed writer loses nothing acknowledged, and a
lost connection keeps changes pending until they can be written."""

from __future__ import annotations

import json
import os
import random
import signal
import subprocess
import sys
import time
import warnings
from pathlib import Path

import orvelin
import orvelin_agent
import psycopg
import pytest
from conftest import make_event
from durable_worker import make_changes, reference, shape, state
from orvelin_agent import open_memory
from orvelin_agent.memory import MemoryNotSaved, MemoryUnavailable
from orvelin_agent.memory.postgres import SCHEMA_VERSION
from postgres_cluster import memory_url, postgres_memory_url, postgres_server  # noqa: F401  (fixtures)

NEWER = SCHEMA_VERSION + 1

WORKER = Path(__file__).with_name("durable_worker.py")
EVENT = {"id": "x", "valid_from": 0, "valid_to": 0}


def _env() -> dict[str, str]:
    paths = [os.path.dirname(os.path.dirname(orvelin_agent.__file__)), os.path.dirname(orvelin.__file__)]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}


def ids(url: str) -> list[str]:
    with open_memory(url) as memory:
        return [e.id for e in memory.core.get_all_events()]


def test_two_writers_and_a_reader_converge_on_one_history(postgres_memory_url):
    url = postgres_memory_url
    count = 120
    total = sum(len(reference(prefix, count).get_all_events()) for prefix in ("a", "b"))
    commands = [
        [sys.executable, WORKER, "writer", url, "a", str(count), "a,b"],
        [sys.executable, WORKER, "writer", url, "b", str(count), "a,b"],
        [sys.executable, WORKER, "reader", url, "a,b"],
    ]
    processes = [
        subprocess.Popen(c, env=_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for c in commands
    ]
    outputs = []
    for process in processes:
        out, err = process.communicate(timeout=180)
        assert process.returncode == 0, err
        outputs.append(json.loads(out))
    with open_memory(url) as memory:
        fresh = state(memory.core)
        # Each writer's changes, in its own order, interleaved with the other's.
        for prefix in ("a", "b"):
            mine = [(e.id, e.branch_id) for e in memory.core.get_all_events() if e.id.startswith(prefix)]
            expected, _ = shape(reference(prefix, count))
            assert sorted(mine) == sorted(expected)
    assert len(fresh["versions"]) == total
    assert sorted(fresh["refuted"]) == sorted(
        shape(reference("a", count))[1] + shape(reference("b", count))[1] + ["a-done", "b-done"]
    )
    assert all(output == fresh for output in outputs)


def test_changes_of_others_arriving_on_top_of_local_ones_give_everyone_one_order(postgres_memory_url):
    url = postgres_memory_url
    with open_memory(url) as a, open_memory(url) as b:
        a.call("add_event", dict(EVENT, id="a1"))
        b.core.add_event(make_event("b-direct", 1, 2))  # held locally
        a.call("add_projection", dict(EVENT, id="a2", causal_links=["a1"], branch_id="plan"))
        assert b.call("refute_branch", {"branch": "plan"})["ok"]
        # b's own change comes after a's, as every process will replay it.
        assert [e.id for e in b.core.get_all_events()] == ["a1", "a2", "b-direct"]
        assert [c.hypothetical_event.id for c in b.core.why_not("a2")] == ["a2"]
        b.core.add_event(make_event("b-late", 3, 4, links=["a1"]))
        a.call("add_event", dict(EVENT, id="a3"))
        b.commit()  # catches up under the lock, then writes
        assert [e.id for e in b.engine.explain("b-late").causes] == ["a1"]  # the engine follows
        a.refresh()
        assert state(a.core) == state(b.core)
    with open_memory(url) as fresh:
        assert state(fresh.core)["versions"] == state(b.core)["versions"]


def test_reads_on_the_store_see_the_memory_as_of_the_last_catch_up(postgres_memory_url):
    url = postgres_memory_url
    with open_memory(url) as a, open_memory(url) as b:
        a.call("add_event", dict(EVENT, id="one"))
        assert b.core.get("one") is None
        assert b.call("get_event", {"id": "one"})["result"]["id"] == "one"
        a.call("add_event", dict(EVENT, id="two"))
        assert b.core.get("two") is None
        b.refresh()
        assert b.core.get("two") is not None


def test_memories_in_one_database_are_separate(postgres_server):
    first, second = memory_url(postgres_server), memory_url(postgres_server)
    with open_memory(first) as a, open_memory(second) as b:
        a.call("add_event", dict(EVENT, id="in-first"))
        b.call("add_event", dict(EVENT, id="in-second"))
    assert ids(first) == ["in-first"]
    assert ids(second) == ["in-second"]


def _admin(server: str):
    return psycopg.connect(server, autocommit=True)


def _terminate_connections_of(server: str, role: str) -> None:
    with _admin(server) as admin:
        admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = %s", (role,))
        for _ in range(500):
            if not admin.execute("SELECT count(*) FROM pg_stat_activity WHERE usename = %s", (role,)).fetchone()[0]:
                return
            time.sleep(0.01)


@pytest.fixture
def agent_role(postgres_server):
    """A role of its own, so that a test can cut its connections and refuse its logins."""
    role = f"agent_{os.getpid()}_{random.randrange(10**6)}"
    with _admin(postgres_server) as admin:
        admin.execute(f'CREATE ROLE "{role}" LOGIN SUPERUSER')
    yield role
    with _admin(postgres_server) as admin:
        admin.execute(f'ALTER ROLE "{role}" LOGIN')
        admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = %s", (role,))


def _as(server: str, role: str) -> str:
    return memory_url(server.replace("postgresql://orvelin@", f"postgresql://{role}@"))


def test_a_connection_cut_between_calls_is_replaced_without_a_failure(postgres_server, agent_role):
    url = _as(postgres_server, agent_role)
    with open_memory(url) as memory:
        memory.call("add_event", dict(EVENT, id="before"))
        _terminate_connections_of(postgres_server, agent_role)  # a server restart, an idle timeout
        assert memory.call("add_event", dict(EVENT, id="after"))["ok"]
        _terminate_connections_of(postgres_server, agent_role)
        assert memory.call("get_event", {"id": "after"})["ok"]
        _terminate_connections_of(postgres_server, agent_role)
        memory.refresh()
    assert ids(url) == ["before", "after"]


def test_a_server_out_of_reach_keeps_changes_pending_until_they_are_written(postgres_server, agent_role):
    url = _as(postgres_server, agent_role)
    with open_memory(url) as memory:
        memory.call("add_event", dict(EVENT, id="before"))
        with _admin(postgres_server) as admin:
            admin.execute(f'ALTER ROLE "{agent_role}" NOLOGIN')
        _terminate_connections_of(postgres_server, agent_role)

        envelope = memory.call("add_event", dict(EVENT, id="pending"))
        assert envelope["ok"] is False
        assert envelope["error"].startswith("add_event: applied in memory but not saved: cannot connect to ")
        assert memory.core.get("pending") is not None
        envelope = memory.call("get_all_events")
        assert envelope["ok"] is False
        assert envelope["error"].startswith(f"get_all_events: cannot catch up with {url}: cannot connect to ")
        memory.core.add_event(make_event("direct"))
        with pytest.raises(MemoryNotSaved, match="stay pending for the next commit"):
            memory.commit()
        with pytest.raises(MemoryUnavailable, match="cannot catch up with"):
            memory.refresh()

        with _admin(postgres_server) as admin:
            admin.execute(f'ALTER ROLE "{agent_role}" LOGIN')
        # The next call connects again and writes what waited, in order, then its own.
        assert memory.call("add_event", dict(EVENT, id="after"))["ok"]
    assert ids(url) == ["before", "pending", "direct", "after"]


def test_a_killed_writer_loses_nothing_acknowledged(postgres_memory_url, tmp_path):
    url = postgres_memory_url
    rng = random.Random(12)
    done = 0
    for round in range(12):
        read_fd, write_fd = os.pipe()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:  # the writer
            status = 1
            try:
                os.close(read_fd)
                with open_memory(url) as memory:
                    make_changes(memory, "k", done, done + 100_000, lambda k: os.write(write_fd, f"{k}\n".encode()))
                status = 0
            finally:
                os._exit(status)
        os.close(write_fd)
        time.sleep(rng.uniform(0.05, 0.4))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        with os.fdopen(read_fd) as acks:
            acked = [int(line) for line in acks.read().split()]
        with open_memory(url) as memory:
            held = shape(memory.core)
        # Every acknowledged change exactly once; at most the one in flight besides.
        acknowledged = done + len(acked)
        candidates = {n: shape(reference("k", n)) for n in (acknowledged, acknowledged + 1)}
        matching = [n for n, expected in candidates.items() if expected == held]
        assert matching, (round, acknowledged, held[0][-5:])
        done = matching[0]
    assert done > 12


def test_a_newer_schema_is_refused_without_changing_anything(postgres_server):
    database = f"newer_{os.getpid()}"
    with psycopg.connect(postgres_server.replace("/orvelin?", "/postgres?"), autocommit=True) as admin:
        admin.execute(f'CREATE DATABASE "{database}"')
    url = memory_url(postgres_server.replace("/orvelin?", f"/{database}?"), "shared")
    with open_memory(url) as memory:
        memory.call("add_event", dict(EVENT, id="kept"))
    conninfo = postgres_server.replace("/orvelin?", f"/{database}?")
    with psycopg.connect(conninfo, autocommit=True) as con:
        con.execute("UPDATE orvelin_metadata SET value = %s WHERE key = 'schema_version'", (str(NEWER),))
        before = con.execute("SELECT memory, seq, records FROM orvelin_changes ORDER BY memory, seq").fetchall()
    newer = f"have schema version {SCHEMA_VERSION + 1}, newer than this orvelin reads"
    for name in ("shared", "another"):
        with pytest.raises(MemoryUnavailable, match=newer):
            open_memory(memory_url(conninfo, name))
    with psycopg.connect(conninfo, autocommit=True) as con:
        assert con.execute("SELECT memory, seq, records FROM orvelin_changes ORDER BY memory, seq").fetchall() == before
        assert con.execute("SELECT name FROM orvelin_memories").fetchall() == [("shared",)]


def test_tables_of_schema_1_are_brought_to_the_current_schema_and_take_promotions(postgres_server):
    database = f"schema1_{os.getpid()}"
    with psycopg.connect(postgres_server.replace("/orvelin?", "/postgres?"), autocommit=True) as admin:
        admin.execute(f'CREATE DATABASE "{database}"')
    conninfo = postgres_server.replace("/orvelin?", f"/{database}?")
    with open_memory(memory_url(conninfo, "m")) as memory:
        memory.call("add_projection", dict(EVENT, id="p", branch_id="plan"))
    with psycopg.connect(conninfo, autocommit=True) as con:  # as schema 1 left them
        con.execute("ALTER TABLE orvelin_changes DROP CONSTRAINT orvelin_changes_kind_check")
        con.execute(
            "ALTER TABLE orvelin_changes ADD CONSTRAINT orvelin_changes_kind_check"
            " CHECK (kind IN ('append', 'refute', 'unrefute', 'prune'))"
        )
        con.execute("UPDATE orvelin_metadata SET value = '1' WHERE key = 'schema_version'")
    with open_memory(memory_url(conninfo, "m")) as memory:
        assert memory.call("promote_branch", {"branch": "plan"})["ok"] is True
    with open_memory(memory_url(conninfo, "m")) as memory:
        assert [b["status"] for b in memory.core.branches()] == ["promoted"]
    with psycopg.connect(conninfo, autocommit=True) as con:
        version = con.execute("SELECT value FROM orvelin_metadata WHERE key = 'schema_version'").fetchone()
        assert version == (str(SCHEMA_VERSION),) == ("3",)


def test_an_unreachable_server_is_reported_without_the_password():
    with pytest.raises(MemoryUnavailable) as raised:
        open_memory("postgresql://agent:s3cret@/orvelin?host=/nonexistent-orvelin-socket-dir&memory=m")
    message = str(raised.value)
    assert message.startswith("cannot connect to postgresql://agent:***@/orvelin?host=")
    assert "s3cret" not in message


def test_without_the_driver_the_message_names_the_extra_to_install(postgres_memory_url):
    code = (
        "import sys\n"
        "sys.modules['psycopg'] = None\n"
        "from orvelin_agent import open_memory\n"
        "from orvelin_agent.memory import MemoryUnavailable\n"
        "try:\n"
        f"    open_memory({postgres_memory_url!r})\n"
        "except MemoryUnavailable as err:\n"
        "    print(err)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], env=_env(), capture_output=True, text=True, timeout=60)
    assert run.stdout.strip() == 'PostgreSQL memories need psycopg: pip install "orvelin[postgresql]"', run.stderr
