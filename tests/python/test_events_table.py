"""Events tables as each Arrow consumer reads them: every column with the right values, the
rows each `versions` choice holds, a table read once, and rows that stay as they were copied."""

from __future__ import annotations

import gc
from collections.abc import Callable
from datetime import datetime
from typing import Any

import duckdb
import orvelin
import polars
import pyarrow
import pytest
from conftest import make_event, ts
from orvelin_agent import open_memory

# One row as the tests compare it: id, branch, type, the three times, confidence, the data
# entries in key order, the links, the position.
type Row = tuple[str, str, str, datetime, datetime, datetime, float, tuple[tuple[str, str], ...], tuple[str, ...], int]

LARGE_DATA = {f"key{i:04}": "x" * 100 + str(i) for i in range(2000)}


@pytest.fixture
def core() -> orvelin.TemporalCore:
    """Two versions of one id, non-ASCII text, a large data map and a refuted branch."""
    store = orvelin.TemporalCore()
    store.add_event(make_event("sensor", 0, 10, 1, type="perception", data={"unit": "°C"}, confidence=0.9))
    store.add_event(
        make_event("décision", 20, 30, 3, type="action", data={"note": "日本語 ✓"}, links=["sensor", "sensor"])
    )
    store.add_event(make_event("bulk", 100, 200, 4, type="batch", data=LARGE_DATA))
    store.add_event(make_event("sensor", 0, 12, 5, type="perception", data={"unit": "K"}, confidence=0.5))
    store.add_event(make_event("guess", 40, 50, 6, type="prédiction", links=["décision"], branch="what-if"))
    store.refute_branch("what-if")
    return store


def expected_rows(store: orvelin.TemporalCore, events: list[orvelin.TemporalEvent]) -> list[Row]:
    stored = store.get_all_events()
    return [
        (
            e.id,
            e.branch_id,
            e.type,
            e.valid_from,
            e.valid_to,
            e.recorded_at,
            e.confidence,
            tuple(sorted(e.data.items())),
            tuple(e.causal_links),
            stored.index(e),
        )
        for e in events
    ]


def current(store: orvelin.TemporalCore, **where: Any) -> list[orvelin.TemporalEvent]:
    """What get() returns for each id, earliest valid_from first as a window scans."""
    ids = dict.fromkeys(e.id for e in store.get_all_events())
    found = [store.get(id, **where) for id in ids]
    return sorted((e for e in found if e is not None), key=lambda e: (e.valid_from, store.get_all_events().index(e)))


EVERYTHING = orvelin.TimeWindow(ts(-1000), ts(1000))

# name -> (events_table keywords, the events it must hold, in order)
CASES: dict[str, tuple[dict[str, Any], Callable[[orvelin.TemporalCore], list[orvelin.TemporalEvent]]]] = {
    "current": ({}, current),
    "current_as_of": ({"as_of": ts(3)}, lambda c: current(c, as_of=ts(3))),
    "current_window": (
        {"window": orvelin.TimeWindow(ts(11), ts(150))},
        lambda c: c.query_range(orvelin.TimeWindow(ts(11), ts(150)), versions="current"),
    ),
    "all": ({"versions": "all"}, lambda c: c.query_range(EVERYTHING)),
    "all_window": (
        {"versions": "all", "window": orvelin.TimeWindow(ts(5), ts(25))},
        lambda c: c.query_range(orvelin.TimeWindow(ts(5), ts(25))),
    ),
    "stored": ({"versions": "stored"}, lambda c: c.get_all_events()),
    "refuted_branch": ({"branch": "what-if"}, lambda c: current(c, branch="what-if")),
    "refuted_branch_all": (
        {"branch": "what-if", "versions": "all"},
        lambda c: c.query_range(EVERYTHING, branch="what-if"),
    ),
    "unknown_branch": ({"branch": "nowhere"}, lambda c: []),
    "empty_window": ({"window": orvelin.TimeWindow(ts(500), ts(600))}, lambda c: []),
}


def read_pyarrow(table: object) -> list[Row]:
    return [_row(r, data=tuple(r["data"])) for r in pyarrow.table(table).to_pylist()]


def read_polars(table: object) -> list[Row]:
    return [_row(r, data=tuple(r["data"].items())) for r in polars.DataFrame(table).to_dicts()]


def read_duckdb(events: object) -> list[Row]:
    relation = duckdb.sql("select * from events")
    names = [column[0] for column in relation.description]
    return [
        _row(r, data=tuple(r["data"].items())) for r in (dict(zip(names, t, strict=True)) for t in relation.fetchall())
    ]


def select_from_events(events: object, query: str) -> list[tuple[Any, ...]]:
    """The rows of a DuckDB query over `events`, which it names as a table."""
    assert "from events" in query
    return duckdb.sql(query).fetchall()


def read_pandas(table: object) -> list[Row]:
    frame = pyarrow.table(table).to_pandas()
    return [
        _row(
            r,
            data=tuple(r["data"]),
            times={k: r[k].to_pydatetime() for k in ("valid_from", "valid_to", "recorded_at")},
        )
        for r in frame.to_dict("records")
    ]


def _row(r: dict[str, Any], *, data: tuple[tuple[str, str], ...], times: dict[str, datetime] | None = None) -> Row:
    t = times or r
    return (
        r["id"],
        r["branch_id"],
        r["type"],
        t["valid_from"],
        t["valid_to"],
        t["recorded_at"],
        r["confidence"],
        data,
        tuple(r["causal_links"]),
        int(r["position"]),
    )


READERS = {"pyarrow": read_pyarrow, "polars": read_polars, "duckdb": read_duckdb, "pandas": read_pandas}


@pytest.mark.parametrize("reader", READERS.values(), ids=READERS.keys())
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_each_consumer_reads_every_column(core, reader, case):
    where, events = case
    assert reader(core.events_table(**where)) == expected_rows(core, events(core))


@pytest.mark.parametrize("versions", ["current", "all", "stored"])
def test_the_schema_is_fixed_whatever_the_rows(core, versions):
    schema = pyarrow.schema(core.events_table())
    assert pyarrow.table(core.events_table(versions=versions)).schema == schema
    assert pyarrow.table(orvelin.TemporalCore().events_table(versions=versions)).schema == schema
    assert [(f.name, str(f.type)) for f in schema] == [
        ("id", "string"),
        ("branch_id", "dictionary<values=string, indices=int32, ordered=0>"),
        ("type", "dictionary<values=string, indices=int32, ordered=0>"),
        ("valid_from", "timestamp[us, tz=UTC]"),
        ("valid_to", "timestamp[us, tz=UTC]"),
        ("recorded_at", "timestamp[us, tz=UTC]"),
        ("confidence", "double"),
        ("data", "map<string, string, keys_sorted>"),
        ("causal_links", "list<item: string not null>"),
        ("position", "uint64"),
    ]


def test_a_table_is_read_once(core):
    table = core.events_table()
    assert len(table) == 3 and not table.consumed
    assert pyarrow.table(table).num_rows == 3
    assert table.consumed and len(table) == 3
    with pytest.raises(ValueError, match="already read"):
        polars.DataFrame(table)
    assert repr(table) == "<orvelin.EventsTable 3 rows, consumed>"
    assert pyarrow.schema(table) == pyarrow.schema(core.events_table())


def test_a_stream_released_unread_frees_its_rows(core):
    for _ in range(100):
        capsule = core.events_table(versions="stored").__arrow_c_stream__()
        del capsule
    reader = pyarrow.RecordBatchReader.from_stream(core.events_table())
    del reader
    gc.collect()


def test_the_rows_stay_as_copied(core):
    before = expected_rows(core, core.get_all_events())
    table = core.events_table(versions="stored")
    core.add_event(make_event("late", 0, 1, 9))
    core.prune_branch("main")
    del core
    gc.collect()
    assert read_pyarrow(table) == before


@pytest.mark.parametrize(
    ("where", "message"),
    [
        ({"versions": "newest"}, "versions must be 'current', 'all' or 'stored', not 'newest'"),
        ({"versions": "stored", "branch": "main"}, "takes no window, as_of or branch"),
        ({"versions": "stored", "as_of": ts(1)}, "takes no window, as_of or branch"),
        ({"versions": "stored", "window": EVERYTHING}, "takes no window, as_of or branch"),
    ],
    ids=["unknown_versions", "stored_branch", "stored_as_of", "stored_window"],
)
def test_bad_arguments_are_refused(core, where, message):
    with pytest.raises(ValueError, match=message):
        core.events_table(**where)
    assert len(core) == 5


def test_a_memory_table_outlives_the_memory(tmp_path):
    memory = open_memory(f"sqlite:///{tmp_path}/memory.db")
    memory.core.add_event(make_event("noted", 0, 1, 1, data={"clé": "valeur"}))
    events = memory.events_table(versions="all")
    memory.close()
    with pytest.raises(ValueError, match="closed"):
        memory.events_table()
    assert select_from_events(events, "select id, data['clé'] from events") == [("noted", "valeur")]
