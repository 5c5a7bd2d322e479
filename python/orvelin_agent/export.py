"""Pictures of an agent's memory, as Graphviz DOT or Mermaid text.

Two pictures are built from a store's public Python API:

- the causal neighbourhood of one event: its ancestors and descendants, each edge drawn
  from cause to effect, events grouped and coloured by branch, refuted branches marked;
- a timeline: one lane per branch, events placed by their valid intervals on an axis of
  the instants that occur (in order, evenly spaced), superseded versions and refuted
  branches marked.

Build a picture, then render it::

    from orvelin_agent import export

    picture = export.causal_neighbourhood(core, "door-opened")
    export.write_png(export.to_dot(picture), "door-opened.png")  # needs Graphviz's `dot`
    print(export.to_mermaid(export.timeline(core)))               # paste into a Mermaid viewer

Event ids, types and branch names may hold any text: quotes, newlines, markup. Renderers
show control and other unprintable characters as escapes (a newline as ``\\n``) and escape
everything that DOT or Mermaid would read as syntax, so a label always shows the text it
stands for.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import zlib
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from datetime import UTC, datetime, tzinfo
from pathlib import Path

import orvelin

__all__ = [
    "CausalNeighbourhood",
    "DrawnEvent",
    "Lane",
    "Picture",
    "Timeline",
    "causal_neighbourhood",
    "timeline",
    "to_dot",
    "to_mermaid",
    "write_png",
]


# ---- what a picture holds ---------------------------------------------------------------


@dataclass(frozen=True)
class DrawnEvent:
    """One version of an event as a picture shows it."""

    id: str
    type: str
    branch: str
    refuted: bool  # its branch is currently marked refuted
    valid_from: datetime
    valid_to: datetime
    recorded_at: datetime
    confidence: float
    current: bool = True  # False for a version that a later one on its branch superseded


@dataclass(frozen=True)
class CausalNeighbourhood:
    """The events causally connected to `centre`, and the links between them."""

    centre: DrawnEvent
    ancestors: tuple[DrawnEvent, ...]  # breadth-first, nearest causes first
    descendants: tuple[DrawnEvent, ...]  # breadth-first, nearest effects first
    edges: tuple[tuple[str, str], ...]  # (cause id, effect id), both drawn
    as_of: datetime | None = None
    branch: str | None = None

    @property
    def events(self) -> tuple[DrawnEvent, ...]:
        """Every drawn event once: the centre, then ancestors, then descendants."""
        seen = {self.centre.id}
        drawn = [self.centre]
        for event in (*self.ancestors, *self.descendants):
            if event.id not in seen:  # in a cycle an event is both
                seen.add(event.id)
                drawn.append(event)
        return tuple(drawn)


@dataclass(frozen=True)
class Lane:
    """The events of one branch in a timeline, by valid_from."""

    branch: str
    refuted: bool
    events: tuple[DrawnEvent, ...]


@dataclass(frozen=True)
class Timeline:
    """Events by branch: main first, then the other branches in order of appearance."""

    lanes: tuple[Lane, ...]
    as_of: datetime | None = None


# Either picture; to_dot and to_mermaid take both.
Picture = CausalNeighbourhood | Timeline

_EARLIEST = datetime(1, 1, 1, tzinfo=UTC)
_LATEST = datetime(9999, 12, 31, 23, 59, 59, tzinfo=UTC)


# ---- building the pictures --------------------------------------------------------------


def causal_neighbourhood(
    core: orvelin.TemporalCore,
    event_id: str,
    *,
    as_of: datetime | None = None,
    branch: str | None = None,
    include_refuted: bool = True,
    max_depth: int | None = None,
) -> CausalNeighbourhood:
    """The ancestors and descendants of `event_id`, as the store sees them.

    `as_of` and `branch` mean what they mean for ``get_ancestors``. Without a branch the
    store hides refuted branches; `include_refuted` (the default) lifts that, so failed
    predictions linked to the event are drawn too, marked refuted. `max_depth` limits how
    many links away from the event the walk goes (None: no limit).

    Raises KeyError when the event has no version recorded by `as_of` on any branch.
    """
    if max_depth is not None and max_depth < 0:
        raise ValueError(f"max_depth must be at least 0, not {max_depth}")
    filters = _branch_filters(core, branch, include_refuted)
    refuted = set(core.get_refuted_branches())

    centre = _shown_version(core, event_id, as_of, filters)
    if centre is None:
        # Causal queries filter the start event by as_of alone, not by branch or refutation.
        centre = _shown_version(core, event_id, as_of, [None, *sorted(refuted)])
    if centre is None:
        raise KeyError(f"no version of event {event_id!r} is recorded" + _as_of_text(as_of))

    ancestors = _walk(core.get_causes, event_id, as_of, filters, max_depth)
    descendants = _walk(core.get_effects, event_id, as_of, filters, max_depth)

    def drawn(ids: Sequence[str]) -> tuple[DrawnEvent, ...]:
        versions = (_shown_version(core, id_, as_of, filters) for id_ in ids)
        return tuple(_drawn(v, refuted) for v in versions if v is not None)

    members = {event_id, *ancestors, *descendants}
    edges: dict[tuple[str, str], None] = {}
    for effect in (event_id, *ancestors, *descendants):
        for cause in _neighbours(core.get_causes, effect, as_of, filters):
            if cause in members:
                edges[(cause, effect)] = None
    return CausalNeighbourhood(
        centre=_drawn(centre, refuted),
        ancestors=drawn(ancestors),
        descendants=drawn(descendants),
        edges=tuple(edges),
        as_of=as_of,
        branch=branch,
    )


def timeline(
    core: orvelin.TemporalCore,
    *,
    window: orvelin.TimeWindow | None = None,
    as_of: datetime | None = None,
    branches: Sequence[str] | None = None,
    include_refuted: bool = True,
    show_superseded: bool = True,
) -> Timeline:
    """Every event overlapping `window` (default: all time), one lane per branch.

    Each lane shows, per event id, the version that ``get(id, as_of, branch)`` returns
    and, with `show_superseded`, the older versions it replaced. `branches` picks the lanes
    and their order; by default main comes first, then every other branch in the order its
    first event was stored, refuted ones only with `include_refuted`.
    """
    refuted = set(core.get_refuted_branches())
    if branches is None:
        branches = _branches_in_order(core, refuted if not include_refuted else set())
    if window is None:
        window = orvelin.TimeWindow(_EARLIEST, _LATEST)

    lanes = []
    for name in branches:
        versions = core.query_range(window, as_of, name)
        current_of: dict[str, orvelin.TemporalEvent | None] = {}
        events: list[DrawnEvent] = []
        for version in versions:
            if version.id not in current_of:
                current_of[version.id] = core.get(version.id, as_of, name)
            current = current_of[version.id]
            is_current = current is not None and _same_version(version, current)
            if is_current:
                current_of[version.id] = None  # identical twins: only one is current
            if is_current or show_superseded:
                events.append(_drawn(version, refuted, current=is_current))
        events.sort(key=lambda e: (e.valid_from, e.recorded_at))
        lanes.append(Lane(branch=name, refuted=name in refuted, events=tuple(events)))
    return Timeline(lanes=tuple(lanes), as_of=as_of)


def _branch_filters(core: orvelin.TemporalCore, branch: str | None, include_refuted: bool) -> list[str | None]:
    # Visible without a filter, or visible on one of the refuted branches named in turn:
    # together, visible as if nothing were refuted.
    if branch is not None:
        return [branch]
    if include_refuted:
        return [None, *sorted(core.get_refuted_branches())]
    return [None]


_Step = Callable[[str, datetime | None, str | None], list[str]]


def _neighbours(step: _Step, event_id: str, as_of: datetime | None, filters: Sequence[str | None]) -> list[str]:
    found: dict[str, None] = {}
    for branch in filters:
        found.update(dict.fromkeys(step(event_id, as_of, branch)))
    return list(found)


def _walk(
    step: _Step, start: str, as_of: datetime | None, filters: Sequence[str | None], max_depth: int | None
) -> list[str]:
    # Breadth first, level by level: with the plain filter this is get_ancestors /
    # get_descendants, and it can stop at a depth.
    visited = {start}
    order: list[str] = []
    frontier = [start]
    depth = 0
    while frontier and (max_depth is None or depth < max_depth):
        depth += 1
        next_frontier = []
        for event_id in frontier:
            for neighbour in _neighbours(step, event_id, as_of, filters):
                if neighbour not in visited:
                    visited.add(neighbour)
                    next_frontier.append(neighbour)
        order.extend(next_frontier)
        frontier = next_frontier
    return order


def _shown_version(
    core: orvelin.TemporalCore, event_id: str, as_of: datetime | None, filters: Sequence[str | None]
) -> orvelin.TemporalEvent | None:
    # The latest version visible under any of the filters; the first filter wins a tie.
    best: orvelin.TemporalEvent | None = None
    for branch in filters:
        version = core.get(event_id, as_of, branch)
        if version is not None and (best is None or version.recorded_at > best.recorded_at):
            best = version
    return best


def _branches_in_order(core: orvelin.TemporalCore, skip: set[str]) -> list[str]:
    names: dict[str, None] = {"main": None}
    for event in core.get_all_events():
        names.setdefault(event.branch_id, None)
    return [name for name in names if name not in skip]


def _same_version(a: orvelin.TemporalEvent, b: orvelin.TemporalEvent) -> bool:
    def key(e: orvelin.TemporalEvent) -> tuple[object, ...]:
        return (
            e.id,
            e.branch_id,
            e.recorded_at,
            e.valid_from,
            e.valid_to,
            e.type,
            e.confidence,
            e.data,
            e.causal_links,
        )

    return key(a) == key(b)


def _drawn(event: orvelin.TemporalEvent, refuted: set[str], *, current: bool = True) -> DrawnEvent:
    return DrawnEvent(
        id=event.id,
        type=event.type,
        branch=event.branch_id,
        refuted=event.branch_id in refuted,
        valid_from=event.valid_from,
        valid_to=event.valid_to,
        recorded_at=event.recorded_at,
        confidence=event.confidence,
        current=current,
    )


def _as_of_text(as_of: datetime | None) -> str:
    return "" if as_of is None else f" as of {as_of.isoformat()}"


# ---- text that is safe inside DOT and Mermaid -------------------------------------------

_LONGEST_LABEL = 48


def _printable(text: str, limit: int = _LONGEST_LABEL) -> str:
    """`text` with unprintable characters as escapes, shortened to `limit` characters."""
    # Python's own escapes for what would not print: \n, \x00, \u2028, ...
    out = [ch if ch.isprintable() else repr(ch)[1:-1] for ch in text]
    shown = "".join(out)
    return shown if len(shown) <= limit else shown[: limit - 1] + "…"


def _dot_string(lines: Iterable[str]) -> str:
    """A quoted DOT string showing `lines` (already printable) one under the other."""
    # Inside a DOT label a backslash starts an escape (\n, \N, ...) and "&amp;"-style
    # entities are decoded, so both are escaped to keep the text literal.
    escaped = (ln.replace("\\", "\\\\").replace('"', '\\"').replace("&", "&amp;") for ln in lines)
    return '"' + "\\n".join(escaped) + '"'


_MERMAID_PLAIN = frozenset(" .,_-+/()'=@*!?~$^")


def _mermaid_text(text: str) -> str:
    """`text` (already printable) with every character Mermaid could read as syntax written
    as an entity code (``#34;``), which Mermaid turns back into the character."""
    return "".join(ch if ch.isalnum() or ch in _MERMAID_PLAIN else f"#{ord(ch)};" for ch in text)


# ---- colours and times ------------------------------------------------------------------

# (fill, border) pairs; main is always the first.
_PALETTE = (
    ("#dbeafe", "#1e40af"),  # blue
    ("#dcfce7", "#166534"),  # green
    ("#fef3c7", "#92400e"),  # amber
    ("#f3e8ff", "#6b21a8"),  # purple
    ("#ffe4e6", "#9f1239"),  # rose
    ("#ccfbf1", "#115e59"),  # teal
    ("#ffedd5", "#9a3412"),  # orange
    ("#e7e5e4", "#44403c"),  # stone
    ("#fae8ff", "#86198f"),  # fuchsia
    ("#ecfccb", "#3f6212"),  # lime
)
_REFUTED_TEXT = "#6b7280"


def _branch_colours(branches: Iterable[str]) -> dict[str, tuple[str, str]]:
    """A distinct colour per branch (while the palette lasts), the same for a branch
    in every picture unless two branches of one picture want the same colour."""
    colours: dict[str, tuple[str, str]] = {}
    taken: set[int] = set()
    for name in dict.fromkeys(branches):
        if name == "main":
            slot = 0
        else:
            start = 1 + zlib.crc32(name.encode("utf-8", "surrogatepass")) % (len(_PALETTE) - 1)
            slot = start
            for step in range(len(_PALETTE) - 1):
                candidate = 1 + (start - 1 + step) % (len(_PALETTE) - 1)
                if candidate not in taken:
                    slot = candidate
                    break
        taken.add(slot)
        colours[name] = _PALETTE[slot]
    return colours


def _time_formatter(instants: Iterable[datetime], tz: tzinfo) -> Callable[[datetime], str]:
    """A formatter as short as the instants allow: times of day on one day, dates otherwise,
    seconds or milliseconds only where some instant has them."""
    local = [t.astimezone(tz) for t in instants]
    pattern = "%H:%M"
    if any(t.second or t.microsecond for t in local):
        pattern += ":%S"
    with_millis = any(t.microsecond for t in local)
    if len({t.date() for t in local}) > 1:
        pattern = "%Y-%m-%d " + pattern

    def fmt(t: datetime) -> str:
        t = t.astimezone(tz)
        text = t.strftime(pattern)
        return f"{text}.{t.microsecond // 1000:03d}" if with_millis else text

    return fmt


def _interval_text(event: DrawnEvent, fmt: Callable[[datetime], str]) -> str:
    if event.valid_from == event.valid_to:
        return fmt(event.valid_from)
    return f"{fmt(event.valid_from)}–{fmt(event.valid_to)}"


def _event_lines(event: DrawnEvent, fmt: Callable[[datetime], str], *, show_branch: bool = False) -> list[str]:
    lines = [_printable(event.id)]
    detail = _interval_text(event, fmt)
    if event.type:
        detail = f"{_printable(event.type, 24)} · {detail}"
    lines.append(detail)
    notes = []
    if show_branch:
        notes.append(_printable(event.branch, 24))
    if event.confidence != 1.0:
        notes.append(f"p={event.confidence:.2g}")
    if not event.current:
        notes.append("superseded")
    if notes:
        lines.append(", ".join(notes))
    return lines


def _branch_title(name: str, refuted: bool) -> str:
    title = f"branch {_printable(name)}"
    return f"{title} (refuted)" if refuted else title


def _full_time(t: datetime, tz: tzinfo) -> str:
    return t.astimezone(tz).strftime("%Y-%m-%d %H:%M:%S")


def _zone_name(tz: tzinfo) -> str:
    return tz.tzname(None) or str(tz)


# ---- DOT --------------------------------------------------------------------------------


def to_dot(picture: Picture, *, tz: tzinfo = UTC) -> str:
    """The picture as Graphviz DOT text; times are shown in `tz` (UTC by default)."""
    if isinstance(picture, CausalNeighbourhood):
        return _neighbourhood_dot(picture, tz)
    return _timeline_dot(picture, tz)


def _neighbourhood_dot(picture: CausalNeighbourhood, tz: tzinfo) -> str:
    events = picture.events
    names = {event.id: f"n{i}" for i, event in enumerate(events)}
    fmt = _time_formatter((t for e in events for t in (e.valid_from, e.valid_to)), tz)
    colours = _branch_colours(e.branch for e in events)
    title = [f"causal neighbourhood of {_printable(picture.centre.id)}"]
    scope = [f"as of {_full_time(picture.as_of, tz)}"] if picture.as_of is not None else []
    if picture.branch is not None:
        scope.append(f"branch {_printable(picture.branch)}")
    title.append(", ".join([*scope, f"times in {_zone_name(tz)}"]))

    out = [
        "digraph causal_neighbourhood {",
        f"  graph [rankdir=LR, fontname=Helvetica, fontsize=12, labelloc=t, label={_dot_string(title)}];",
        '  node [shape=box, style="rounded,filled", fontname=Helvetica, fontsize=10, margin="0.14,0.06"];',
        '  edge [color="#475569", arrowsize=0.7];',
    ]
    by_branch: dict[str, list[DrawnEvent]] = {}
    for event in events:
        by_branch.setdefault(event.branch, []).append(event)
    for index, (branch, members) in enumerate(by_branch.items()):
        fill, border = colours[branch]
        refuted = members[0].refuted
        out.append(f"  subgraph cluster_{index} {{")
        out.append(
            f"    graph [label={_dot_string([_branch_title(branch, refuted)])}, labeljust=l, "
            f'style="{"rounded,dashed" if refuted else "rounded"}", color="{border}", '
            f'fontcolor="{_REFUTED_TEXT if refuted else border}", fontsize=10];'
        )
        for event in members:
            attrs = [f"label={_dot_string(_event_lines(event, fmt))}", f'fillcolor="{fill}"', f'color="{border}"']
            if refuted:
                attrs += ['style="rounded,filled,dashed"', f'fontcolor="{_REFUTED_TEXT}"']
            if event.id == picture.centre.id:
                attrs += ["penwidth=2.5", "peripheries=2"]
            out.append(f"    {names[event.id]} [{', '.join(attrs)}];")
        out.append("  }")
    refuted_ids = {e.id for e in events if e.refuted}
    for cause, effect in picture.edges:
        style = ' [style=dashed, color="#9ca3af"]' if cause in refuted_ids or effect in refuted_ids else ""
        out.append(f"  {names[cause]} -> {names[effect]}{style};")
    out.append("}")
    return "\n".join(out) + "\n"


# Timeline geometry, in inches: events sit in columns, one per distinct instant.
_COLUMN = 1.35
_ROW = 0.72
_LANE_GAP = 0.3
_HALF = 0.46  # half the width of a single-instant event, in columns


def _timeline_rows(
    events: Sequence[DrawnEvent], column: Mapping[datetime, int]
) -> list[tuple[DrawnEvent, int, float, float]]:
    """Packs a lane's events into rows without overlap: (event, row, left, right) in columns."""
    placed = []
    row_ends: list[float] = []
    for event in sorted(events, key=lambda e: (column[min(e.valid_from, e.valid_to)], e.recorded_at)):
        first = column[min(event.valid_from, event.valid_to)]
        last = column[max(event.valid_from, event.valid_to)]
        centre = (first + last) / 2
        left, right = min(float(first), centre - _HALF), max(float(last), centre + _HALF)
        row = next((i for i, end in enumerate(row_ends) if end <= left), len(row_ends))
        if row == len(row_ends):
            row_ends.append(right)
        else:
            row_ends[row] = right
        placed.append((event, row, left, right))
    return placed


_CHAR_WIDTH = 0.068  # inches per character at the timeline's font size, with a little room


def _timeline_lines(event: DrawnEvent, width_in: float) -> list[str]:
    # The axis shows the times, so a label holds only what fits the box's width.
    fits = max(int(width_in / _CHAR_WIDTH), 4)
    lines = [_printable(event.id, fits)]
    if event.type:
        lines.append(_printable(event.type, fits))
    notes = [f"p={event.confidence:.2g}"] if event.confidence != 1.0 else []
    if not event.current:
        notes.append("superseded")
    if notes:
        lines.append(_printable(", ".join(notes), fits))
    return lines


def _timeline_dot(picture: Timeline, tz: tzinfo) -> str:
    events = [e for lane in picture.lanes for e in lane.events]
    instants = sorted({t for e in events for t in (e.valid_from, e.valid_to)})
    column = {t: i for i, t in enumerate(instants)}
    fmt = _time_formatter(instants, tz)
    colours = _branch_colours(lane.branch for lane in picture.lanes)
    width = max(len(instants) - 1, 0) * _COLUMN
    title = ["timeline by branch", f"times in {_zone_name(tz)}"]
    if picture.as_of is not None:
        title.insert(1, f"as of {_full_time(picture.as_of, tz)}")

    # Positions are pinned, so neato draws what we computed; edges (the grid lines) first so
    # that events sit on top of them.
    out = [
        "digraph timeline {",
        f"  graph [layout=neato, outputorder=edgesfirst, fontname=Helvetica, fontsize=12, labelloc=t, "
        f"label={_dot_string(title)}];",
        '  node [shape=box, style="rounded,filled", fontname=Helvetica, fontsize=9, fixedsize=true, margin=0];',
        '  edge [color="#cbd5e1", style=dotted, arrowhead=none];',
    ]
    y = 0.0
    body: list[str] = []
    for index, lane in enumerate(picture.lanes):
        placed = _timeline_rows(lane.events, column)
        rows = max((row for _, row, _, _ in placed), default=0) + 1
        height = rows * _ROW
        centre_y = y - height / 2
        fill, border = colours[lane.branch]
        band_style = "filled,dashed" if lane.refuted else "filled"
        body.append(
            f'  lane{index} [label="", shape=box, style="{band_style}", fillcolor="{fill}60", color="{border}", '
            f'pos="{width / 2:.3f},{centre_y:.3f}!", width={width + 2 * _COLUMN:.3f}, height={height + 0.12:.3f}];'
        )
        title_lines = [_printable(lane.branch, 20)] + (["(refuted)"] if lane.refuted else [])
        body.append(
            f"  lane{index}_name [label={_dot_string(title_lines)}, shape=plaintext, style=solid, fixedsize=false, "
            f'fontsize=11, fontcolor="{_REFUTED_TEXT if lane.refuted else border}", '
            f'pos="{-_COLUMN * 1.6:.3f},{centre_y:.3f}!"];'
        )
        for number, (event, row, left, right) in enumerate(placed):
            width_in = (right - left) * _COLUMN - 0.08
            attrs = [
                f"label={_dot_string(_timeline_lines(event, width_in))}",
                f'pos="{(left + right) / 2 * _COLUMN:.3f},{y - (row + 0.5) * _ROW:.3f}!"',
                f"width={width_in:.3f}",
                f"height={_ROW - 0.12:.3f}",
                f'fillcolor="{fill if event.current else "#ffffff"}"',
                f'color="{border}"',
            ]
            # Intervals get round corners; a single instant is a square box on its tick.
            styles = ([] if event.valid_from == event.valid_to else ["rounded"]) + ["filled"]
            styles += ["dashed"] if lane.refuted or not event.current else []
            attrs.append(f'style="{",".join(styles)}"')
            if lane.refuted or not event.current:
                attrs.append(f'fontcolor="{_REFUTED_TEXT}"')
            body.append(f"  lane{index}_e{number} [{', '.join(attrs)}];")
        y -= height + _LANE_GAP
    axis_y = _ROW * 0.55
    for i, instant in enumerate(instants):
        x = i * _COLUMN
        out.append(
            f"  tick{i} [label={_dot_string([fmt(instant)])}, shape=plaintext, style=solid, fixedsize=false, "
            f'fontsize=9, fontcolor="#334155", pos="{x:.3f},{axis_y:.3f}!"];'
        )
        out.append(f'  foot{i} [label="", shape=point, width=0.01, style=invis, pos="{x:.3f},{y + _LANE_GAP:.3f}!"];')
        out.append(f"  tick{i} -> foot{i};")
    out.extend(body)
    out.append("}")
    return "\n".join(out) + "\n"


# ---- Mermaid ----------------------------------------------------------------------------


def to_mermaid(picture: Picture, *, tz: tzinfo = UTC) -> str:
    """The picture as Mermaid text: a flowchart for a neighbourhood, a gantt chart for a
    timeline. Times are shown in `tz` (UTC by default)."""
    if isinstance(picture, CausalNeighbourhood):
        return _neighbourhood_mermaid(picture, tz)
    return _timeline_mermaid(picture, tz)


def _mermaid_class_line(name: str, fill: str, border: str, refuted: bool) -> str:
    # No trailing semicolon: Mermaid would take "#rrggbb;" for an entity code.
    style = f"fill:{fill},stroke:{border},color:{_REFUTED_TEXT if refuted else '#111827'}"
    return f"  classDef {name} {style}" + (",stroke-dasharray:5 4" if refuted else "")


def _neighbourhood_mermaid(picture: CausalNeighbourhood, tz: tzinfo) -> str:
    events = picture.events
    names = {event.id: f"n{i}" for i, event in enumerate(events)}
    fmt = _time_formatter((t for e in events for t in (e.valid_from, e.valid_to)), tz)
    colours = _branch_colours(e.branch for e in events)
    out = [
        f"%% causal neighbourhood of {_mermaid_text(_printable(picture.centre.id))}, times in {_zone_name(tz)}",
        "flowchart LR",
    ]
    by_branch: dict[str, list[DrawnEvent]] = {}
    for event in events:
        by_branch.setdefault(event.branch, []).append(event)
    classes = []
    for index, (branch, members) in enumerate(by_branch.items()):
        refuted = members[0].refuted
        out.append(f'  subgraph s{index}["{_mermaid_text(_branch_title(branch, refuted))}"]')
        for event in members:
            label = "<br/>".join(_mermaid_text(line) for line in _event_lines(event, fmt))
            out.append(f'    {names[event.id]}["{label}"]')
        out.append("  end")
        fill, border = colours[branch]
        classes.append(_mermaid_class_line(f"b{index}", fill, border, refuted))
        classes.extend(f"  class {names[e.id]} b{index}" for e in members)
    refuted_ids = {e.id for e in events if e.refuted}
    for cause, effect in picture.edges:
        arrow = "-.->" if cause in refuted_ids or effect in refuted_ids else "-->"
        out.append(f"  {names[cause]} {arrow} {names[effect]}")
    out.extend(classes)
    out.append("  classDef centre stroke-width:3px")
    out.append(f"  class {names[picture.centre.id]} centre")
    return "\n".join(out) + "\n"


def _timeline_mermaid(picture: Timeline, tz: tzinfo) -> str:
    events = [e for lane in picture.lanes for e in lane.events]
    days = {t.astimezone(tz).date() for e in events for t in (e.valid_from, e.valid_to)}
    out = [
        "gantt",
        f"  title {_mermaid_text('timeline by branch, times in ' + _zone_name(tz))}",
        "  dateFormat x",
        f"  axisFormat {'%m-%d %H:%M' if len(days) > 1 else '%H:%M'}",
        "  todayMarker off",
    ]
    number = 0
    for lane in picture.lanes:
        out.append(f"  section {_mermaid_text(_branch_title(lane.branch, lane.refuted))}")
        for event in lane.events:
            tags = []
            if lane.refuted:
                tags.append("crit")
            elif lane.branch != "main":
                tags.append("active")
            if not event.current:
                tags.append("done")
            start, end = sorted((event.valid_from, event.valid_to))
            if start == end:
                tags.append("milestone")
            name = " · ".join(_gantt_name_parts(event))
            fields = [*tags, f"t{number}", str(_epoch_millis(start)), str(_epoch_millis(end))]
            out.append(f"    {_mermaid_text(name)} :{', '.join(fields)}")
            number += 1
    return "\n".join(out) + "\n"


def _gantt_name_parts(event: DrawnEvent) -> list[str]:
    # The chart shows the interval itself, so the name carries the rest.
    parts = [_printable(event.id)]
    if event.type:
        parts.append(_printable(event.type, 24))
    if event.confidence != 1.0:
        parts.append(f"p={event.confidence:.2g}")
    if not event.current:
        parts.append("superseded")
    return parts


def _epoch_millis(t: datetime) -> int:
    delta = t - datetime(1970, 1, 1, tzinfo=UTC)
    return (delta.days * 86_400 + delta.seconds) * 1000 + delta.microseconds // 1000


# ---- PNG --------------------------------------------------------------------------------


def write_png(dot_source: str, path: str | os.PathLike[str], *, dot_command: str = "dot") -> Path:
    """Renders DOT text (from `to_dot`) to a PNG file with Graphviz and returns its path.

    Raises RuntimeError when Graphviz is missing or refuses the input.
    """
    executable = shutil.which(dot_command)
    if executable is None:
        raise RuntimeError(
            f"Graphviz's {dot_command!r} command was not found; install Graphviz "
            "(Debian: apt-get install graphviz) to render pictures"
        )
    target = Path(path)
    target.parent.mkdir(parents=True, exist_ok=True)
    result = subprocess.run(
        [executable, "-Tpng", "-o", str(target)],
        input=dot_source.encode("utf-8"),
        capture_output=True,
        timeout=120,
        check=False,
    )
    if result.returncode != 0:
        message = result.stderr.decode("utf-8", "replace").strip()
        raise RuntimeError(f"Graphviz could not render {target}: {message or f'exit status {result.returncode}'}")
    return target
