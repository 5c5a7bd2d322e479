"""Pictures of the memory: the causal neighbourhood and the timeline, as DOT and Mermaid."""

from __future__ import annotations

import re
import shutil
import subprocess
import xml.etree.ElementTree as ET
from datetime import timedelta, timezone

import orvelin
import pytest
from conftest import make_event, ts
from hypothesis import given, settings
from hypothesis import strategies as st
from orvelin_agent import export

needs_dot = pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz's dot is not installed")


def add(core, id, links=(), *, recorded_at=1, branch="main", valid=(0, 0), type=""):
    core.add_event(make_event(id, valid[0], valid[1], recorded_at, links=list(links), branch=branch, type=type))


def build(core, edges, branch="main"):
    for id, links in edges:
        add(core, id, links, branch=branch)


def ids(events):
    return [e.id for e in events]


# ---- the neighbourhood follows the store's own causal queries -------------------------------

GRAPHS = {
    "diamond": ([("e1", []), ("e2", ["e1"]), ("e3", ["e1"]), ("e4", ["e2", "e3"])], ["e1", "e2", "e4"]),
    "levels": (
        [("x", []), ("y", []), ("z", ["x"]), ("b", ["x"]), ("c", ["y", "z"]), ("a", ["c", "b"])],
        ["a", "x", "c"],
    ),
    "cycle": ([("p", ["r"]), ("q", ["p"]), ("r", ["q"]), ("s", ["r"])], ["p", "s"]),
    "self-link": ([("solo", ["solo"]), ("next", ["solo"])], ["solo", "next"]),
    "dangling": ([("a", ["ghost"]), ("b", ["a"])], ["a", "b"]),
}


@pytest.mark.parametrize("edges, centres", GRAPHS.values(), ids=GRAPHS.keys())
def test_ancestors_and_descendants_are_the_stores(core, edges, centres):
    build(core, edges)
    for centre in centres:
        picture = export.causal_neighbourhood(core, centre)
        assert ids(picture.ancestors) == core.get_ancestors(centre)
        assert ids(picture.descendants) == core.get_descendants(centre)
        assert picture.centre.id == centre


def test_edges_run_from_cause_to_effect_between_drawn_events_only(core):
    # d links the ancestor a directly: a cross link that neither walk follows by itself.
    build(core, [("a", []), ("b", ["a", "outside-cause"]), ("c", ["b"]), ("d", ["c", "a"]), ("outside-cause", [])])
    add(core, "x", [])
    picture = export.causal_neighbourhood(core, "c", max_depth=1)
    assert ids(picture.ancestors) == ["b"]
    assert ids(picture.descendants) == ["d"]
    assert set(picture.edges) == {("b", "c"), ("c", "d")}
    full = export.causal_neighbourhood(core, "c")
    assert set(full.edges) == {("a", "b"), ("outside-cause", "b"), ("b", "c"), ("c", "d"), ("a", "d")}


def test_max_depth_zero_draws_only_the_event_and_negative_is_refused(core):
    build(core, [("a", []), ("b", ["a"])])
    picture = export.causal_neighbourhood(core, "b", max_depth=0)
    assert picture.ancestors == () and picture.descendants == () and picture.edges == ()
    with pytest.raises(ValueError, match="max_depth"):
        export.causal_neighbourhood(core, "b", max_depth=-1)


@pytest.mark.parametrize("as_of", [None, ts(5)], ids=["unknown", "recorded-later"])
def test_an_event_without_a_recorded_version_is_a_key_error(core, as_of):
    add(core, "late", recorded_at=10)
    missing = "late" if as_of is not None else "never-stored"
    with pytest.raises(KeyError, match=missing):
        export.causal_neighbourhood(core, missing, as_of=as_of)


def test_as_of_hides_what_was_recorded_later(core):
    add(core, "cause", recorded_at=1)
    add(core, "effect", ["cause"], recorded_at=2)
    add(core, "later-effect", ["effect"], recorded_at=9)
    picture = export.causal_neighbourhood(core, "effect", as_of=ts(5))
    assert ids(picture.ancestors) == core.get_ancestors("effect", ts(5)) == ["cause"]
    assert ids(picture.descendants) == core.get_descendants("effect", ts(5)) == []


def test_the_latest_version_is_drawn(core):
    add(core, "plan", valid=(10, 20), recorded_at=1, type="draft")
    add(core, "plan", valid=(30, 40), recorded_at=2, type="final")
    assert export.causal_neighbourhood(core, "plan").centre.type == "final"
    assert export.causal_neighbourhood(core, "plan", as_of=ts(1)).centre.type == "draft"


# ---- refuted branches ---------------------------------------------------------------------


@pytest.fixture
def forecast(core):
    """main: booked -> delayed; forecast (refuted): arrived links booked; main: tip links arrived."""
    add(core, "booked")
    add(core, "delayed", ["booked"])
    add(core, "arrived", ["booked"], branch="forecast")
    add(core, "tip", ["arrived"])
    core.refute_branch("forecast")
    return core


def test_refuted_predictions_are_drawn_and_marked(forecast):
    picture = export.causal_neighbourhood(forecast, "booked")
    drawn = {e.id: e for e in picture.events}
    # The walk passes through the refuted prediction to what depends on it.
    assert ids(picture.descendants) == ["delayed", "arrived", "tip"]
    assert drawn["arrived"].refuted and drawn["arrived"].branch == "forecast"
    assert not drawn["delayed"].refuted
    assert ("booked", "arrived") in picture.edges and ("arrived", "tip") in picture.edges


def test_without_refuted_branches_the_picture_is_the_default_view(forecast):
    picture = export.causal_neighbourhood(forecast, "booked", include_refuted=False)
    assert ids(picture.descendants) == forecast.get_descendants("booked") == ["delayed"]


def test_a_refuted_event_can_be_the_centre(forecast):
    picture = export.causal_neighbourhood(forecast, "arrived", include_refuted=False)
    assert picture.centre.refuted
    assert ids(picture.ancestors) == ["booked"]


def test_a_named_branch_walks_that_branch_only(forecast):
    picture = export.causal_neighbourhood(forecast, "booked", branch="forecast")
    assert ids(picture.descendants) == forecast.get_descendants("booked", None, "forecast") == ["arrived"]
    assert picture.centre.branch == "main"  # the start event is not filtered by branch


# ---- the timeline -------------------------------------------------------------------------


@pytest.fixture
def morning(core):
    add(core, "wake", valid=(0, 0), recorded_at=1)
    add(core, "meeting", valid=(100, 200), recorded_at=2, type="calendar")
    add(core, "guess", valid=(50, 60), recorded_at=3, branch="plan-a")
    add(core, "meeting", valid=(300, 400), recorded_at=4, type="calendar")
    add(core, "other", valid=(10, 20), recorded_at=5, branch="plan-b")
    core.refute_branch("plan-a")
    return core


def test_lanes_come_main_first_then_by_first_appearance(morning):
    picture = export.timeline(morning)
    assert [(lane.branch, lane.refuted) for lane in picture.lanes] == [
        ("main", False),
        ("plan-a", True),
        ("plan-b", False),
    ]
    assert [lane.branch for lane in export.timeline(morning, include_refuted=False).lanes] == ["main", "plan-b"]
    assert [lane.branch for lane in export.timeline(morning, branches=["plan-b", "main"]).lanes] == ["plan-b", "main"]


def test_superseded_versions_are_kept_and_marked(morning):
    main = export.timeline(morning).lanes[0]
    assert [(e.id, e.valid_from, e.current) for e in main.events] == [
        ("wake", ts(0), True),
        ("meeting", ts(100), False),
        ("meeting", ts(300), True),
    ]
    latest_only = export.timeline(morning, show_superseded=False).lanes[0]
    assert [(e.id, e.valid_from) for e in latest_only.events] == [("wake", ts(0)), ("meeting", ts(300))]


def test_timeline_as_of_and_window(morning):
    then = export.timeline(morning, as_of=ts(2)).lanes[0]
    assert [(e.id, e.valid_from, e.current) for e in then.events] == [("wake", ts(0), True), ("meeting", ts(100), True)]
    window = orvelin.TimeWindow(ts(250), ts(500))
    assert [ids(lane.events) for lane in export.timeline(morning, window=window).lanes] == [["meeting"], [], []]


def test_identical_versions_are_drawn_once_as_current(core):
    add(core, "twin", recorded_at=1)
    add(core, "twin", recorded_at=1)
    events = export.timeline(core).lanes[0].events
    assert [e.current for e in events] == [True, False]


# ---- escaping: labels show the text, never syntax -------------------------------------------

HOSTILE = [
    'say "hi"',
    "back\\slash \\N \\n",
    "new\nline",
    "tab\tand\rreturn",
    "&amp; &lt;entity&gt;",
    "<b>bold</b> <script>alert(1)</script>",
    "{braces} [brackets] |pipe| ;semi; :colon:",
    "end",
    "#35; %% not a comment",
    "emoji 🚕 ünïcödé 漢字",
    "nul\x00bell\x07esc\x1b",
    "line\u2028sep",
    "-->",
    'quote after backslash \\" end',
    "trailing backslash \\",
    "x" * 100,
]


def visible(text, limit=48):
    """What a label must show for `text`: unprintables escaped, long text shortened."""
    shown = "".join(ch if ch.isprintable() else repr(ch)[1:-1] for ch in text)
    return shown if len(shown) <= limit else shown[: limit - 1] + "…"


@pytest.fixture
def hostile(core):
    add(core, "centre", branch='we"ird\nbranch')
    for number, id in enumerate(HOSTILE):
        add(core, id, ["centre"], valid=(number, number + 1), type=id[:10])
    return core


def svg_labels(dot_text):
    """Node name -> the lines of text Graphviz draws for it."""
    svg = subprocess.run(["dot", "-Tsvg"], input=dot_text.encode(), capture_output=True, check=True).stdout
    ns = {"svg": "http://www.w3.org/2000/svg"}
    labels = {}
    for group in ET.fromstring(svg).iter("{http://www.w3.org/2000/svg}g"):
        if group.get("class") == "node":
            name = group.find("svg:title", ns).text
            labels[name] = [t.text or "" for t in group.findall(".//svg:text", ns)]
    return labels


@needs_dot
def test_dot_labels_show_hostile_text_literally(hostile):
    picture = export.causal_neighbourhood(hostile, "centre")
    labels = svg_labels(export.to_dot(picture))
    for number, event in enumerate(picture.events):
        assert labels[f"n{number}"][0] == visible(event.id)


@needs_dot
def test_dot_timeline_with_hostile_text_renders(hostile, tmp_path):
    dot_text = export.to_dot(export.timeline(hostile))
    png = export.write_png(dot_text, tmp_path / "sub" / "timeline.png")
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    drawn = [line for lines in svg_labels(dot_text).values() for line in lines]
    assert visible('we"ird\nbranch', 20) in drawn


MERMAID_NODE = re.compile(r'^\s+(n\d+)\["(.*)"\]$')


def mermaid_labels(text):
    labels = {}
    for line in text.splitlines():
        match = MERMAID_NODE.match(line)
        if match:
            labels[match.group(1)] = match.group(2)
    return labels


def decode_entities(text):
    return re.sub(r"#(\d+);", lambda m: chr(int(m.group(1))), text)


def test_mermaid_labels_hold_no_syntax_and_decode_to_the_text(hostile):
    picture = export.causal_neighbourhood(hostile, "centre")
    text = export.to_mermaid(picture)
    labels = mermaid_labels(text)
    assert len(labels) == len(picture.events)
    for number, event in enumerate(picture.events):
        first_line = labels[f"n{number}"].split("<br/>")[0]
        assert not set(re.sub(r"#\d+;", "", first_line)) & set('"<>&[]{}|;:#\\`')
        assert decode_entities(first_line) == visible(event.id)
    edges = [line for line in text.splitlines() if "-->" in line or "-.->" in line]
    assert len(edges) == len(picture.edges)


def test_mermaid_gantt_escapes_task_names(hostile):
    text = export.to_mermaid(export.timeline(hostile))
    tasks = [line for line in text.splitlines() if line.startswith("    ")]
    assert len(tasks) == len(HOSTILE) + 1
    for task in tasks:
        name, _, fields = task.strip().rpartition(" :")
        assert not set(re.sub(r"#\d+;", "", name)) & set(':;#"<>&')
        assert re.fullmatch(r"((crit|active|done|milestone), )*t\d+, -?\d+, -?\d+", fields)


@settings(max_examples=40, deadline=None)
@given(st.lists(st.text(st.characters(exclude_categories=["Cs"]), max_size=30), min_size=1, max_size=4, unique=True))
def test_any_text_survives_mermaid(texts):
    picture = export.causal_neighbourhood(star(texts), "hub")
    labels = mermaid_labels(export.to_mermaid(picture))
    for number, event in enumerate(picture.events):
        raw_first = labels[f"n{number}"].split("<br/>")[0]
        assert '"' not in raw_first and decode_entities(raw_first) == visible(event.id)


@needs_dot
@settings(max_examples=15, deadline=None)
@given(
    st.lists(
        st.text(st.characters(exclude_categories=["Cs"]), min_size=1, max_size=30).filter(
            lambda s: s == s.strip() != ""
        ),
        min_size=1,
        max_size=4,
        unique=True,
    )
)
def test_any_text_survives_dot(texts):
    picture = export.causal_neighbourhood(star(texts), "hub")
    labels = svg_labels(export.to_dot(picture))
    for number, event in enumerate(picture.events):
        assert labels[f"n{number}"][0] == visible(event.id)


def star(texts):
    """A fresh store (one per example) with each text as an effect of "hub"."""
    store = orvelin.TemporalCore()
    add(store, "hub")
    for text in texts:
        if text != "hub":
            add(store, text, ["hub"])
    return store


# ---- styling: branches and roles are told apart -----------------------------------------------


def test_branches_get_distinct_colours_and_refuted_ones_are_dashed(core):
    add(core, "root")
    branches = [f"plan-{n}" for n in range(6)]
    for branch in branches:
        add(core, f"guess-{branch}", ["root"], branch=branch)
    core.refute_branch("plan-0")
    dot_text = export.to_dot(export.causal_neighbourhood(core, "root"))
    clusters = re.findall(r'subgraph cluster_\d+ \{\n    graph \[label="([^"]*)".*?color="(#[0-9a-f]{6})"', dot_text)
    assert clusters[0] == ("branch main", "#1e40af")
    assert len({colour for _, colour in clusters}) == len(clusters) == 7
    assert "branch plan-0 (refuted)" in dict(clusters)
    refuted_node = next(line for line in dot_text.splitlines() if '"guess-plan-0' in line)
    assert "dashed" in refuted_node


def test_the_centre_is_marked(core):
    build(core, [("a", []), ("b", ["a"])])
    dot_text = export.to_dot(export.causal_neighbourhood(core, "b"))
    centre_line = next(line for line in dot_text.splitlines() if line.strip().startswith("n0 ["))
    assert "peripheries=2" in centre_line
    assert "class n0 centre" in export.to_mermaid(export.causal_neighbourhood(core, "b"))


def test_gantt_tags_follow_branch_state_and_shape(morning):
    text = export.to_mermaid(export.timeline(morning))
    lines = text.splitlines()
    assert "  dateFormat x" in lines
    task = {line.strip().split(" ")[0]: line for line in lines if line.startswith("    ")}
    assert task["wake"].endswith(" :milestone, t0, 0, 0")
    assert "crit" in task["guess"]
    assert "active" in task["other"]
    superseded = [line for line in lines if "superseded" in line]
    assert len(superseded) == 1 and "done" in superseded[0] and ", 100000, 200000" in superseded[0]


def test_times_show_dates_only_when_events_span_days(core):
    core.add_event(make_event("one", 0, 60, 1))
    assert "00:00–00:01" in export.to_dot(export.causal_neighbourhood(core, "one"))
    core.add_event(make_event("two", 2 * 86400, 2 * 86400, 2, links=["one"]))
    dot_text = export.to_dot(export.causal_neighbourhood(core, "one"))
    assert "1970-01-01 00:00–1970-01-01 00:01" in dot_text and "1970-01-03 00:00" in dot_text


def test_times_are_shown_in_the_zone_asked_for(core):
    core.add_event(make_event("one", 3600, 3600, 1))
    plus_two = timezone(timedelta(hours=2), "CEST")
    dot_text = export.to_dot(export.causal_neighbourhood(core, "one"), tz=plus_two)
    assert "03:00" in dot_text and "times in CEST" in dot_text


# ---- rendering --------------------------------------------------------------------------------


def test_write_png_reports_a_missing_graphviz(tmp_path):
    with pytest.raises(RuntimeError, match="not found"):
        export.write_png("digraph {}", tmp_path / "x.png", dot_command="no-such-graphviz-command")


@needs_dot
def test_write_png_reports_bad_dot_text(tmp_path):
    with pytest.raises(RuntimeError, match="could not render"):
        export.write_png("digraph { this is not dot", tmp_path / "x.png")


@needs_dot
def test_an_empty_timeline_still_renders(core, tmp_path):
    png = export.write_png(export.to_dot(export.timeline(core)), tmp_path / "empty.png")
    assert png.stat().st_size > 0
    assert "section branch main" in export.to_mermaid(export.timeline(core))
