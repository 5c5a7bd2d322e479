"""The Python boundary: setting and reading a datetime property, net of a float one."""

from __future__ import annotations

import gc
from datetime import UTC, datetime

from ..harness import fmt_t, pc

N = 200_000


def run(bench):
    m = bench.mod
    ev = m.TemporalEvent()
    dt = datetime(2024, 5, 1, 12, 0, 0, 123456, tzinfo=UTC)

    def loop(body, setup):
        ns = {"ev": ev, "dt": dt, "m": m, "UTC": UTC, "datetime": datetime}
        code = compile(f"def f():\n {setup}\n for _ in range({N}):\n  {body}\n", "<b>", "exec")
        exec(code, ns)
        f = ns["f"]
        best = []
        for _ in range(5):
            gc.disable()
            t0 = pc()
            f()
            best.append((pc() - t0) / N)
            gc.enable()
        return min(best)

    empty = loop("pass", "pass")
    items = [
        ("set a datetime field (ev.valid_from = dt)", "ev.valid_from = dt", "pass"),
        ("set a float field (ev.confidence = x), baseline", "ev.confidence = 0.5", "pass"),
        ("read a datetime field (ev.valid_from)", "ev.valid_from", "pass"),
        ("read a float field (ev.confidence), baseline", "ev.confidence", "pass"),
        ("build TemporalEvent()", "m.TemporalEvent()", "pass"),
        ("reference: dt.timestamp()", "dt.timestamp()", "pass"),
        ("reference: datetime.fromtimestamp(x, UTC)", "datetime.fromtimestamp(x, UTC)", "x = 1714564800.123456"),
    ]
    res = {}
    for label, body, setup in items:
        res[label] = loop(body, setup) - empty
    net_in = res[items[0][0]] - res[items[1][0]]
    net_out = res[items[2][0]] - res[items[3][0]]
    bench.boundary = [(k, v) for k, v in res.items()] + [
        ("datetime in, net of the float baseline (target <= 0.5 µs)", net_in),
        ("datetime out, net of the float baseline (target <= 0.3 µs)", net_out),
    ]
    for k, v in bench.boundary:
        bench.log(f"   {k:60s} {fmt_t(v)}")
