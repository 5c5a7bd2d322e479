"""Graph walks: causal closures from thread ends, the deep chain, the star's direct effects."""

from __future__ import annotations

from .loading import Loaded, method


def srt(r):
    return sorted(r)


def srt_rows(r):
    return sorted(x[0] for x in r)


def lst(r):
    return list(r)


def run(bench, s: Loaded):
    n, w, q, cs = s.n, s.w, s.q, s.cs
    orv, py, sq = cs["orvelin"], cs["pure-Python"], cs["SQLite"]
    nxp, rxp, dk = cs.get("networkx"), cs.get("rustworkx"), cs.get("DuckDB")
    rx_ids = (lambda r: rxp.ids_of(r)) if rxp is not None else None  # noqa: E731
    for label, attr, starts in [
        ("ancestors of a thread tail", "ancestors", q.anc_starts),
        ("descendants of a thread head", "descendants", q.desc_starts),
    ]:
        # pure-Python answers in the same breadth-first order and is checked exactly;
        # SQL and networkx give sets, checked as sets
        bench.measure(
            label,
            n,
            [
                ("orvelin", getattr(orv, attr), lst),
                ("pure-Python", getattr(py, attr), lst),
                ("SQLite", getattr(sq, attr), srt_rows, srt),
                ("networkx", method(nxp, attr), srt, srt),
                ("rustworkx", method(rxp, attr), rx_ids, srt),
                ("DuckDB", method(dk, attr), srt_rows, srt),
            ],
            [(start,) for start in starts],
            group="causal",
            note="~1,000 reachable",
        )
    bench.measure(
        "ancestors of the deep chain tail",
        n,
        [
            ("orvelin", orv.ancestors, lst),
            ("pure-Python", py.ancestors, lst),
            ("SQLite", sq.ancestors, srt_rows, srt),
            ("networkx", method(nxp, "ancestors"), srt, srt),
            ("rustworkx", method(rxp, "ancestors"), rx_ids, srt),
            ("DuckDB", method(dk, "ancestors") if n <= 100_000 else None, srt_rows, srt),
        ],
        [(w.chain_tail,)] * 5,
        group="causal",
        min_calls=1,
        note="chain of ~n/10 events",
    )
    bench.measure(
        "effects of the star centre",
        n,
        [
            ("orvelin", orv.effects, lst),
            ("pure-Python", py.effects, lst),
            ("SQLite", sq.effects, srt_rows, srt),
            ("networkx", method(nxp, "effects"), srt, srt),
            ("rustworkx", method(rxp, "effects"), rx_ids, srt),
        ],
        [("star",)] * 20,
        group="causal",
        note="direct effects, up to 10k",
    )
