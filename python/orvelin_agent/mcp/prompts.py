"""What the server tells the model: its instructions, and the prompts a user can pick.

The instructions are sent once, at the start of a session; a prompt is a ready-made user
message that walks the model through one task with the tools.
"""

from __future__ import annotations

import json

from mcp import types
from mcp.shared.exceptions import MCPError
from mcp_types import INVALID_PARAMS

__all__ = ["PROMPTS", "get_prompt", "instructions"]


# Recall starts with a search whenever the catalogue has one: the model rarely knows ids.
_SEARCH_FIRST = """
Recall. Search before you ask for an id you do not know: search_events finds events by their
words, types and data fields (where), by valid-time window and by what changed since a time
(changed_since), as of any recording time and on any branch. Pass its next_cursor back as
cursor for more. Then read the hits you need with get_event, explain or find_related.
A fact that holds until further notice needs no valid_to: leave it out (or null) in add_event,
add_projection or an explain_with mutation, and it is stored as the latest supported instant.
"""


def instructions(max_result_bytes: int, catalogue: str = "extended") -> str:
    """The guide a client hands to the model with the tools of `catalogue`."""
    recall = _SEARCH_FIRST if catalogue == "extended" else ""
    return f"""\
This server is a temporal memory: events with their times, causes and branches.

Two times. Every event has a valid interval, valid_from to valid_to: when it was true in the
world. It also has recorded_at: when the memory learned it. Windows (start, end) ask about
valid time. as_of asks about recorded time: the answer as the memory knew it then. Times are
ISO 8601 UTC text (2024-05-01T10:00:00Z) or integer nanoseconds; call now for the current time.

Branches. Facts go on the branch "main" (add_event). Predictions and hypotheses go on a branch
of their own (add_projection with branch_id). When the future arrives, promote_branch copies a
branch onto main, refute_branch hides it but keeps it for why_not, and prune_branch deletes it
for good. Adding an event with a known id records a new version; reads see the latest one.
{recall}
Which tool:
- one event: get_event; everything in a window: query_range or what_happened_during
- why something happened: explain (causes in time order); direct links: get_causes,
  get_effects; whole chains: get_ancestors, get_descendants
- interval relations (precedes, meets, overlaps, during, ...): find_related
- "what if": explain_with, which changes nothing
- a prediction that failed: why_not; branches: get_projections, get_refuted_branches

Results longer than {max_result_bytes} bytes of JSON are refused with their size: ask a
narrower question (a shorter window, an as_of, a branch, a more specific tool) rather than
get_all_events. The resource orvelin://summary tells how large the memory is."""


_EXPLAIN_EVENT = types.Prompt(
    name="explain_event",
    title="Explain an event",
    description="Why did an event happen: its causes in time order, as the memory knows them.",
    arguments=[types.PromptArgument(name="id", description="the id of the event to explain", required=True)],
)

_REVIEW_REFUTED = types.Prompt(
    name="review_refuted_predictions",
    title="Review refuted predictions",
    description="Go through the predictions that turned out wrong and what they teach.",
    arguments=[
        types.PromptArgument(
            name="branch", description="one refuted branch to review (default: all of them)", required=False
        )
    ],
)

_RECALL = types.Prompt(
    name="recall",
    title="Recall what the memory knows",
    description="What does the memory know about a topic, and what changed about it: search first, then read.",
    arguments=[
        types.PromptArgument(name="topic", description="words naming what to recall", required=True),
        types.PromptArgument(
            name="since", description="only what changed since this time (ISO 8601 UTC)", required=False
        ),
    ],
)

PROMPTS: list[types.Prompt] = [_EXPLAIN_EVENT, _REVIEW_REFUTED, _RECALL]


def _explain_event(arguments: dict[str, str]) -> str:
    given = arguments.get("id", "")
    if not given.strip():
        raise MCPError(code=INVALID_PARAMS, message="explain_event needs the argument 'id'")
    event = json.dumps(given, ensure_ascii=False)
    return f"""\
Explain why the event {event} happened, using the orvelin memory.

1. Read it with get_event (id {event}). If there is none, say so and stop.
2. Call explain with id {event}: its causes, oldest first. If that leaves out causes that
   were still going on when it started, call explain again with require_completed_before
   false and tell the two kinds apart.
3. Where a cause matters, say when it was true (valid_from to valid_to) and, if it differs,
   when the memory learned of it (recorded_at).
4. Answer in a few sentences: what led to {event}, in order, and what is uncertain (low
   confidence, or causes only on a branch other than main)."""


def _review_refuted(arguments: dict[str, str]) -> str:
    branch = arguments.get("branch", "")
    which = (
        f"the refuted branch {json.dumps(branch, ensure_ascii=False)} (check with is_refuted that it is refuted)"
        if branch
        else "every refuted branch (get_refuted_branches)"
    )
    return f"""\
Review the predictions that turned out wrong, using the orvelin memory.

1. Take {which}.
2. For each, list its predicted events with get_projections (branch set to the branch).
3. For each predicted event, call why_not with its id: the causes that would have led to it.
   Compare them with what happened instead on main (query_range over the same window).
4. Sum up per branch: what was predicted, what happened, and which assumption failed. End
   with what to predict differently next time. Change nothing in the memory."""


def _recall(arguments: dict[str, str]) -> str:
    topic = arguments.get("topic", "")
    if not topic.strip():
        raise MCPError(code=INVALID_PARAMS, message="recall needs the argument 'topic'")
    words = json.dumps(topic, ensure_ascii=False)
    since = arguments.get("since", "")
    changed = (
        f" and changed_since {json.dumps(since, ensure_ascii=False)}, to see only what changed since then"
        if since
        else ""
    )
    return f"""\
Recall what the orvelin memory knows about {words}.

1. Call search_events with text {words}{changed}. Do not guess ids: search first.
2. If the hits are many, narrow them with types or where (a data key and its values), or
   with a window; follow next_cursor only while the hits stay relevant.
3. For the hits that matter, read more with get_event, explain or find_related.
4. Answer with what the memory holds, saying when each fact was true (valid_from to
   valid_to) and when the memory learned it (recorded_at). Change nothing in the memory."""


_BUILDERS = {
    _EXPLAIN_EVENT.name: (_EXPLAIN_EVENT, _explain_event),
    _REVIEW_REFUTED.name: (_REVIEW_REFUTED, _review_refuted),
    _RECALL.name: (_RECALL, _recall),
}


def get_prompt(name: str, arguments: dict[str, str] | None) -> types.GetPromptResult:
    """The prompt `name` filled in with `arguments`; an MCP error for an unknown name or a
    missing argument."""
    entry = _BUILDERS.get(name)
    if entry is None:
        known = ", ".join(_BUILDERS)
        raise MCPError(code=INVALID_PARAMS, message=f"unknown prompt: {name} (available: {known})")
    prompt, build = entry
    text = build(arguments or {})
    return types.GetPromptResult(
        description=prompt.description,
        messages=[types.PromptMessage(role="user", content=types.TextContent(type="text", text=text))],
    )
