"""What the explorer draws, gathered from a store's public Python API.

Nothing here imports the drawing library: the page (page.py) renders an `Exploration`, and
tests check what it holds against the store's own answers.

- Every version recorded by the chosen `as_of` and overlapping the chosen window is drawn,
  at most `max_events` of them; above that, the newest part of the window (by valid time).
- Each version knows when a later version of its id on its branch replaced it
  (`superseded_at`), so the page can replay what was believed at any recording time.
- The causal graph travels as each id's direct causes and effects (``get_causes`` and
  ``get_effects``, under the same visibility rules as ``get_ancestors`` and
  ``get_descendants``): the page walks them, so the file grows with the links, not with the
  square of the events.
"""

from __future__ import annotations

from collections import defaultdict
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from datetime import UTC, datetime, timedelta

import orvelin

__all__ = [
    "OPEN_END",
    "Density",
    "Exploration",
    "Lane",
    "Version",
    "gather",
    "iso",
]

# The latest instant the store holds: an event valid "until further notice" ends here.
OPEN_END = datetime(2262, 4, 11, 23, 47, 16, 854775, tzinfo=UTC)

# Bins of the density overview shown when the page leaves versions out.
DENSITY_BINS = 120


@dataclass(frozen=True, slots=True)
class Version:
    """One stored version of an event, as the page draws it."""

    index: int  # its place in the order the store added versions
    id: str
    type: str
    branch: str
    valid_from: datetime
    valid_to: datetime
    recorded_at: datetime
    confidence: float
    data: Mapping[str, str]
    causal_links: Sequence[str]
    superseded_at: datetime | None  # when a later version on its branch replaced it; None: never

    @property
    def open_end(self) -> bool:
        """True when it is valid until the latest instant the store holds."""
        return self.valid_to == OPEN_END

    def current_at(self, as_of: datetime) -> bool:
        """True when ``get(id, as_of, branch)`` returns this version."""
        return self.recorded_at <= as_of and (self.superseded_at is None or as_of < self.superseded_at)


@dataclass(frozen=True, slots=True)
class Lane:
    """A branch and what the page knows of its fate."""

    branch: str
    refuted: bool
    # When the refutation happened, from core.branches(); None means "as far back as the page
    # knows" (a refutation loaded from a snapshot of format 1 keeps no time).
    refuted_at: datetime | None = None
    # When its versions were copied onto main (the recording time of the copies); None when the
    # branch does not look promoted.
    promoted_at: datetime | None = None


@dataclass(frozen=True, slots=True)
class Density:
    """How many versions start in each bin of valid time, over the whole history."""

    start: datetime
    width: timedelta  # of one bin
    counts: tuple[int, ...]


@dataclass(frozen=True, slots=True)
class Exploration:
    """Everything one explorer page shows."""

    source: str  # what was explored, as the page names it (a memory URL, or "a TemporalCore")
    as_of: datetime | None  # the recording time the file shows at most; None: everything recorded
    lanes: tuple[Lane, ...]  # main first, then the other branches in order of appearance
    versions: tuple[Version, ...]  # the drawn versions, in the order the store added them
    causes: Mapping[str, tuple[str, ...]]  # direct causes of every id recorded by as_of
    effects: Mapping[str, tuple[str, ...]]  # direct effects of every id recorded by as_of
    recorded: int  # versions recorded by as_of, in the whole store
    in_window: int  # of those, the versions overlapping the asked window
    asked_window: tuple[datetime, datetime] | None  # the window asked for; None: all time
    shown_window: tuple[datetime, datetime] | None  # the window drawn, when narrower than asked
    density: Density | None  # over the whole history, when versions were left out
    max_events: int

    @property
    def left_out(self) -> int:
        """Versions of the asked window that the file does not hold."""
        return self.in_window - len(self.versions)

    def ancestors(self, event_id: str) -> list[str]:
        """Every transitive cause of `event_id`, breadth first, as ``get_ancestors`` answers."""
        return _walk(self.causes, event_id)

    def descendants(self, event_id: str) -> list[str]:
        """Every transitive effect of `event_id`, breadth first, as ``get_descendants`` answers."""
        return _walk(self.effects, event_id)


def iso(t: datetime) -> str:
    """`t` as ISO 8601 text in UTC with microseconds, e.g. 2025-03-14T07:00:00.000000Z."""
    return t.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def gather(
    core: orvelin.TemporalCore,
    *,
    source: str = "a TemporalCore",
    window: tuple[datetime, datetime] | None = None,
    as_of: datetime | None = None,
    max_events: int = 20000,
) -> Exploration:
    """Reads what the page shows from `core`; see the module's text for the rules."""
    if max_events < 1:
        raise ValueError(f"max_events must be at least 1, not {max_events}")
    if window is not None and window[0] > window[1]:
        raise ValueError(f"the window starts after it ends: {iso(window[0])} > {iso(window[1])}")

    stored = core.get_all_events()
    # A branch refuted after the as-of time was still open then.
    refuted = {
        b["name"]: b["refuted_at"]
        for b in core.branches()
        if b["status"] == "refuted" and (as_of is None or b["refuted_at"] is None or b["refuted_at"] <= as_of)
    }
    recorded = [(i, e) for i, e in enumerate(stored) if as_of is None or e.recorded_at <= as_of]
    superseded = _superseded_times(recorded)
    in_window = [(i, e) for i, e in recorded if window is None or _overlaps(e, window[0], window[1])]

    drawn, shown_window = _newest_part(in_window, window, max_events)
    versions = tuple(_version(i, e, superseded[i]) for i, e in drawn)
    ids = dict.fromkeys(e.id for _, e in recorded)
    causes = {event_id: tuple(core.get_causes(event_id, as_of)) for event_id in ids}
    effects = {event_id: tuple(core.get_effects(event_id, as_of)) for event_id in ids}
    return Exploration(
        source=source,
        as_of=as_of,
        lanes=_lanes(recorded, refuted),
        versions=versions,
        causes=causes,
        effects=effects,
        recorded=len(recorded),
        in_window=len(in_window),
        asked_window=window,
        shown_window=shown_window,
        density=_density(e for _, e in recorded) if shown_window is not None else None,
        max_events=max_events,
    )


# ---- versions and their replacement -----------------------------------------------------

_Indexed = tuple[int, orvelin.TemporalEvent]


def _superseded_times(recorded: Sequence[_Indexed]) -> dict[int, datetime | None]:
    """When each version stopped being what ``get(id, as_of, branch)`` returns.

    The latest recording time wins; among equal ones, the version added first. So of the
    versions sharing a recording time only the first added is ever current, from that time
    until the next later recording time of its id and branch; the others never are (they are
    superseded at the very time they were recorded).
    """
    groups: dict[tuple[str, str], list[_Indexed]] = defaultdict(list)
    for item in recorded:
        groups[(item[1].id, item[1].branch_id)].append(item)
    superseded: dict[int, datetime | None] = {}
    for group in groups.values():
        group.sort(key=lambda item: (item[1].recorded_at, item[0]))
        later: datetime | None = None  # the next later recording time, walking backwards
        for position in range(len(group) - 1, -1, -1):
            index, event = group[position]
            first_of_its_time = position == 0 or group[position - 1][1].recorded_at != event.recorded_at
            superseded[index] = later if first_of_its_time else event.recorded_at
            if first_of_its_time:
                later = event.recorded_at
    return superseded


def _version(index: int, e: orvelin.TemporalEvent, superseded_at: datetime | None) -> Version:
    return Version(
        index=index,
        id=e.id,
        type=e.type,
        branch=e.branch_id,
        valid_from=e.valid_from,
        valid_to=e.valid_to,
        recorded_at=e.recorded_at,
        confidence=e.confidence,
        data=e.data,
        causal_links=tuple(e.causal_links),
        superseded_at=superseded_at,
    )


def _overlaps(e: orvelin.TemporalEvent, start: datetime, end: datetime) -> bool:
    # As the store's windows: both ends inclusive, touching counts.
    return e.valid_from <= end and e.valid_to >= start


# ---- the newest part of a window that is too full ---------------------------------------

_MICROSECOND = timedelta(microseconds=1)


def _newest_part(
    in_window: Sequence[_Indexed], window: tuple[datetime, datetime] | None, max_events: int
) -> tuple[list[_Indexed], tuple[datetime, datetime] | None]:
    """The versions to draw and, when that is not all of them, the window they fill.

    The shown window ends where the asked one ends (or at the latest end of any version) and
    starts just after the end of the first version that would not fit, so it holds exactly
    the versions drawn: those that end latest.
    """
    if len(in_window) <= max_events:
        return list(in_window), None
    ends = sorted((e.valid_to for _, e in in_window), reverse=True)
    first_left_out = ends[max_events]
    start = first_left_out + _MICROSECOND
    end = window[1] if window is not None else ends[0]
    return [(i, e) for i, e in in_window if e.valid_to >= start], (start, max(start, end))


def _density(events: Iterable[orvelin.TemporalEvent]) -> Density | None:
    starts = [e.valid_from for e in events]
    if not starts:
        return None
    first, last = min(starts), max(starts)
    width = max((last - first) / DENSITY_BINS, _MICROSECOND)
    counts = [0] * DENSITY_BINS
    for t in starts:
        counts[min(int((t - first) / width), DENSITY_BINS - 1)] += 1
    return Density(start=first, width=width, counts=tuple(counts))


# ---- lanes --------------------------------------------------------------------------------


def _lanes(recorded: Sequence[_Indexed], refuted: dict[str, datetime | None]) -> tuple[Lane, ...]:
    """main, then every branch holding a recorded version, in the order it first appears;
    `refuted` maps the refuted branches to their refutation times."""
    names: dict[str, None] = {"main": None}
    for _, e in recorded:
        names.setdefault(e.branch_id, None)
    promoted = _promotion_times(recorded)
    return tuple(Lane(name, name in refuted, refuted.get(name), promoted.get(name)) for name in names)


def _promotion_times(recorded: Sequence[_Indexed]) -> dict[str, datetime]:
    """The branches that look promoted: every version on them has a copy on main, added later
    with confidence 1.0, as promote_branch makes. The store keeps no promotion marker, so the
    copies are the evidence; their earliest recording time is the promotion's."""
    on_main: dict[tuple[object, ...], list[tuple[int, datetime]]] = defaultdict(list)
    for index, e in recorded:
        if e.branch_id == "main" and e.confidence == 1.0:
            on_main[_copy_key(e)].append((index, e.recorded_at))
    times: dict[str, datetime] = {}
    failed: set[str] = set()
    for index, e in recorded:
        if e.branch_id == "main" or e.branch_id in failed:
            continue
        copies = [recorded_at for copy_index, recorded_at in on_main.get(_copy_key(e), ()) if copy_index > index]
        if not copies:
            failed.add(e.branch_id)
            times.pop(e.branch_id, None)
            continue
        earliest = min(copies)
        times[e.branch_id] = min(times.get(e.branch_id, earliest), earliest)
    return times


def _copy_key(e: orvelin.TemporalEvent) -> tuple[object, ...]:
    return (e.id, e.valid_from, e.valid_to, e.type, tuple(sorted(e.data.items())), tuple(e.causal_links))


def _walk(graph: Mapping[str, Sequence[str]], start: str) -> list[str]:
    # Breadth first, each once, never the start itself (also in a cycle).
    seen = {start}
    order: list[str] = []
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for neighbour in graph.get(node, ()):
                if neighbour not in seen:
                    seen.add(neighbour)
                    following.append(neighbour)
        order.extend(following)
        frontier = following
    return order
