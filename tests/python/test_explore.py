"""The explorer without a browser: what it gathers from a store, the file it writes and the
orvelin-memory command line. test_explore_browser.py drives the page itself."""

from __future__ import annotations

import html
import json
import re
import subprocess
import sys
import threading
from datetime import UTC, datetime, timedelta
from pathlib import Path

import orvelin
import orvelin_agent
import pytest
from conftest import make_event, ts
from explore_stores import HOSTILE, HOSTILE_BRANCH, busy, minutes, morning
from orvelin_agent import open_memory
from orvelin_agent.explorer import data
from orvelin_agent.memory.cli import main

# ---- what is gathered -------------------------------------------------------------------


def ties_and_branches() -> orvelin.TemporalCore:
    """Versions of one id recorded at the same time, on two branches, out of order."""
    core = orvelin.TemporalCore()
    for n, (recorded, branch) in enumerate(
        [(10, "main"), (5, "main"), (10, "main"), (5, "b"), (20, "b"), (20, "main")]
    ):
        core.add_event(make_event("x", n, n + 1, recorded, branch=branch))
    return core


@pytest.mark.parametrize("build", [morning, ties_and_branches], ids=["morning", "ties"])
def test_each_version_is_current_exactly_when_get_returns_it(build):
    core = build()
    explored = data.gather(core)
    times = sorted({v.recorded_at for v in explored.versions})
    probes = [times[0] - timedelta(microseconds=1), *times, times[-1] + timedelta(seconds=1)]
    stored = core.get_all_events()
    for v in explored.versions:
        for t in probes:
            shown = core.get(v.id, t, v.branch)
            first_equal = next((i for i, e in enumerate(stored) if shown is not None and e == shown), None)
            assert v.current_at(t) == (first_equal == v.index), (v, t)


@pytest.mark.parametrize("as_of", [None, ts(minutes(72)), ts(minutes(31))], ids=["now", "at-72", "at-31"])
def test_walks_match_the_store(as_of):
    core = morning()
    core.add_event(make_event("loop-a", 1, links=["loop-b"]))
    core.add_event(make_event("loop-b", 2, links=["loop-a"]))
    explored = data.gather(core, as_of=as_of)
    assert explored.causes  # every recorded id has its entry
    for event_id in explored.causes:
        assert explored.ancestors(event_id) == core.get_ancestors(event_id, as_of)
        assert sorted(explored.descendants(event_id)) == sorted(core.get_descendants(event_id, as_of))


def test_lanes_versions_and_marks():
    core = morning()
    explored = data.gather(core)
    lanes = {lane.branch: lane for lane in explored.lanes}
    assert explored.lanes[0].branch == "main"
    assert [lane.branch for lane in explored.lanes] == ["main", "forecast", "lunch", HOSTILE_BRANCH]
    assert lanes["forecast"].refuted and lanes["forecast"].refuted_at == ts(minutes(100))
    assert lanes["lunch"].promoted_at is not None and not lanes["lunch"].refuted
    assert lanes["main"].promoted_at is None and lanes[HOSTILE_BRANCH].promoted_at is None
    assert len(explored.versions) == explored.recorded == len(core) == explored.in_window
    assert [v.id for v in explored.versions if v.open_end] == ["subscription"]
    assert explored.shown_window is None and explored.density is None and explored.left_out == 0


@pytest.mark.parametrize(
    ("window", "as_of", "expected"),
    [
        ((ts(minutes(100)), ts(minutes(104))), None, {"rain", "taxi-arrived", "taxi-late", "tram", "subscription"}),
        ((ts(minutes(100)), ts(minutes(100))), ts(minutes(99)), {"rain", "taxi-arrived", "subscription"}),
        (None, ts(minutes(5)), {"alarm", "calendar", "meeting"}),
    ],
    ids=["window", "window-as-of", "as-of"],
)
def test_window_and_as_of_choose_the_versions(window, as_of, expected):
    explored = data.gather(morning(), window=window, as_of=as_of)
    assert {v.id for v in explored.versions} == expected
    assert all(as_of is None or v.recorded_at <= as_of for v in explored.versions)


@pytest.mark.parametrize("window", [None, (ts(0), datetime(2025, 3, 14, 1, 30, tzinfo=UTC))], ids=["all", "window"])
def test_a_full_window_keeps_its_newest_part(window):
    core = busy(300)
    explored = data.gather(core, window=window, max_events=50)
    assert len(explored.versions) == 50 and explored.left_out == explored.in_window - 50
    assert explored.shown_window is not None and explored.density is not None
    start, end = explored.shown_window
    # Exactly the versions of the shown window are drawn: asking for it gives the same page.
    again = data.gather(core, window=(start, end))
    assert [v.index for v in again.versions] == [v.index for v in explored.versions]
    assert min(v.valid_to for v in explored.versions) > max(
        e.valid_to for e in core.get_all_events() if e.valid_to < start
    )
    assert sum(explored.density.counts) == explored.recorded


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"max_events": 0}, "max_events must be at least 1"),
        ({"window": (ts(10), ts(5))}, "the window starts after it ends"),
    ],
    ids=["max-events", "window-order"],
)
def test_bad_arguments_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        data.gather(morning(), **kwargs)


# ---- the file ------------------------------------------------------------------------------


def test_the_file_stands_alone_and_keeps_text_as_text(tmp_path):
    path = tmp_path / "page.html"
    shown = orvelin_agent.explore(morning(), path)
    text = path.read_text(encoding="utf-8")
    assert len(shown.versions) == 14
    # Every script and style inline: nothing to fetch.
    markup = re.sub(r"(<script[^>]*>).*?</script>", r"\1", text, flags=re.DOTALL)
    assert not re.search(r"<(script|link|img|iframe)[^>]*\s(src|href)=", markup, re.IGNORECASE)
    assert "https://" not in markup
    # The hostile text never appears raw: no tag of its own, no way out of the JSON.
    assert HOSTILE not in text and "<script>window.pwned" not in text and "<img src=x" not in text


def test_a_time_window_and_a_pair_choose_the_same(tmp_path):
    start, end = ts(minutes(100)), ts(minutes(104))
    by_window = orvelin_agent.explore(morning(), tmp_path / "a.html", window=orvelin.TimeWindow(start, end))
    by_pair = orvelin_agent.explore(morning(), tmp_path / "b.html", window=(start, end))
    assert by_window.versions == by_pair.versions and len(by_pair.versions) == 5
    assert by_window.asked_window == (start, end)


def test_an_empty_store_gives_an_empty_page(tmp_path):
    shown = orvelin_agent.explore(orvelin.TemporalCore(), tmp_path / "page.html")
    assert (shown.versions, shown.recorded, [lane.branch for lane in shown.lanes]) == ((), 0, ["main"])
    assert "(nothing recorded)" in (tmp_path / "page.html").read_text(encoding="utf-8")


def filled_memory(folder: Path) -> str:
    """The URL of a SQLite memory holding the morning."""
    snapshot = folder / "morning.orv"
    orvelin.TemporalPersistence(morning()).save(str(snapshot))
    url = f"sqlite:///{folder / 'memory.db'}"
    open_memory(url, import_snapshot=snapshot).close()
    return url


def test_memory_explores_the_same_as_its_core(tmp_path):
    with open_memory(filled_memory(tmp_path)) as memory:
        shown = orvelin_agent.explore(memory, tmp_path / "page.html", max_events=5)
        assert shown.source == memory.url
        assert [v.index for v in shown.versions] == [v.index for v in data.gather(memory.core, max_events=5).versions]


def test_a_memory_lock_is_held_while_reading(tmp_path):
    class Locked:
        def __init__(self) -> None:
            self.core = morning()
            self.lock = threading.Lock()
            self.held = False

        def refresh(self) -> None:
            assert not self.lock.locked()

    source = Locked()
    original = data.gather

    def gather(core, **kwargs):
        source.held = source.lock.locked()
        return original(core, **kwargs)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr("orvelin_agent.explorer.gather", gather)
        orvelin_agent.explore(source, tmp_path / "page.html")
    assert source.held


@pytest.mark.parametrize(
    ("source", "kwargs", "error", "message"),
    [
        ("not a store", {}, TypeError, "explore takes a TemporalCore or a memory"),
        (None, {"as_of": datetime(2025, 1, 1)}, ValueError, "as_of must be an aware datetime"),
        (None, {"window": (datetime(2025, 1, 1), datetime(2025, 1, 2))}, ValueError, "window must be an aware"),
    ],
    ids=["type", "naive-as-of", "naive-window"],
)
def test_explore_refuses_what_it_cannot_draw(tmp_path, source, kwargs, error, message):
    with pytest.raises(error, match=message):
        orvelin_agent.explore(morning() if source is None else source, tmp_path / "page.html", **kwargs)
    assert not (tmp_path / "page.html").exists()


def run_python(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_importing_the_package_leaves_bokeh_alone():
    done = run_python("import sys, orvelin_agent, orvelin_agent.explorer; print('bokeh' in sys.modules)")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "False"


def test_without_bokeh_the_error_names_the_extra(tmp_path):
    done = run_python(
        "import sys, orvelin, orvelin_agent\n"
        "sys.modules['bokeh'] = None\n"
        f"orvelin_agent.explore(orvelin.TemporalCore(), {str(tmp_path / 'page.html')!r})\n"
    )
    assert done.returncode == 1
    assert 'pip install "orvelin[explore]"' in done.stderr.splitlines()[-1]


# ---- the command line ------------------------------------------------------------------------


@pytest.fixture
def memory_url(tmp_path):
    return filled_memory(tmp_path)


def test_explore_is_quiet_and_writes_the_page(memory_url, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert main(["explore", memory_url]) == 0
    assert capsys.readouterr() == ("", "")
    assert (tmp_path / "explorer.html").stat().st_size > 100_000


def test_verbose_says_what_was_written(memory_url, tmp_path, capsys):
    out = tmp_path / "page.html"
    args = [
        "explore",
        memory_url,
        "--out",
        str(out),
        "--window",
        "1970-01-01T01:40:00Z",
        "1970-01-01T01:44",
        "--as-of",
        "1970-01-01T02:00:00+00:00",
        "--max-events",
        "3",
        "-v",
    ]
    assert main(args) == 0
    captured = capsys.readouterr()
    assert captured.out == ""
    assert (
        captured.err
        == f"orvelin-memory explore: wrote {out}: 3 of 13 versions, 4 branches, 2 left out (see the page)\n"
    )


@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        ([], 2, "the following arguments are required: COMMAND"),
        (["explore"], 2, "the following arguments are required: URL"),
        (["explore", "sqlite:///x.db", "--as-of", "yesterday"], 2, "not an ISO 8601 time: 'yesterday'"),
        (["explore", "sqlite:///x.db", "--max-events", "0"], 2, "must be at least 1, not 0"),
        (["explore", "sqlite:///missing.db"], 1, "orvelin-memory explore: no memory at missing.db"),
        (["explore", "mysql://host/db"], 1, "orvelin-memory explore: "),
        (["explore", "{url}", "--window", "2025-01-02", "2025-01-01"], 1, "--window FROM must not be later than TO"),
        (["explore", "{url}", "--out", "/nonexistent/dir/page.html"], 1, "No such file or directory"),
    ],
    ids=["no-command", "no-url", "bad-time", "bad-count", "missing-file", "bad-url", "window-order", "bad-out"],
)
def test_failures_exit_with_one_line(args, status, message, memory_url, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert main([a.replace("{url}", memory_url) for a in args]) == status
    captured = capsys.readouterr()
    assert captured.out == ""
    assert message in captured.err
    if status == 1:
        assert captured.err.count("\n") == 1
    assert not (tmp_path / "missing.db").exists() and not (tmp_path / "explorer.html").exists()


@pytest.mark.parametrize(
    "command", [["orvelin-memory"], [sys.executable, "-m", "orvelin_agent.memory"]], ids=["script", "module"]
)
def test_both_entry_points_answer_help(command):
    bin_dir = Path(sys.executable).parent
    if command[0] == "orvelin-memory":
        command = [str(bin_dir / "orvelin-memory")]
    done = subprocess.run([*command, "explore", "--help"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stderr == ""
    assert "--max-events N" in done.stdout and "--window FROM TO" in done.stdout


def test_the_page_data_is_json_that_round_trips(tmp_path):
    # Bokeh embeds the document as HTML-escaped JSON; the hostile text survives it exactly.
    path = tmp_path / "page.html"
    orvelin_agent.explore(morning(), path)
    text = path.read_text(encoding="utf-8")
    found = re.search(r'<script type="application/json" id="[^"]+">\s*(.*?)\s*</script>', text, re.DOTALL)
    assert found is not None
    document = json.loads(html.unescape(found.group(1)))
    assert json.dumps(HOSTILE, ensure_ascii=False) in json.dumps(document, ensure_ascii=False)
