"""An agent's morning, recorded in orvelin and questioned afterwards.

A personal assistant agent gets its user to a 09:30 stand-up on a rainy Friday. It records
what it perceives and does as events, corrects a belief when the meeting moves, predicts
that the taxi it booked will arrive, sees that prediction fail, and replans. Then we ask
the memory what the agent believed and when, why things happened, what would have
explained a different morning and why the taxi never came; we replay the agent's
afternoon as JSON tool calls, keep the memory in a snapshot, draw it, and write a page to
explore it in a browser.

Run it with ``python examples/agent_morning.py`` (``scripts/demo`` does set-up first).
Pictures, the snapshot and the explorer page (with a screenshot of it, when Chromium is
installed) go to build/demo/ (or the folder given as the first argument).
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from collections.abc import Iterable, Mapping, Sequence
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

import orvelin
import orvelin_agent
from orvelin_agent import export

DAY = "2025-03-14"
FORECAST = "forecast/taxi"


def at(hhmm: str) -> datetime:
    """An aware datetime on the demo day, e.g. at("08:40")."""
    return datetime.fromisoformat(f"{DAY}T{hhmm}:00+00:00")


def event(
    id: str,
    start: str,
    end: str | None = None,
    *,
    type: str,
    learned: str,
    links: Sequence[str] = (),
    data: Mapping[str, str] | None = None,
    branch: str = "main",
    confidence: float = 1.0,
) -> orvelin.TemporalEvent:
    """An event valid from `start` to `end` (an instant without `end`), recorded at `learned`."""
    e = orvelin.TemporalEvent()
    e.id = id
    e.valid_from = at(start)
    e.valid_to = at(end or start)
    e.recorded_at = at(learned)
    e.type = type
    e.causal_links = list(links)
    e.data = dict(data or {})
    e.branch_id = branch
    e.confidence = confidence
    return e


# ---- printing -----------------------------------------------------------------------------


def hhmm(t: datetime) -> str:
    return t.astimezone(UTC).strftime("%H:%M")


def span(e: orvelin.TemporalEvent) -> str:
    if e.valid_from == e.valid_to:
        return hhmm(e.valid_from)
    return f"{hhmm(e.valid_from)}–{hhmm(e.valid_to)}"


def describe(e: orvelin.TemporalEvent) -> str:
    notes = [e.type] if e.type else []
    if e.branch_id != "main":
        notes.append(f"on {e.branch_id}")
    if e.confidence != 1.0:
        notes.append(f"p={e.confidence:g}")
    if e.data:
        notes.append(", ".join(f"{k}={v}" for k, v in e.data.items()))
    return f"{span(e):<12} {e.id:<18} {'; '.join(notes)}"


def heading(title: str) -> None:
    print()
    print(title)
    print("─" * len(title))


def show(events: Iterable[orvelin.TemporalEvent], indent: str = "  ") -> None:
    shown = False
    for e in events:
        print(indent + describe(e))
        shown = True
    if not shown:
        print(indent + "(nothing)")


def ids(events: Iterable[orvelin.TemporalEvent]) -> list[str]:
    return [e.id for e in events]


# ---- the morning --------------------------------------------------------------------------


def record_morning(core: orvelin.TemporalCore) -> None:
    """What the agent records, in the order it learns things."""
    heading("1. The morning, as the agent records it")
    log: list[tuple[str, orvelin.TemporalEvent | str]] = [
        ("07:00", event("alarm-rang", "07:00", type="perception", learned="07:00")),
        ("07:05", event("checked-calendar", "07:02", "07:05", type="action", learned="07:05", links=["alarm-rang"])),
        (
            "07:05",
            event(
                "meeting-standup",
                "09:30",
                "09:45",
                type="calendar",
                learned="07:05",
                links=["checked-calendar"],
                data={"room": "Orion"},
            ),
        ),
        (
            "07:12",
            event("raining", "07:10", "11:00", type="perception", learned="07:12", data={"source": "weather-api"}),
        ),
        ("07:20", event("coffee-brewed", "07:15", "07:20", type="action", learned="07:20", links=["alarm-rang"])),
        (
            "07:31",
            event(
                "taxi-booked",
                "07:30",
                "07:31",
                type="action",
                learned="07:31",
                links=["meeting-standup", "raining"],
                data={"pickup": "08:40"},
            ),
        ),
        # The agent expects the taxi: a prediction, on a projection branch of its own.
        (
            "07:31",
            event(
                "taxi-arrived",
                "08:40",
                "08:41",
                type="prediction",
                learned="07:31",
                links=["taxi-booked"],
                branch=FORECAST,
                confidence=0.8,
            ),
        ),
        ("07:40", event("breakfast", "07:18", "07:40", type="action", learned="07:40", links=["coffee-brewed"])),
        ("08:10", event("email-reschedule", "08:10", type="perception", learned="08:10", data={"from": "team-lead"})),
        # The stand-up moved: a new version of the same event, recorded later.
        (
            "08:12",
            event(
                "meeting-standup",
                "10:00",
                "10:15",
                type="calendar",
                learned="08:12",
                links=["checked-calendar", "email-reschedule"],
                data={"room": "Orion"},
            ),
        ),
        (
            "08:40",
            event(
                "taxi-delayed",
                "08:40",
                type="perception",
                learned="08:40",
                links=["taxi-booked"],
                data={"eta": "09:20"},
            ),
        ),
        ("08:40", FORECAST),  # the prediction failed: refute its branch
        ("08:42", event("taxi-cancelled", "08:42", type="action", learned="08:42", links=["taxi-delayed"])),
        (
            "08:44",
            event(
                "tram-taken",
                "08:44",
                "09:25",
                type="action",
                learned="08:44",
                links=["taxi-cancelled", "raining", "meeting-standup"],
            ),
        ),
        ("09:30", event("arrived-office", "09:25", "09:30", type="perception", learned="09:30", links=["tram-taken"])),
        (
            "10:15",
            event(
                "joined-standup",
                "10:00",
                "10:15",
                type="action",
                learned="10:15",
                links=["arrived-office", "meeting-standup"],
            ),
        ),
    ]
    for learned, item in log:
        if isinstance(item, str):
            core.refute_branch(item)
            print(f"  [{learned}] the taxi is late: branch {item} refuted")
        elif item.branch_id == "main":
            core.add_event(item)
            print(f"  [{learned}] {describe(item)}")
        else:
            core.add_projection(item)
            print(f"  [{learned}] {describe(item)}   ← prediction")
    print(f"  {len(core.get_all_events())} versions stored, {len(core.get_refuted_branches())} branch refuted")


def beliefs(core: orvelin.TemporalCore, engine: orvelin.TemporalEngine) -> None:
    heading("2. What the agent believed, then and now")
    before = core.get("meeting-standup", as_of=at("08:00"))
    latest = core.get("meeting-standup")
    assert before is not None and latest is not None
    print(f"  stand-up, as of 08:00:  {span(before)}  (recorded {hhmm(before.recorded_at)})")
    print(
        f"  stand-up, now:          {span(latest)}  (recorded {hhmm(latest.recorded_at)}, "
        f"after {', '.join(latest.causal_links)})"
    )
    print(f"  before 07:05 the agent knew nothing of it: {core.get('meeting-standup', as_of=at('07:04'))}")

    window = orvelin.TimeWindow(at("08:30"), at("09:00"))
    heading("3. What was going on between 08:30 and 09:00")
    print("  as the agent saw it at 08:35:")
    show(engine.what_happened_during(window, as_of=at("08:35")), "    ")
    print("  as it knows now:")
    show(engine.what_happened_during(window), "    ")
    print("  (the taxi prediction is not listed: its branch is refuted, and refutation is")
    print("   applied to every query, whatever its as-of time)")


def prediction(core: orvelin.TemporalCore) -> None:
    heading("4. The prediction that failed")
    kept = core.get("taxi-arrived", branch=FORECAST)
    assert kept is not None
    rows = [
        ("open projections", ", ".join(ids(core.get_projections())) or "none (refuted ones are hidden)"),
        (f"projections on {FORECAST}", ", ".join(ids(core.get_projections(FORECAST)))),
        (f"is {FORECAST} refuted", str(core.is_refuted(FORECAST))),
        ("get('taxi-arrived')", f"{core.get('taxi-arrived')} (hidden, not deleted)"),
        (f"... with branch={FORECAST!r}", describe(kept)),
    ]
    for label, value in rows:
        print(f"  {label + ':':<40} {value}")


def explanations(core: orvelin.TemporalCore, engine: orvelin.TemporalEngine) -> None:
    heading("5. Why did the agent arrive at the office at 09:25?")
    done = engine.explain("arrived-office")
    print("  causes that were over when it arrived (completion filter on, the default):")
    show(done.causes, "    ")
    context = engine.explain("arrived-office", require_completed_before=False)
    print("  with the filter off, causes not yet over at 09:25 come back too (context):")
    show(context.causes, "    ")
    extra = sorted(set(ids(context.causes)) - set(ids(done.causes)))
    print(f"  not over when the agent arrived: {', '.join(extra)}")

    heading("6. How events sit in time (Allen relations)")
    rel = orvelin.AllenRelation
    rows = [
        ("the tram ride happened during", core.find_related("tram-taken", rel.During)),
        ("brewing coffee overlaps", core.find_related("coffee-brewed", rel.Overlaps)),
        ("the tram ride meets (ends as it starts)", core.find_related("tram-taken", rel.Meets)),
        ("booking the taxi precedes, as of 07:35", core.find_related("taxi-booked", rel.Precedes, as_of=at("07:35"))),
        (f"... and on {FORECAST}", core.find_related("taxi-booked", rel.Precedes, as_of=at("07:35"), branch=FORECAST)),
    ]
    for label, found in rows:
        print(f"  {label + ':':<42} {', '.join(found) or '(nothing)'}")
    tram, office = core.get("tram-taken"), core.get("arrived-office")
    assert tram is not None and office is not None
    print(f"  {'tram-taken to arrived-office:':<42} {core.get_allen_relation(tram, office).name}")

    heading("7. What if the taxi had come? (explain_with: added, asked, taken back)")
    by_taxi = event(
        "arrived-by-taxi", "09:05", "09:10", type="perception", learned="09:10", links=["taxi-booked", "raining"]
    )
    before = len(core.get_all_events())
    hypothetical = engine.explain_with("arrived-by-taxi", by_taxi, require_completed_before=False)
    print("  an arrival by taxi at 09:05 would be explained by:")
    show(hypothetical.causes, "    ")
    untouched = len(core.get_all_events()) == before and core.get("arrived-by-taxi") is None
    print(
        f"  the store is untouched: {untouched} "
        f"(explain on the real store: {ids(engine.explain('arrived-by-taxi').causes)})"
    )

    heading("8. Why did the taxi not arrive? (why_not)")
    for entry in core.why_not("taxi-arrived"):
        print(f"  {entry!r}")
        print(f"    predicted: {describe(entry.hypothetical_event)}")
        print("    it would have been caused by:")
        show(entry.would_have_been_causes, "      ")


# ---- the afternoon, through the tool interface ---------------------------------------------


def call(adapter: orvelin.LLMToolAdapter, tool: str, args: Any, *, width: int = 240) -> Mapping[str, object]:
    """Sends one tool call as an agent would, and prints the call and its envelope."""
    reply = adapter.handle_tool_call(tool, args)
    if not isinstance(reply, Mapping):
        raise TypeError(f"{tool} returned {reply!r}, not an envelope")
    request = json.dumps(args, ensure_ascii=False)
    text = json.dumps(reply, ensure_ascii=False)
    if len(text) > width:
        text = f"{text[:width]} … ({len(text) - width} more characters)"
    print(f"  → {tool} {request}")
    print(f"  ← {text}")
    return reply


def event_ids(reply: Mapping[str, object], member: str) -> list[str]:
    """The ids of the events under `member` of a result (or of its first entry)."""
    result = reply.get("result")
    if isinstance(result, list):
        result = result[0] if result else {}
    found = result.get(member, []) if isinstance(result, Mapping) else []
    return [str(e["id"]) for e in found if isinstance(e, Mapping)] if isinstance(found, list) else []


def afternoon(core: orvelin.TemporalCore, engine: orvelin.TemporalEngine) -> None:
    heading("9. The afternoon, as JSON tool calls from a language model")
    adapter = orvelin.LLMToolAdapter(core, engine)
    catalogue = adapter.handle_tool_call("list_tools", {})
    assert isinstance(catalogue, Mapping)
    tools = catalogue["result"]
    assert isinstance(tools, list)
    names = [str(tool["name"]) for tool in tools if isinstance(tool, Mapping)]
    print(f"  list_tools: {len(names)} tools")
    for row in range(0, len(names), 6):
        print("    " + "  ".join(names[row : row + 6]))
    print()
    call(
        adapter,
        "add_event",
        {
            "id": "lunch-ordered",
            "type": "action",
            "valid_from": f"{DAY}T12:05:00Z",
            "valid_to": f"{DAY}T12:06:00Z",
            "recorded_at": f"{DAY}T12:06:00Z",
            "data": {"dish": "ramen", "shop": "Kumo"},
        },
    )
    call(
        adapter,
        "add_projection",
        {
            "id": "lunch-delivered",
            "type": "prediction",
            "branch_id": "forecast/lunch",
            "valid_from": f"{DAY}T12:40:00Z",
            "valid_to": f"{DAY}T12:45:00Z",
            "recorded_at": f"{DAY}T12:06:30Z",
            "causal_links": ["lunch-ordered"],
            "confidence": 0.9,
        },
    )
    # Timestamps may carry a UTC offset: 13:10+01:00 is 12:10 UTC.
    call(
        adapter,
        "add_event",
        {
            "id": "courier-lost",
            "type": "perception",
            "valid_from": f"{DAY}T13:10:00+01:00",
            "valid_to": f"{DAY}T13:10:00+01:00",
            "recorded_at": f"{DAY}T12:50:00Z",
            "causal_links": ["lunch-ordered"],
        },
    )
    call(adapter, "refute_branch", {"branch": "forecast/lunch"})
    call(
        adapter,
        "add_event",
        {
            "id": "sandwich-bought",
            "type": "action",
            "valid_from": f"{DAY}T12:55:00Z",
            "valid_to": f"{DAY}T13:00:00Z",
            "recorded_at": f"{DAY}T13:00:00Z",
            "causal_links": ["courier-lost", "lunch-ordered"],
        },
    )
    reply = call(adapter, "explain", {"id": "sandwich-bought", "as_of": f"{DAY}T13:00:00Z"})
    print(f"    (causes, in temporal order: {', '.join(event_ids(reply, 'causes'))})")
    call(adapter, "find_related", {"id": "lunch-ordered", "relation": "precedes"})
    reply = call(adapter, "why_not", {"id": "lunch-delivered"})
    print(f"    (would-have-been causes: {', '.join(event_ids(reply, 'would_have_been_causes'))})")
    call(adapter, "get_refuted_branches", {})
    print("  a malformed call gets an error envelope instead of an exception:")
    before = len(core.get_all_events())
    call(adapter, "add_event", {"id": "nap", "valid_from": "after lunch", "valid_to": f"{DAY}T14:00:00Z"})
    print(f"    (versions stored before and after: {before}, {len(core.get_all_events())})")


# ---- keeping the memory ---------------------------------------------------------------------


def brief(value: object, width: int = 60) -> str:
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= width else text[: width - 1] + "…"


def answers(core: orvelin.TemporalCore) -> dict[str, object]:
    """A few questions whose answers must survive a snapshot round trip."""
    engine = orvelin.TemporalEngine(core)
    standup_then = core.get("meeting-standup", as_of=at("08:00"))
    return {
        "versions": len(core.get_all_events()),
        "refuted branches": sorted(core.get_refuted_branches()),
        "stand-up as of 08:00": span(standup_then) if standup_then else None,
        "why arrived-office": ids(engine.explain("arrived-office").causes),
        "why not taxi-arrived": [repr(e) for e in core.why_not("taxi-arrived")],
        "ancestors of sandwich-bought": core.get_ancestors("sandwich-bought"),
    }


def snapshot(core: orvelin.TemporalCore, folder: Path) -> None:
    heading("10. Keeping the memory in a snapshot")
    path = folder / "morning.orv"
    orvelin.TemporalPersistence(core).save(str(path))
    fresh = orvelin.TemporalCore()
    orvelin.TemporalPersistence(fresh).load(str(path))
    original, reloaded = answers(core), answers(fresh)
    print(
        f"  saved {path} ({path.stat().st_size} bytes, format version "
        f"{orvelin.TemporalPersistence.format_version}) and loaded it into a fresh store:"
    )
    for question, answer in original.items():
        same = "same" if reloaded[question] == answer else f"DIFFERENT: {reloaded[question]!r}"
        print(f"    {question + ':':<30} {brief(answer):<62} [{same}]")
    if original != reloaded:
        raise SystemExit("the reloaded store answers differently")


def pictures(core: orvelin.TemporalCore, folder: Path) -> None:
    heading("11. Pictures of the memory")
    neighbourhood = export.causal_neighbourhood(core, "taxi-booked")
    morning = export.timeline(core, window=orvelin.TimeWindow(at("06:55"), at("13:05")))
    sources: dict[str, export.Picture] = {
        "taxi-booked-neighbourhood": neighbourhood,
        "timeline": morning,
    }
    for name, picture in sources.items():
        dot_text = export.to_dot(picture)
        (folder / f"{name}.dot").write_text(dot_text, encoding="utf-8")
        (folder / f"{name}.mmd").write_text(export.to_mermaid(picture), encoding="utf-8")
        if shutil.which("dot") is None:
            print(f"  {folder / name}.dot and .mmd written (install Graphviz for the PNG)")
            continue
        png = export.write_png(dot_text, folder / f"{name}.png")
        print(f"  {png}  (with {name}.dot and {name}.mmd beside it)")
    print(
        f"  the neighbourhood of taxi-booked: {len(neighbourhood.ancestors)} ancestors, "
        f"{len(neighbourhood.descendants)} descendants, {len(neighbourhood.edges)} links"
    )


def explorer(core: orvelin.TemporalCore, folder: Path) -> None:
    heading("12. A page to explore the memory in a browser")
    page = folder / "explorer.html"
    try:
        shown = orvelin_agent.explore(core, page)
    except ImportError as err:
        print(f"  no explorer page: {err}")
        return
    print(f"  {page}  ({len(shown.versions)} versions on {len(shown.lanes)} lanes; open it in any browser)")
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        print("  (install Chromium for a screenshot of it)")
        return
    # The page draws itself with JavaScript: give it a few seconds of virtual time first.
    shot = folder / "explorer.png"
    flags = ["--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--window-size=1400,820"]
    command = [browser, *flags, "--virtual-time-budget=5000", f"--screenshot={shot}", page.resolve().as_uri()]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, check=False)
    if done.returncode == 0 and shot.exists():
        print(f"  {shot}  (a screenshot of it)")
    else:
        print(f"  no screenshot: {browser} exited with status {done.returncode}")


def main(argv: Sequence[str]) -> None:
    folder = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / "build" / "demo"
    folder.mkdir(parents=True, exist_ok=True)
    print(f"orvelin {orvelin.__version__}: an agent's morning ({DAY}, times in UTC)")

    core = orvelin.TemporalCore()
    engine = orvelin.TemporalEngine(core)
    record_morning(core)
    beliefs(core, engine)
    prediction(core)
    explanations(core, engine)
    afternoon(core, engine)
    snapshot(core, folder)
    pictures(core, folder)
    explorer(core, folder)


if __name__ == "__main__":
    main(sys.argv)
