"""Explanations: explain a thread tail, and explain_with a hypothetical event linking one."""

from __future__ import annotations

from datetime import timedelta

from .. import workload as W
from ..workload import REC
from .loading import Loaded


def n_causes(x):
    return len(x.causes) if hasattr(x, "causes") else len(x[0]) if isinstance(x, tuple) else len(x)


def hypotheses(py, targets):
    """A hypothetical event per target, starting a second after it ends and linking it."""
    muts = []
    for k, tail in enumerate(targets):
        base = py.s.get(tail)
        vf = base[W.VT] + timedelta(seconds=1)
        muts.append(
            (
                f"hyp-{k}",
                vf,
                vf + timedelta(seconds=30),
                base[REC] + timedelta(seconds=2),
                "hypothesis",
                {"k00": "v1"},
                [tail],
                "main",
                1.0,
            )
        )
    return muts


def run(bench, s: Loaded):
    n, q, cs = s.n, s.q, s.cs
    orv, py, sq = cs["orvelin"], cs["pure-Python"], cs["SQLite"]
    kexp_o = lambda x: orv.key_explain(x)  # noqa: E731
    kexp_p = lambda x: py.key_explain(x)  # noqa: E731
    kexp_s = lambda x: sorted(sq.key_explain(x))  # noqa: E731
    kexp_os = lambda x: sorted(orv.key_explain(x))  # noqa: E731
    bench.measure(
        "explain a thread tail",
        n,
        [
            ("orvelin", orv.explain, kexp_o),
            ("pure-Python", py.explain, kexp_p),
            ("SQLite", sq.explain, kexp_s, kexp_os),
        ],
        [(t,) for t in q.explain_targets],
        items=n_causes,
        group="explain",
        note="completed causes only (the default)",
    )
    muts = hypotheses(py, q.explain_targets[:10])
    bench.measure(
        "explain_with (hypothetical event)",
        n,
        [
            ("orvelin", orv.explain_with, kexp_o),
            ("pure-Python", py.explain_with, kexp_p),
            ("SQLite", sq.explain_with, kexp_s, kexp_os),
        ],
        [(m[0], m) for m in muts],
        items=n_causes,
        group="explain",
        min_calls=2,
        budget=max(bench.budget, 3.0),
        warm=n < 1_000_000,
        note="orvelin and pure-Python append and undo; SQLite: savepoint",
    )
