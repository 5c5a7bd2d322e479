"""Bulk reads as Arrow: the whole store into a pyarrow.Table and a polars DataFrame, a day's
window as Arrow, and a DuckDB group-by over the stream, end to end. Each call makes a fresh
events table, since one is read once; only orvelin answers these rows."""

from __future__ import annotations

from .loading import Loaded

GROUP_BY_TYPE = "select type, count(*) as n from events group by type order by type"


def run(bench, s: Loaded):
    try:
        import duckdb
        import polars
        import pyarrow
    except ImportError as err:  # the Arrow consumers are peers of the run, not of orvelin
        bench.log(f"Arrow rows skipped: {err}")
        return
    n, q = s.n, s.q
    orv = s.cs["orvelin"]
    core, TW = orv.core, orv.m.TimeWindow

    def whole_store_pyarrow():
        return pyarrow.table(core.events_table(versions="stored"))

    def whole_store_polars():
        return polars.DataFrame(core.events_table(versions="stored"))

    def window_as_arrow(start, end):
        return pyarrow.table(core.events_table(window=TW(start, end), versions="all"))

    def duckdb_group_by_type():
        events = core.events_table(versions="stored")
        assert events is not None  # DuckDB finds it by its name in GROUP_BY_TYPE
        return duckdb.sql(GROUP_BY_TYPE).fetchall()

    def rows(table):
        return table.num_rows if hasattr(table, "num_rows") else len(table)

    # The first read of each consumer loads its own lazy parts: not what a row should time.
    whole_store_pyarrow(), whole_store_polars(), duckdb_group_by_type()
    bench.measure(
        "events_table, whole store into pyarrow.Table",
        n,
        [("orvelin", whole_store_pyarrow, rows)],
        [()],
        items=rows,
        group="arrow",
    )
    bench.measure(
        "events_table, whole store into polars.DataFrame",
        n,
        [("orvelin", whole_store_polars, rows)],
        [()],
        items=rows,
        group="arrow",
    )
    bench.measure(
        "window 1 day as Arrow (pyarrow.Table)",
        n,
        [("orvelin", window_as_arrow, rows)],
        q.windows["1 day"],
        items=rows,
        group="arrow",
    )
    bench.measure(
        "DuckDB group by type over events_table",
        n,
        [("orvelin", duckdb_group_by_type, len)],
        [()],
        items=lambda r: sum(count for _, count in r),
        group="arrow",
    )
