"""Get the latest version of an id, with and without an as-of ceiling and a branch."""

from __future__ import annotations

from .. import contenders as C
from .loading import Loaded, method


def one(x):
    return 0 if x is None else 1


def run(bench, s: Loaded):
    n, q, cs = s.n, s.q, s.cs
    orv, py, sq, dk = cs["orvelin"], cs["pure-Python"], cs["SQLite"], cs.get("DuckDB")
    as_ofs = q.as_ofs
    variants = [
        ("get latest", [(i,) for i in q.get_ids]),
        ("get latest, as_of", [(i, as_ofs[k % 3]) for k, i in enumerate(q.get_ids)]),
        ("get latest, branch main", [(i, None, "main") for i in q.get_ids]),
        ("get latest, as_of + branch main", [(i, as_ofs[k % 3], "main") for k, i in enumerate(q.get_ids)]),
    ]
    for label, args in variants:
        bench.measure(
            label,
            n,
            [
                ("orvelin", orv.get, orv.key_event),
                ("pure-Python", py.get, py.key_event),
                ("SQLite", sq.get, sq.key_event),
                ("networkx", None, None),
                ("intervaltree", None, None),
                ("DuckDB", method(dk, "get"), C.SQLite.key_event),
            ],
            args,
            items=one,
            group="get",
            note="200 ids, 10% unknown",
        )
