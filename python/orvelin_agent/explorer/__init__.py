"""The explorer: an agent's memory as one HTML file that any browser opens without a network.

    from orvelin_agent import explore

    explore(core, "explorer.html")                      # a TemporalCore
    with open_memory("sqlite:///memory.db") as memory:
        explore(memory, "explorer.html", max_events=5000)

One lane per branch, events as bars over valid time coloured by type, zoom and pan, every
field on hover, causes and effects highlighted on click, an as-of slider over recording
time and a text filter. Drawing needs Bokeh: ``pip install "orvelin[explore]"``.
``orvelin-memory explore URL`` does the same from a shell.
"""

from __future__ import annotations

import os
from contextlib import AbstractContextManager, nullcontext
from datetime import datetime
from typing import Any

import orvelin

from orvelin_agent.explorer.data import Exploration, gather

__all__ = ["DEFAULT_MAX_EVENTS", "Exploration", "explore"]

DEFAULT_MAX_EVENTS = 20000

Window = orvelin.TimeWindow | tuple[datetime, datetime]


def explore(
    memory_or_core: Any,
    path: str | os.PathLike[str],
    *,
    window: Window | None = None,
    as_of: datetime | None = None,
    max_events: int = DEFAULT_MAX_EVENTS,
) -> Exploration:
    """Writes the explorer page of a store to `path` and returns what it shows.

    `memory_or_core` is a TemporalCore or a durable memory (anything with ``.core``; a
    memory's ``refresh()`` runs first, and its ``lock`` is held while reading when it has
    one). `window` limits the drawn versions to those whose valid time overlaps it (a
    TimeWindow or a pair of aware datetimes), `as_of` to those recorded by then. At most
    `max_events` versions are drawn: above that, the newest part of the window, and the page
    says what it left out.
    """
    core, source, lock = _store_of(memory_or_core)
    span = _window(window)
    for name, value in (("as_of", as_of), *(("window", t) for t in span or ())):
        if value is not None and value.utcoffset() is None:
            raise ValueError(f"{name} must be an aware datetime (with a time zone)")
    from orvelin_agent.explorer import page  # Bokeh only once a page is drawn

    with lock:
        exploration = gather(core, source=source, window=span, as_of=as_of, max_events=max_events)
    page.write(exploration, path)
    return exploration


def _store_of(memory_or_core: Any) -> tuple[orvelin.TemporalCore, str, AbstractContextManager[Any]]:
    if isinstance(memory_or_core, orvelin.TemporalCore):
        return memory_or_core, "a TemporalCore", nullcontext()
    core = getattr(memory_or_core, "core", None)
    if not isinstance(core, orvelin.TemporalCore):
        raise TypeError(f"explore takes a TemporalCore or a memory with a .core, not {type(memory_or_core).__name__}")
    refresh = getattr(memory_or_core, "refresh", None)
    if callable(refresh):
        refresh()
    lock = getattr(memory_or_core, "lock", None)
    source = str(getattr(memory_or_core, "url", "a memory"))
    return core, source, lock if isinstance(lock, AbstractContextManager) else nullcontext()


def _window(window: Window | None) -> tuple[datetime, datetime] | None:
    if window is None:
        return None
    if isinstance(window, orvelin.TimeWindow):
        return window.start, window.end
    start, end = window
    return start, end
