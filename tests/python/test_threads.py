"""Several Python threads on one store: long calls let other threads run, calls on one store
stay serialised and answer as one thread would, a read is cancelled from another thread, and
arguments are the caller's no longer once a call has released the interpreter lock.

Whether another thread ran during a call is observed without any timing: the interpreter's
switch interval is raised far beyond the test's length, so a thread waiting for the
interpreter lock gets it only when the running thread releases it of its own accord.
"""

from __future__ import annotations

import json
import sys
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from datetime import timedelta

import orvelin
import pytest
from conftest import EPOCH, make_event, ts

CHAIN = 60_000
NS = 1_000_000_000


@pytest.fixture(scope="module")
def big() -> orvelin.TemporalCore:
    """A causal chain long enough that reading it takes many milliseconds."""
    core = orvelin.TemporalCore()
    for i in range(CHAIN):
        core.add_event(
            make_event(
                f"c{i}", i, i + 2, i, type="step", data={"n": str(i), "pad": "x" * 30}, links=[f"c{i - 1}"] if i else []
            )
        )
    return core


@contextmanager
def no_preemption() -> Iterator[None]:
    """Threads switch only where the running one releases the interpreter lock itself."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


class Observer:
    """A thread that counts the moments it runs while the main thread is inside a call."""

    def __init__(self, on_inside: Callable[[], None] | None = None) -> None:
        self.inside = False
        self.seen = 0
        self._on_inside = on_inside
        self._stop = threading.Event()
        self._started = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        self._started.set()
        while not self._stop.is_set():
            if self.inside:
                self.seen += 1
                if self._on_inside is not None:
                    self._on_inside()
            self._stop.wait(0.0005)  # releases the interpreter lock

    def __enter__(self) -> Observer:
        self._thread.start()
        self._started.wait()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()

    def during(self, call: Callable[[], object]) -> object:
        self.inside = True
        try:
            return call()
        finally:
            self.inside = False


def repeated(call: Callable[[], object], times: int) -> Callable[[], object]:
    """A call of a millisecond or so, made often enough that the observer cannot miss all."""
    return lambda: [call() for _ in range(times)]


def long_calls(core: orvelin.TemporalCore) -> list[tuple[str, Callable[[], object]]]:
    engine = orvelin.TemporalEngine(core)
    tools = orvelin.LLMToolAdapter(core, engine)
    tail = f"c{CHAIN - 1}"
    mutation = make_event("what-if", CHAIN + 5, CHAIN + 6, CHAIN + 5, links=[tail])
    window = orvelin.TimeWindow(EPOCH, ts(CHAIN))
    return [
        ("get_all_events", core.get_all_events),
        ("query_range", lambda: core.query_range(window)),
        ("get_ancestors", repeated(lambda: core.get_ancestors(tail), 20)),
        ("explain_with", lambda: engine.explain_with("what-if", mutation)),
        ("what_happened_during", lambda: engine.what_happened_during(window)),
        ("clone", repeated(core.clone, 20)),
        ("handle_tool_call", lambda: tools.handle_tool_call("explain", {"id": tail})),
        ("call_tool_text", lambda: tools.call_tool_text("get_all_events", None)),
        ("has_cycle", repeated(core.has_cycle, 100)),
    ]


@pytest.mark.parametrize("index", range(9), ids=[name for name, _ in long_calls(orvelin.TemporalCore())])
def test_another_thread_runs_while_a_long_call_works(big, index):
    _, call = long_calls(big)[index]
    with no_preemption(), Observer() as observer:
        observer.during(call)
    assert observer.seen > 0


def test_the_observer_sees_nothing_while_the_interpreter_lock_is_held():
    """The control: Python code that never releases the lock leaves the observer idle."""
    with no_preemption(), Observer() as observer:
        observer.during(lambda: sum(i * i for i in range(300_000)))
    assert observer.seen == 0


def test_save_and_load_release_the_interpreter_lock(big, tmp_path):
    path = tmp_path / "big.orv"
    loaded = orvelin.TemporalCore()
    with no_preemption(), Observer() as saving:
        saving.during(lambda: orvelin.TemporalPersistence(big).save(str(path)))
    with no_preemption(), Observer() as loading:
        loading.during(lambda: orvelin.TemporalPersistence(loaded).load(str(path)))
    assert saving.seen > 0 and loading.seen > 0
    assert len(loaded) == len(big)


# ---- cancellation from another thread -----------------------------------------------------


@pytest.mark.parametrize(
    ("tool", "args"),
    [
        ("get_all_events", None),
        (
            "explain_with",
            {
                "target_id": "what-if",
                "mutation": {
                    "id": "what-if",
                    "valid_from": (CHAIN + 5) * NS,
                    "valid_to": (CHAIN + 6) * NS,
                    "causal_links": [f"c{CHAIN - 1}"],
                },
            },
        ),
        ("query_range", {"start": 0, "end": CHAIN * NS}),
    ],
)
def test_a_read_cancelled_from_another_thread_ends_cancelled_and_changes_nothing(big, tool, args):
    tools = orvelin.LLMToolAdapter(big, orvelin.TemporalEngine(big))
    token = orvelin.CancelToken()
    before = (len(big), big.summary(), repr(big))
    # The observer runs only while the call has released the interpreter lock: it cancels
    # the call under way.
    with no_preemption(), Observer(on_inside=token.cancel) as observer:
        reply = observer.during(lambda: tools.call_tool_text(tool, args, cancel=token))
    assert observer.seen > 0
    assert json.loads(reply) == {"ok": False, "error": f"{tool}: cancelled"}
    assert (len(big), big.summary(), repr(big)) == before
    assert big.get("what-if") is None
    assert tools.call_tool_text("get_event", {"id": "c0"}) == tools.call_tool_text("get_event", {"id": "c0"})


# ---- serialisation ------------------------------------------------------------------------

WRITERS = 3
STEPS = 150


def whole_state(core: orvelin.TemporalCore) -> list[tuple]:
    return [
        (e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, e.data, e.causal_links, e.branch_id, e.confidence)
        for e in core.get_all_events()
    ]


def writer_event(writer: int, step: int) -> orvelin.TemporalEvent:
    """Each writer extends a chain of its own; every tenth event is a projection."""
    return make_event(
        f"w{writer}-{step}",
        step,
        step + 3,
        1000 * writer + step,
        type=f"t{writer}",
        data={"step": str(step)},
        links=[f"w{writer}-{step - 1}"] if step else [],
        branch="main" if step % 10 else f"plan-{writer}",
    )


def test_threads_mixing_reads_and_writes_agree_with_a_replay_of_the_appends():
    """Writers append through every path, readers take whole views; afterwards every view
    must equal the store replayed up to the number of versions that view saw."""
    core = orvelin.TemporalCore()
    engine = orvelin.TemporalEngine(core)
    tools = orvelin.LLMToolAdapter(core, engine)
    views: list[tuple[str, int, object]] = []
    errors: list[BaseException] = []

    def write(writer: int) -> None:
        for step in range(STEPS):
            event = writer_event(writer, step)
            path = step % 3
            if path == 0:
                (core.add_event if event.branch_id == "main" else core.add_projection)(event)
            else:
                args = {
                    "id": event.id,
                    "valid_from": step * NS,
                    "valid_to": (step + 3) * NS,
                    "recorded_at": (1000 * writer + step) * NS,
                    "type": event.type,
                    "data": event.data,
                    "causal_links": event.causal_links,
                    "branch_id": event.branch_id,
                }
                name = "add_event" if event.branch_id == "main" else "add_projection"
                reply = (
                    tools.handle_tool_call(name, args) if path == 1 else json.loads(tools.call_tool_text(name, args))
                )
                assert reply == {"ok": True, "result": {"status": "added"}}, reply

    def read(reader: int) -> None:
        for step in range(STEPS):
            kind = (reader + step) % 5
            if kind == 0:
                state = whole_state(core)
                views.append(("state", len(state), state))
            elif kind == 1:
                result = json.loads(tools.call_tool_text("get_all_events", None))["result"]
                views.append(("text", len(result), [e["id"] for e in result]))
            elif kind == 2:
                summary = core.summary()
                views.append(("summary", summary["versions"], summary))
            elif kind == 3:
                window = core.query_range(orvelin.TimeWindow(EPOCH, ts(10**6)), branch="main")
                views.append(("window", -1, [e.id for e in window]))
            else:
                ancestors = core.get_ancestors(f"w0-{STEPS // 2}")
                views.append(("ancestors", -1, ancestors))

    def guarded(work: Callable[[int], None], number: int) -> Callable[[], None]:
        def run() -> None:
            try:
                work(number)
            except BaseException as error:  # reported by the main thread
                errors.append(error)

        return run

    threads = [threading.Thread(target=guarded(write, w)) for w in range(WRITERS)]
    threads += [threading.Thread(target=guarded(read, r)) for r in range(3)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads as often as the interpreter can
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == []

    # The replay: the versions in the order the store serialised the appends.
    order = whole_state(core)
    assert len(order) == WRITERS * STEPS
    for writer in range(WRITERS):  # each writer's own appends keep its order
        mine = [row[0] for row in order if row[0].startswith(f"w{writer}-")]
        assert mine == [f"w{writer}-{step}" for step in range(STEPS)]
    for kind, seen, view in views:
        if kind == "state":
            assert view == order[:seen]
        elif kind == "text":
            assert view == [row[0] for row in order[:seen]]
        elif kind == "summary":
            assert view == summary_of(order[:seen])
        elif kind == "window":
            assert view == window_ids(order[: len(view_prefix(order, view))])
        else:  # ancestors: the whole chain or nothing, never a part of it
            assert view in ([], [f"w0-{step}" for step in range(STEPS // 2 - 1, -1, -1)])


def view_prefix(order: list[tuple], ids: list[str]) -> list[tuple]:
    """The shortest prefix of the appends holding every main version a window listed."""
    wanted = set(ids)
    end = 0
    for position, row in enumerate(order):
        if row[0] in wanted:
            end = position + 1
    prefix = order[:end]
    assert {row[0] for row in prefix if row[7] == "main"} == wanted
    return prefix


def window_ids(prefix: list[tuple]) -> list[str]:
    """What query_range on main over everything lists for these appends: by valid_from, then
    by append order."""
    rows = [(row[1], position, row[0]) for position, row in enumerate(prefix) if row[7] == "main"]
    return [row_id for _, _, row_id in sorted(rows)]


def summary_of(prefix: list[tuple]) -> dict:
    branches: dict[str, int] = {}
    for row in prefix:
        branches[row[7]] = branches.get(row[7], 0) + 1
    names = sorted(branches, key=lambda name: (name != "main", name))
    return {
        "versions": len(prefix),
        "ids": len({row[0] for row in prefix}),
        "valid_from": min((row[1] for row in prefix), default=None),
        "valid_to": max((row[2] for row in prefix), default=None),
        "branches": [{"name": name, "versions": branches[name], "refuted": False} for name in names],
    }


def test_adapters_over_two_stores_locked_in_opposite_orders_do_not_deadlock():
    """An adapter may take its engine from another store: its calls hold both mutexes, as a
    swap does. Both stores hold the same history, so swapping them changes no answer."""
    first, second = orvelin.TemporalCore(), orvelin.TemporalCore()
    for core in (first, second):
        for i in range(200):
            core.add_event(make_event(f"a{i}", i, i + 1, i, links=[f"a{i - 1}"] if i else []))
    crossed = [
        orvelin.LLMToolAdapter(first, orvelin.TemporalEngine(second)),
        orvelin.LLMToolAdapter(second, orvelin.TemporalEngine(first)),
    ]
    expected = json.loads(crossed[0].call_tool_text("explain", {"id": "a199"}))
    assert len(expected["result"]["causes"]) == 199

    def ask(adapter: orvelin.LLMToolAdapter) -> None:
        for _ in range(300):
            assert json.loads(adapter.call_tool_text("explain", {"id": "a199"})) == expected
            assert adapter.handle_tool_call("get_all_events", None)["ok"] is True

    def swap() -> None:
        for _ in range(600):
            first.swap(second)

    threads = [threading.Thread(target=ask, args=(adapter,)) for adapter in crossed]
    threads.append(threading.Thread(target=swap))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive(), "deadlocked"


# ---- arguments -----------------------------------------------------------------------------


def test_the_mutation_is_copied_before_the_interpreter_lock_is_released():
    """explain_with works on its own copy of the mutation while another thread changes the caller's."""
    core = orvelin.TemporalCore()
    for i in range(2000):
        core.add_event(make_event(f"c{i}", i, i + 1, i, links=[f"c{i - 1}"] if i else []))
    engine = orvelin.TemporalEngine(core)
    mutation = make_event("m", 3000, 3001, 3000, links=["c1999"])
    stop = threading.Event()

    def scribble() -> None:
        while not stop.is_set():
            mutation.causal_links = ["c5"]
            mutation.causal_links = ["c1999"]
            mutation.valid_from = ts(3000) + timedelta(microseconds=1)

    thread = threading.Thread(target=scribble)
    thread.start()
    try:
        for _ in range(50):
            causes = engine.explain_with("m", mutation).causes
            assert len(causes) in (6, 2000)
    finally:
        stop.set()
        thread.join()
