"""JSON tool calls, as an agent framework sends them: envelopes compared as dicts."""

from __future__ import annotations

from .. import contenders as C
from .loading import Loaded


def iso(dt):
    return dt.isoformat(timespec="milliseconds")[:-6] + "Z"


def ev_norm(d):
    if isinstance(d, dict) and d.get("recorded_at_ns", 0) > C.SYNTHETIC_LIMIT * 1000:
        return {**d, "recorded_at": "promoted", "recorded_at_ns": "promoted"}  # clock readings differ
    return d


def env_norm(env):
    res = env.get("result")
    if isinstance(res, dict):
        return {**env, "result": ev_norm(res)}
    if isinstance(res, list) and res and isinstance(res[0], dict):
        res = sorted(
            map(ev_norm, res),
            key=lambda d: (d["valid_from_ns"], d["id"], str(d["recorded_at_ns"]), d["branch_id"]),
        )
        return {**env, "result": res}
    return env


def env_items(env):
    res = env.get("result")
    return len(res) if isinstance(res, list) else 1


def run(bench, s: Loaded):
    n, q, cs = s.n, s.q, s.cs
    orv, py = cs["orvelin"], cs["pure-Python"]
    tool_sets = [
        ("tool get_event", [("get_event", {"id": i}) for i in q.get_ids]),
        (
            "tool query_range 1 min",
            [("query_range", {"start": iso(start), "end": iso(end)}) for start, end in q.windows["1 min"]],
        ),
        (
            "tool query_range 1 h",
            [("query_range", {"start": iso(start), "end": iso(end)}) for start, end in q.windows["1 h"][:50]],
        ),
        ("tool get_ancestors", [("get_ancestors", {"id": t}) for t in q.anc_starts]),
    ]
    for label, args in tool_sets:
        bench.measure(
            label,
            n,
            [
                ("orvelin", orv.tool, env_norm),
                ("pure-Python", py.tool, env_norm),
                ("SQLite", None, None),
                ("networkx", None, None),
                ("intervaltree", None, None),
                ("DuckDB", None, None),
            ],
            args,
            items=env_items,
            group="tools",
            note="pure-Python: json-shaped dicts by hand",
        )
