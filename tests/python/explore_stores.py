"""Stores for the explorer's tests: a morning with a moved meeting, a refuted and a promoted
prediction, an open-ended event and hostile text in every field."""

from __future__ import annotations

from datetime import UTC, datetime

import orvelin
from conftest import make_event, ts
from orvelin_agent.explorer.data import OPEN_END

# Text that would run as script or break out of an attribute or a JSON script tag, were it
# ever inserted as HTML. Each payload sets window.pwned when it runs.
HOSTILE = '</script><script>window.pwned=1</script><img src=x onerror="window.pwned=2">\'"&amp;$$x$$'
HOSTILE_BRANCH = f"plan/{HOSTILE}"


def minutes(n: float) -> float:
    """Seconds for `n` minutes after the epoch, as make_event takes them."""
    return n * 60


def morning() -> orvelin.TemporalCore:
    """A small store with every kind of thing the page draws."""
    core = orvelin.TemporalCore()
    add = core.add_event
    add(make_event("alarm", minutes(0), recorded_at=minutes(0), type="perception"))
    add(make_event("calendar", minutes(2), minutes(5), minutes(5), type="action", links=["alarm"]))
    add(make_event("meeting", minutes(150), minutes(165), minutes(5), type="calendar", links=["calendar"]))
    add(make_event("rain", minutes(10), minutes(240), minutes(12), type="perception", data={"source": "api"}))
    add(make_event("taxi-booked", minutes(30), minutes(31), minutes(31), type="action", links=["meeting", "rain"]))
    core.add_projection(
        make_event(
            "taxi-arrived",
            minutes(100),
            minutes(101),
            minutes(31),
            type="prediction",
            links=["taxi-booked"],
            branch="forecast",
            confidence=0.8,
        )
    )
    add(make_event("email", minutes(70), recorded_at=minutes(70), type="perception"))
    # The meeting moved: a later version of the same id.
    add(make_event("meeting", minutes(180), minutes(195), minutes(72), type="calendar", links=["calendar", "email"]))
    add(make_event("taxi-late", minutes(100), recorded_at=minutes(100), type="perception", links=["taxi-booked"]))
    # The late taxi refuted the forecast the moment it was recorded.
    core.refute_branch("forecast", at=ts(minutes(100)))
    add(make_event("tram", minutes(104), minutes(145), minutes(104), type="action", links=["taxi-late", "rain"]))
    core.add_projection(
        make_event("lunch-plan", minutes(300), minutes(330), minutes(110), type="plan", links=["tram"], branch="lunch")
    )
    core.promote_branch("lunch")
    subscription = make_event("subscription", minutes(60), recorded_at=minutes(60), type="contract")
    subscription.valid_to = OPEN_END
    add(subscription)
    # Hostile text in every field, on a branch with a hostile name.
    core.add_projection(
        make_event(
            HOSTILE,
            minutes(120),
            minutes(125),
            minutes(120),
            type=HOSTILE,
            data={HOSTILE: HOSTILE},
            links=["tram", HOSTILE],
            branch=HOSTILE_BRANCH,
            confidence=0.5,
        )
    )
    return core


def busy(count: int, *, start: datetime = datetime(2025, 3, 14, tzinfo=UTC)) -> orvelin.TemporalCore:
    """`count` one-minute events a minute apart, each caused by the one before."""
    core = orvelin.TemporalCore()
    base = (start - datetime(1970, 1, 1, tzinfo=UTC)).total_seconds()
    for n in range(count):
        links = [f"e{n - 1}"] if n else []
        core.add_event(
            make_event(f"e{n}", base + 60 * n, base + 60 * n + 60, base + 60 * n + 60, type=f"t{n % 3}", links=links)
        )
    return core
