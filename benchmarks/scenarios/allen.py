"""Allen relations: a source's interval against every stored version (find_related)."""

from __future__ import annotations

from .graph import srt, srt_rows
from .loading import Loaded


def run(bench, s: Loaded):
    n, q, cs = s.n, s.q, s.cs
    orv, py, sq = cs["orvelin"], cs["pure-Python"], cs["SQLite"]
    for rel, label in [(0, "precedes"), (1, "meets"), (2, "overlaps"), (8, "during")]:
        kind = "bounded" if rel in (0, 1, 11, 12) else "unbounded"
        bench.measure(
            f"find_related {label} ({kind})",
            n,
            [
                ("orvelin", orv.find_related, srt),
                ("pure-Python", py.find_related, srt),
                ("SQLite", sq.find_related, srt_rows),
            ],
            [(source, rel) for source in q.allen_sources],
            group="allen",
            note="50 sources",
        )
