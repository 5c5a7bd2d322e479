"""Explanations: explain a thread tail, explain_with a hypothetical event linking one, and
explain_with two linked hypothetical events against appending them and explaining."""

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


def linked_pairs(py, targets):
    """Two hypothetical events per target: the first links the target, the second the first."""
    pairs = []
    for first in hypotheses(py, targets):
        second = list(first)
        second[0] = first[0] + "-then"
        second[1], second[2] = first[2] + timedelta(seconds=1), first[2] + timedelta(seconds=31)
        second[6] = [first[0]]
        pairs.append((first, tuple(second)))
    return pairs


def run_two_mutations(bench, s: Loaded, kexp_o):
    """The what-if with two events, against its yardstick: the same two appends and an
    explain on a copy of the store (target: at most 1.5x the yardstick)."""
    orv, py = s.cs["orvelin"], s.cs["pure-Python"]
    pairs = linked_pairs(py, s.q.explain_targets[10:20] or s.q.explain_targets[:10])
    ew = orv.engine.explain_with
    what_if = lambda target, a, b: ew(target, [orv.mutation(a), orv.mutation(b)])  # noqa: E731
    fork = orv.core.clone()
    fork_engine = orv.m.TemporalEngine(fork)

    def appended_then_explained(target, a, b):
        fork.add_event(orv.mutation(a))
        fork.add_event(orv.mutation(b))
        return fork_engine.explain(target)

    arglist = [(b[0], a, b) for a, b in pairs]
    rows = [
        bench.measure(
            op,
            s.n,
            [("orvelin", fn, kexp_o)],
            arglist,
            items=n_causes,
            group="explain",
            min_calls=2,
            budget=max(bench.budget, 3.0),
            warm=s.n < 1_000_000,
            note=note,
        )
        for op, fn, note in [
            ("explain_with (two linked events)", what_if, "append two, explain, undo both"),
            ("explain + two appends (yardstick)", appended_then_explained, "on a copy of the store"),
        ]
    ]
    # The what-if must answer as the appends do.
    for args in arglist[:3]:
        assert kexp_o(what_if(*args)) == kexp_o(fork_engine.explain(args[0])), args[0]
    what, yardstick = (row.orv.med if row.orv else None for row in rows)
    if what and yardstick:
        bench.log(f"explain_with two events / (explain + two appends) = {what / yardstick:.2f} (target <= 1.5)")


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
    run_two_mutations(bench, s, kexp_o)
