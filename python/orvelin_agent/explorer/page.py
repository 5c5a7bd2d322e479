"""Renders an Exploration as one self-contained HTML file with Bokeh.

Bokeh writes the whole page, its JavaScript inline (``resources.INLINE``), so the file opens
in a browser without a network. What the page does when a person moves the slider, types a
filter or clicks an event is explorer.js, run by CustomJS callbacks over the page's models.

Text from events (ids, types, data, branch names) reaches the page only as text: data
columns that the hover tool shows as text, PreText widgets, PlainText axis labels, and
escaped HTML where a Div needs markup. Bokeh writes the document's JSON HTML-escaped.
"""

from __future__ import annotations

import html
import json
import math
import os
import shlex
from collections import Counter
from collections.abc import Mapping, Sequence
from datetime import UTC, datetime, timedelta
from importlib import resources
from pathlib import Path
from typing import Any

try:
    import numpy as np
    from bokeh.document import Document
    from bokeh.embed import file_html
    from bokeh.layouts import column, row
    from bokeh.models import (
        ColumnDataSource,
        CustomJS,
        CustomJSTickFormatter,
        DatetimeTickFormatter,
        FixedTicker,
        HoverTool,
        PlainText,
        Range1d,
    )
    from bokeh.models.annotations import BoxAnnotation
    from bokeh.models.widgets import Checkbox, Div, PreText, Slider, TextInput
    from bokeh.palettes import Category10_10, Category20_20
    from bokeh.plotting import figure
    from bokeh.resources import INLINE
except ImportError as err:  # pragma: no cover - depends on the environment
    raise ImportError(
        f'the explorer needs Bokeh ({err.name or err}); install it with: pip install "orvelin[explore]"'
    ) from err

from orvelin_agent.explorer.data import Exploration, Lane, Version, iso

__all__ = ["render", "write"]

_EPOCH = datetime(1970, 1, 1, tzinfo=UTC)
_TYPE_COLOURS = Category10_10 + tuple(c for i, c in enumerate(Category20_20) if i % 2)
_UNTYPED = "#64748b"
_LONGEST_LABEL = 32  # of a lane; the hover shows a branch's whole name
_ROWS_PER_LANE = 8  # overlapping events of a lane share at most this many rows
_SCRIPT = resources.files("orvelin_agent.explorer").joinpath("explorer.js").read_text(encoding="utf-8")


def write(exploration: Exploration, path: str | os.PathLike[str]) -> Path:
    """Writes the page for `exploration` to `path` (replacing it) and returns the path."""
    target = Path(path)
    text = render(exploration)
    partial = target.with_name(f".{target.name}.partial")
    partial.write_text(text, encoding="utf-8")
    partial.replace(target)
    return target


def render(exploration: Exploration) -> str:
    """The page for `exploration`, as HTML text."""
    document = Document()
    document.title = "orvelin explorer"
    page = _Page(exploration)
    document.add_root(page.layout)
    document.js_on_event("document_ready", page.callback("select(null);"))
    return file_html(document, INLINE, title=f"orvelin explorer: {exploration.source}")


def _ms(t: datetime) -> float:
    return (t - _EPOCH) / timedelta(milliseconds=1)


class _Page:
    """The models of one page and the callbacks that tie them together."""

    def __init__(self, exploration: Exploration) -> None:
        self.exploration = exploration
        lanes = exploration.lanes
        rows, lane_rows = _pack(exploration.versions, lanes)
        self.lane_rows = lane_rows
        first, last = _extent(exploration.versions)
        span = last - first
        self.x_range = Range1d(
            start=first - span * 0.03, end=last + span * 0.03, bounds=(first - span, last + span), name="x_range"
        )
        self.versions = ColumnDataSource(_version_columns(exploration, rows, last + span * 4), name="versions")
        self.nodes = ColumnDataSource(_node_columns(exploration), name="nodes")
        self.lanes = ColumnDataSource(_lane_columns(lanes), name="lanes")
        refutations = [lane.refuted_at for lane in lanes if lane.refuted_at is not None]
        self.stops = ColumnDataSource(_stop_columns(exploration.versions, refutations), name="stops")
        # Filled by the page (explorer.js) from `versions`, as the slider and filter say.
        self.bars = ColumnDataSource(_drawn_columns(), name="bars")
        self.replaced = ColumnDataSource(_drawn_columns(), name="replaced")  # bars of superseded versions
        self.points = ColumnDataSource(_drawn_columns(), name="points")
        self.arrows = ColumnDataSource({"x": [], "y": [], "color": []}, name="arrows")
        last_stop = len(self.stops.data["ms"]) - 1
        self.slider = Slider(
            start=0,
            end=last_stop,
            value=last_stop,
            step=1,
            title="as of (recording time)",
            format=CustomJSTickFormatter(args={"stops": self.stops}, code="return stops.data.text[Math.round(tick)]"),
            sizing_mode="stretch_width",
            name="as_of",
        )
        self.filter = TextInput(placeholder="filter ids, types and data", width=320, name="filter")
        self.superseded = Checkbox(label="show superseded versions", active=True, name="superseded")
        self.details = PreText(text="", sizing_mode="stretch_width", name="details", disable_math=True)
        self.status = PreText(text="", sizing_mode="stretch_width", name="status", disable_math=True)
        self.plot = self._timeline(sum(lane_rows))
        self.layout = self._layout()
        self._connect()

    def callback(self, action: str) -> CustomJS:
        """A callback that runs explorer.js over this page's models, then `action`."""
        args = {
            "versions": self.versions,
            "nodes": self.nodes,
            "lanes": self.lanes,
            "stops": self.stops,
            "bars": self.bars,
            "replaced": self.replaced,
            "points": self.points,
            "arrows": self.arrows,
            "slider": self.slider,
            "filter": self.filter,
            "superseded": self.superseded,
            "details": self.details,
            "status": self.status,
            "x_range": self.x_range,
            "plot": self.plot,
        }
        return CustomJS(args=args, code=f"{_SCRIPT}\n{action}")

    def _connect(self) -> None:
        redraw = self.callback("refresh();")
        self.slider.js_on_change("value", redraw)
        self.filter.js_on_change("value_input", redraw)
        self.superseded.js_on_change("active", redraw)
        self.plot.js_on_event("tap", self.callback("select(hit(cb_obj.x, cb_obj.y));"))
        arrows = self.callback("placeArrows();")
        self.x_range.js_on_change("start", arrows)
        self.x_range.js_on_change("end", arrows)

    def _timeline(self, total_rows: int) -> Any:
        plot = figure(
            x_range=self.x_range,
            y_range=Range1d(start=max(total_rows, 1), end=0),
            x_axis_type="datetime",
            height=max(260, 34 * total_rows + 80),
            sizing_mode="stretch_width",
            tools="xpan,xwheel_zoom,box_zoom,reset,save",
            active_scroll="xwheel_zoom",
            active_drag="xpan",
            toolbar_location="above",
            name="timeline",
        )
        plot.xaxis.axis_label = "valid time (UTC)"
        plot.xaxis.formatter = _time_axis()
        plot.ygrid.grid_line_color = None
        self._lane_bands(plot)
        style: dict[str, Any] = {
            "fill_color": "fill_color",
            "fill_alpha": "fill_alpha",
            "line_color": "line_color",
            "line_width": "line_width",
        }
        # Superseded versions are hatched. One pattern for a whole renderer: a pattern per bar
        # would cost the browser seconds for a few thousand bars.
        hatched: dict[str, Any] = {"hatch_pattern": "/", "hatch_color": "#475569", "hatch_alpha": 0.5}
        bars = plot.quad(left="left", right="right", top="top", bottom="bottom", source=self.bars, **style)
        replaced = plot.quad(
            left="left", right="right", top="top", bottom="bottom", source=self.replaced, **style, **hatched
        )
        points = plot.scatter(x="x", y="y", size=13, marker="diamond", source=self.points, **style)
        plot.scatter(x="x", y="y", size=11, marker="triangle", angle=-math.pi / 2, color="color", source=self.arrows)
        plot.add_tools(
            HoverTool(
                renderers=[bars, replaced, points],
                tooltips=[
                    ("id", "@id"),
                    ("type", "@type"),
                    ("branch", "@branch"),
                    ("valid_from", "@valid_from_text"),
                    ("valid_to", "@valid_to_text"),
                    ("recorded_at", "@recorded_at_text"),
                    ("confidence", "@confidence_text"),
                    ("data", "@data_text"),
                    ("causal_links", "@links_text"),
                    ("state", "@state"),
                ],
            )
        )
        return plot

    def _lane_bands(self, plot: Any) -> None:
        ticks: list[float] = []
        labels: dict[float | str, Any] = {}
        top = 0
        for number, (lane, rows) in enumerate(zip(self.exploration.lanes, self.lane_rows, strict=True)):
            colour = "#e5e7eb" if lane.refuted else ("#f8fafc" if number % 2 else "#eef2f7")
            plot.add_layout(
                BoxAnnotation(
                    top=top,
                    bottom=top + rows,
                    fill_color=colour,
                    fill_alpha=0.8,
                    line_alpha=0,
                    hatch_pattern="/" if lane.refuted else None,
                    hatch_alpha=0.15,
                    level="underlay",
                )
            )
            middle = top + rows / 2
            ticks.append(middle)
            labels[middle] = PlainText(text=_lane_label(lane))
            top += rows
        plot.yaxis.ticker = FixedTicker(ticks=ticks)
        plot.yaxis.major_label_overrides = labels
        plot.yaxis.minor_tick_line_color = None

    def _overview(self) -> Any | None:
        density = self.exploration.density
        shown = self.exploration.shown_window
        if density is None or shown is None:
            return None
        width_ms = density.width / timedelta(milliseconds=1)
        lefts = [_ms(density.start) + i * width_ms for i in range(len(density.counts))]
        plot = figure(
            x_axis_type="datetime",
            height=130,
            sizing_mode="stretch_width",
            tools="",
            toolbar_location=None,
            title="every version recorded, by the start of its valid time (the shaded part is drawn below)",
            name="overview",
        )
        plot.quad(
            left=lefts,
            right=[x + width_ms for x in lefts],
            bottom=0,
            top=list(density.counts),
            fill_color="#64748b",
            line_color=None,
        )
        plot.add_layout(BoxAnnotation(left=_ms(shown[0]), right=_ms(shown[1]), fill_color="#f59e0b", fill_alpha=0.25))
        plot.yaxis.axis_label = "versions"
        return plot

    def _layout(self) -> Any:
        parts: list[Any] = [Div(text=_header(self.exploration), sizing_mode="stretch_width", disable_math=True)]
        overview = self._overview()
        if overview is not None:
            parts.append(overview)
        parts += [
            row(self.filter, self.superseded, self.slider, sizing_mode="stretch_width"),
            self.status,
            self.plot,
            self.details,
            Div(text=_legend(self.exploration.versions), sizing_mode="stretch_width", disable_math=True),
        ]
        return column(*parts, sizing_mode="stretch_width")


# ---- the data the page carries -------------------------------------------------------------


def _version_columns(exploration: Exploration, rows: Sequence[int], open_right: float) -> dict[str, Any]:
    versions = exploration.versions
    lane_of = {lane.branch: number for number, lane in enumerate(exploration.lanes)}
    node_of = {event_id: number for number, event_id in enumerate(_node_order(exploration))}
    colours = _type_colours(versions)
    nan = float("nan")
    return {
        "k": list(range(len(versions))),
        "id": [v.id for v in versions],
        "type": [v.type for v in versions],
        "branch": [v.branch for v in versions],
        "valid_from_text": [iso(v.valid_from) for v in versions],
        "valid_to_text": [_valid_to_text(v) for v in versions],
        "recorded_at_text": [iso(v.recorded_at) for v in versions],
        "confidence_text": [f"{v.confidence:g}" for v in versions],
        "data_text": [json.dumps(dict(v.data), ensure_ascii=False) for v in versions],
        "links_text": [json.dumps(list(v.causal_links), ensure_ascii=False) for v in versions],
        "state": [_state(v) for v in versions],
        "left_ms": np.array([_ms(v.valid_from) for v in versions], dtype=float),
        "right_ms": np.array([open_right if v.open_end else _ms(v.valid_to) for v in versions], dtype=float),
        "recorded_ms": np.array([_ms(v.recorded_at) for v in versions], dtype=float),
        "superseded_ms": np.array(
            [nan if v.superseded_at is None else _ms(v.superseded_at) for v in versions], dtype=float
        ),
        "point": [v.valid_from == v.valid_to for v in versions],
        "open": [v.open_end for v in versions],
        "row": list(rows),
        "lane": [lane_of[v.branch] for v in versions],
        "node": [node_of[v.id] for v in versions],
        "color": [colours[v.type] for v in versions],
    }


def _drawn_columns() -> dict[str, Any]:
    """The columns of the drawn glyphs, empty; the names explorer.js fills."""
    names = (
        "k id type branch valid_from_text valid_to_text recorded_at_text confidence_text data_text links_text "
        "state left right top bottom x y fill_color fill_alpha line_color line_width"
    )
    return {name: [] for name in names.split()}


def _node_order(exploration: Exploration) -> list[str]:
    # The drawn ids first, so that only they need their names in the page.
    drawn = dict.fromkeys(v.id for v in exploration.versions)
    return [*drawn, *(event_id for event_id in exploration.causes if event_id not in drawn)]


def _node_columns(exploration: Exploration) -> dict[str, Any]:
    order = _node_order(exploration)
    number = {event_id: n for n, event_id in enumerate(order)}
    drawn = {v.id for v in exploration.versions}
    return {
        "name": [event_id if event_id in drawn else None for event_id in order],
        "causes": _links(exploration.causes, order, number),
        "effects": _links(exploration.effects, order, number),
    }


def _links(graph: Mapping[str, Sequence[str]], order: Sequence[str], number: Mapping[str, int]) -> list[list[int]]:
    return [[number[n] for n in graph.get(event_id, ()) if n in number] for event_id in order]


def _lane_columns(lanes: Sequence[Lane]) -> dict[str, Any]:
    nan = float("nan")
    return {
        "branch": [lane.branch for lane in lanes],
        "refuted": [lane.refuted for lane in lanes],
        "refuted_at": np.array([nan if lane.refuted_at is None else _ms(lane.refuted_at) for lane in lanes]),
    }


def _stop_columns(versions: Sequence[Version], refutations: Sequence[datetime] = ()) -> dict[str, Any]:
    """The slider's positions: before the first recording, then every time at which what is
    believed changes (a version recorded, or replaced by a later one, or a branch refuted)."""
    times = sorted(
        {v.recorded_at for v in versions}
        | {v.superseded_at for v in versions if v.superseded_at is not None}
        | set(refutations)
    )
    if not times:
        return {"ms": [0.0, 0.0], "text": ["(nothing recorded)", "(nothing recorded)"]}
    before = times[0] - timedelta(microseconds=1)
    return {
        "ms": [_ms(before), *(_ms(t) for t in times)],
        "text": [f"before {iso(times[0])}", *(iso(t) for t in times)],
    }


def _valid_to_text(v: Version) -> str:
    return f"open end ({iso(v.valid_to)})" if v.open_end else iso(v.valid_to)


def _state(v: Version) -> str:
    return "current" if v.superseded_at is None else f"replaced at {iso(v.superseded_at)}"


def _type_colours(versions: Sequence[Version]) -> dict[str, str]:
    # The most frequent types take the palette first; types past it share the palette.
    typed = [type_ for type_, _ in Counter(v.type for v in versions).most_common() if type_]
    colours = {type_: _TYPE_COLOURS[n % len(_TYPE_COLOURS)] for n, type_ in enumerate(typed)}
    return {"": _UNTYPED, **colours}


def _extent(versions: Sequence[Version]) -> tuple[float, float]:
    """The valid time the drawn versions cover, in ms, open ends left out."""
    instants = [_ms(v.valid_from) for v in versions] + [_ms(v.valid_to) for v in versions if not v.open_end]
    if not instants:
        now = _ms(datetime.now(UTC))
        return now - 3_600_000, now
    first, last = min(instants), max(instants)
    if last - first < 1000:
        first, last = first - 30_000, last + 30_000
    return first, last


def _pack(versions: Sequence[Version], lanes: Sequence[Lane]) -> tuple[list[int], list[int]]:
    """A row for each version (the page's y) and the number of rows of each lane: within a
    lane, a version takes the first row free at its start, up to _ROWS_PER_LANE rows."""
    by_lane: dict[str, list[int]] = {lane.branch: [] for lane in lanes}
    for position, v in enumerate(versions):
        by_lane[v.branch].append(position)
    rows = [0] * len(versions)
    lane_rows: list[int] = []
    top = 0
    for lane in lanes:
        ends: list[datetime] = []  # the end of the last version in each row
        for position in sorted(by_lane[lane.branch], key=lambda p: (versions[p].valid_from, versions[p].index)):
            v = versions[position]
            free = next((r for r, end in enumerate(ends) if end < v.valid_from), None)
            if free is None and len(ends) < _ROWS_PER_LANE:
                ends.append(v.valid_to)
                free = len(ends) - 1
            elif free is None:
                free = min(range(len(ends)), key=lambda r: ends[r])
            ends[free] = max(ends[free], v.valid_to)
            rows[position] = top + free
        lane_rows.append(max(len(ends), 1))
        top += lane_rows[-1]
    return rows, lane_rows


# ---- text around the picture ----------------------------------------------------------------


def _time_axis() -> DatetimeTickFormatter:
    """Times of day on the ticks, the date under the first one."""
    day = "%Y-%m-%d"
    return DatetimeTickFormatter(
        minsec="%H:%M:%S",
        minutes="%H:%M",
        hourmin="%H:%M",
        hours="%H:%M",
        days=day,
        context=DatetimeTickFormatter(
            microseconds=f"{day} %H:%M:%S",
            milliseconds=f"{day} %H:%M:%S",
            seconds=f"{day} %H:%M",
            minsec=f"{day} %H:%M",
            minutes=day,
            hourmin=day,
            hours=day,
            days="",
            months="",
            years="",
        ),
        context_which="start",
    )


def _lane_label(lane: Lane) -> str:
    marks = []
    if lane.refuted:
        marks.append("refuted")
    if lane.promoted_at is not None:
        marks.append("promoted")
    name = lane.branch if len(lane.branch) <= _LONGEST_LABEL else lane.branch[: _LONGEST_LABEL - 1] + "…"
    return f"{name} ({', '.join(marks)})" if marks else name


def _header(exploration: Exploration) -> str:
    e = exploration
    lines = [f"<h2 style='margin:4px 0'>orvelin explorer: {html.escape(e.source)}</h2>"]
    seen = "everything recorded" if e.as_of is None else f"what was recorded by {iso(e.as_of)}"
    window = "all valid time" if e.asked_window is None else f"valid time {_window_text(e.asked_window)}"
    lines.append(
        f"<p style='margin:2px 0'>{len(e.versions)} versions of {e.recorded} stored ({seen}; {window}); "
        f"{_count(len(e.lanes), 'branch', 'branches')}. Drag to pan, scroll to zoom, hover for every field.</p>"
    )
    if e.shown_window is not None:
        lines.append(
            "<p style='margin:2px 0;padding:4px;background:#fef3c7'>"
            f"This window holds {e.in_window} versions, more than the {e.max_events} a page holds: "
            f"the page shows the newest part, {_window_text(e.shown_window)}, and leaves out the "
            f"{e.left_out} versions that end before it. Narrow the window with "
            f"<code>{html.escape(_command(e.source))} --window FROM TO</code> (ISO 8601 times), look back with "
            f"<code>--as-of T</code>, or hold more with <code>--max-events N</code>.</p>"
        )
    return "\n".join(lines)


def _count(n: int, one: str, many: str) -> str:
    return f"{n} {one if n == 1 else many}"


def _command(source: str) -> str:
    url = shlex.quote(source) if "://" in source else "URL"
    return f"orvelin-memory explore {url}"


def _window_text(window: tuple[datetime, datetime]) -> str:
    return f"{iso(window[0])} to {iso(window[1])}"


def _legend(versions: Sequence[Version]) -> str:
    colours = _type_colours(versions)
    counts = Counter(v.type for v in versions)
    items = []
    for type_, count in counts.most_common(24):
        name = html.escape(type_) if type_ else "<i>no type</i>"
        items.append(
            f"<span style='margin-right:14px;white-space:nowrap'><span style='display:inline-block;width:12px;"
            f"height:12px;background:{colours[type_]};margin-right:4px'></span>{name} ({count})</span>"
        )
    more = len(counts) - len(items)
    tail = f"<span>and {more} more types</span>" if more > 0 else ""
    notes = (
        "Grey lanes are refuted branches; hatched bars are versions replaced by a later one; an arrow "
        "at the right edge marks an event valid until further notice."
    )
    return f"<p style='margin:2px 0'>{''.join(items)}{tail}</p><p style='margin:2px 0'>{notes}</p>"
