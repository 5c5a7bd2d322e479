"""The order of a run: the Python boundary, then per size the scenarios on the loaded
contenders and the adversarial shape. The table keeps this order."""

from __future__ import annotations

import gc

from .scenarios import (
    adversarial,
    allen,
    arrow,
    boundary,
    burst,
    cycles,
    explain,
    get,
    graph,
    interleaved,
    loading,
    snapshots,
    tools,
    windows,
)

# Questions asked of the store as loaded, before any further append.
QUIESCENT = [get.run, windows.run, graph.run, cycles.acyclic, allen.run, explain.run, tools.run, arrow.run]
# Then appends: a burst, the agent loop, a back edge; then the stores as files.
CHANGING = [burst.run, interleaved.run, cycles.with_back_edge, snapshots.save_and_load]


def run_size(bench, n: int):
    s = loading.load(bench, n)
    for scenario in QUIESCENT + CHANGING:
        scenario(bench, s)
    if n >= bench.args.save_per_call_min:
        snapshots.save_per_call(bench, s)
    del s
    gc.unfreeze()
    gc.collect()


def run(bench):
    boundary.run(bench)
    for n in bench.args.sizes:
        run_size(bench, n)
        if not bench.args.no_adversarial:
            adversarial.run(bench, n)
