# pyright: strict
"""ORVELIN-Skeldrin: unified temporal reasoning engine.
Bitemporal events, causal DAG, Allen interval algebra, branching
projections, lifecycle ops, LLM tool-call adapter, and binary
persistence — all in one substrate."""

import datetime
import os
from collections.abc import Buffer, Iterable, Mapping, Sequence
from typing import (
    Any,
    ClassVar,
    Final,
    Never,
    SupportsFloat,
    SupportsIndex,
    SupportsInt,
    TypedDict,
    overload,
)

import typing_extensions

__version__: str

# What the JSON conversion of tool arguments accepts at the top level (bool before int:
# True travels as JSON true). Items and values inside are converted by the same rules.
type _JsonArgs = None | bool | int | float | str | list[Any] | tuple[Any, ...] | dict[Any, Any]

# The metaclass of every class of the module (pybind11_builtins.pybind11_type at run time).
class _pybind11_type(type): ...

# The dicts that TemporalCore.summary() returns (plain dicts at run time).
class _BranchSummary(TypedDict):
    name: str
    versions: int
    refuted: bool

class _StoreSummary(TypedDict):
    versions: int
    ids: int
    valid_from: datetime.datetime | None
    valid_to: datetime.datetime | None
    branches: list[_BranchSummary]

# The dicts that TemporalCore.branches() returns (plain dicts at run time).
class _BranchInfo(TypedDict):
    name: str
    status: str
    opened_at: datetime.datetime | None
    promoted_at: datetime.datetime | None
    refuted_at: datetime.datetime | None
    versions: int

class AllenRelation(metaclass=_pybind11_type):
    """One of Allen's thirteen relations between two closed intervals."""

    Precedes: ClassVar[AllenRelation]
    Meets: ClassVar[AllenRelation]
    Overlaps: ClassVar[AllenRelation]
    FinishedBy: ClassVar[AllenRelation]
    Contains: ClassVar[AllenRelation]
    Starts: ClassVar[AllenRelation]
    Equals: ClassVar[AllenRelation]
    StartedBy: ClassVar[AllenRelation]
    During: ClassVar[AllenRelation]
    Finishes: ClassVar[AllenRelation]
    OverlappedBy: ClassVar[AllenRelation]
    MetBy: ClassVar[AllenRelation]
    PrecededBy: ClassVar[AllenRelation]
    __members__: ClassVar[dict[str, AllenRelation]]
    def __init__(self, value: SupportsInt | SupportsIndex) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: SupportsInt | SupportsIndex, /) -> None: ...

class TemporalEvent(metaclass=_pybind11_type):
    """One version of an event: when it was true, when it was learned, its causes and its branch."""

    def __init__(
        self,
        *,
        id: str = "",
        valid_from: datetime.datetime = ...,
        valid_to: datetime.datetime = ...,
        recorded_at: datetime.datetime = ...,
        type: str = "",
        data: Mapping[str, str] = ...,
        causal_links: Iterable[str] = ...,
        branch_id: str = "main",
        confidence: SupportsFloat | SupportsIndex = 1.0,
    ) -> None:
        """Build an event from keyword fields; a field left out keeps the default of an empty event on main."""

    id: str
    """The identifier that every version of the event shares."""
    valid_from: datetime.datetime
    """Start of the valid interval: when it became true."""
    valid_to: datetime.datetime
    """End of the valid interval, inclusive."""
    recorded_at: datetime.datetime
    """Transaction time: when the agent learned of it."""
    type: str
    """Category, for example 'perception' or 'action'."""
    @property
    def data(self) -> dict[str, str]:
        """String metadata; reading gives a copy with keys in byte order."""

    @data.setter
    def data(self, value: Mapping[str, str], /) -> None: ...
    @property
    def causal_links(self) -> list[str]:
        """Ids of the events this one depends on, in the caller's order; reading gives a copy."""

    # Any iterable of str but a str or bytes itself, which run time refuses with TypeError.
    @causal_links.setter
    def causal_links(self, value: Iterable[str], /) -> None: ...
    branch_id: str
    """'main' for ground truth, any other name for a projection."""
    @property
    def confidence(self) -> float:
        """Probability by convention; never checked."""

    @confidence.setter
    def confidence(self, value: SupportsFloat | SupportsIndex, /) -> None: ...
    def __repr__(self) -> str:
        """The id, branch and type, for reading."""

    def __eq__(self, other: object) -> bool:
        """True when every field is equal."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, arg0: tuple[Any, ...]) -> None: ...
    def __copy__(self) -> TemporalEvent:
        """An independent copy."""

    def __deepcopy__(self, memo: dict[int, Any]) -> TemporalEvent:
        """An independent copy."""

class TimeWindow(metaclass=_pybind11_type):
    """A closed valid-time window [start, end], both ends inclusive."""

    @overload
    def __init__(self) -> None:
        """A window whose ends are both the epoch."""

    @overload
    def __init__(self, start: datetime.datetime, end: datetime.datetime) -> None:
        """A window from start to end, as given; the order is not checked."""
    start: datetime.datetime
    """The first instant of the window."""
    end: datetime.datetime
    """The last instant of the window."""
    def __repr__(self) -> str:
        """Both ends as ISO 8601 text in UTC."""

    def __eq__(self, other: object) -> bool:
        """True when both ends are equal."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> tuple[datetime.datetime, datetime.datetime]: ...
    def __setstate__(self, arg0: tuple[Any, ...]) -> None: ...
    def __copy__(self) -> TimeWindow:
        """An independent copy."""

    def __deepcopy__(self, memo: dict[int, Any]) -> TimeWindow:
        """An independent copy."""

# Result objects: no constructor is bound (calling the class raises TypeError); instances
# come only from queries.
class Explanation(metaclass=_pybind11_type):
    """Why an event happened: its causes, earliest valid_from first."""

    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    @property
    def causes(self) -> list[TemporalEvent]:
        """The causes as views into this explanation; a new list at every read."""

    @property
    def completed_before_target(self) -> bool:
        """True when causes still going on as the event began were left out."""

    def __repr__(self) -> str:
        """The number of causes and the completion filter."""

    def _repr_html_(self) -> str:
        """The causes as an HTML table, for notebooks; every text escaped."""

class CounterfactualExplanation(metaclass=_pybind11_type):
    """Why a predicted event did not happen: the refuted prediction and what would have caused it."""

    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    @property
    def branch(self) -> str:
        """The refuted branch that predicted the event."""

    @property
    def hypothetical_event(self) -> TemporalEvent:
        """The predicting version as recorded, as a view into this entry."""

    @property
    def would_have_been_causes(self) -> list[TemporalEvent]:
        """Its transitive causes, breadth first, as views into this entry; a new list at every read."""

    def __repr__(self) -> str:
        """The branch, the event and the number of causes."""

class TemporalCore(metaclass=_pybind11_type):
    """The bitemporal event store: versions, branches, causes and interval relations."""

    def __init__(self) -> None:
        """An empty store."""

    def add_event(self, event: TemporalEvent) -> None:
        """Append a copy of the event as a new version on its own branch."""

    def add_projection(self, event: TemporalEvent) -> None:
        """Append a copy of the event as a projection; an event on 'main' is ignored."""

    def query_range(
        self,
        window: TimeWindow,
        as_of: datetime.datetime | None = None,
        branch: str | None = None,
        versions: str = "all",
    ) -> list[TemporalEvent]:
        """Visible versions whose valid interval touches the window, earliest valid_from first; versions='current' keeps only the version get() returns of each event."""

    def get(self, id: str, as_of: datetime.datetime | None = None, branch: str | None = None) -> TemporalEvent | None:
        """The latest visible version of an event, or None."""

    def build_causal_graph(self) -> None:
        """Rebuild the causal indices now rather than at the next causal query."""

    def has_cycle(self) -> bool:
        """True when the causal links form a cycle."""

    def get_ancestors(self, id: str, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[str]:
        """Ids of every transitive cause of an event, breadth first."""

    def get_descendants(self, id: str, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[str]:
        """Ids of every transitive effect of an event, breadth first."""

    def get_causes(self, id: str, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[str]:
        """Ids of the direct causes of an event."""

    def get_effects(self, id: str, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[str]:
        """Ids of the direct effects of an event."""

    def get_allen_relation(self, a: TemporalEvent, b: TemporalEvent) -> AllenRelation:
        """Allen's relation between the valid intervals of a and b."""

    def holds(self, relation: AllenRelation, a: TemporalEvent, b: TemporalEvent) -> bool:
        """True when the relation holds between the valid intervals of a and b."""

    def find_related(
        self,
        id: str,
        relation: AllenRelation,
        as_of: datetime.datetime | None = None,
        branch: str | None = None,
        versions: str = "all",
    ) -> list[str]:
        """Ids of the events that the event stands in the relation to, one per matching version; versions='current' matches only the version get() returns of each event."""

    def get_projections(self, branch: str | None = None) -> list[TemporalEvent]:
        """Projection versions in append order; refuted and promoted branches are skipped unless named."""

    def promote_branch(self, branch: str, *, at: datetime.datetime | None = None) -> None:
        """Copy a branch onto main as ground truth, recorded now (or at `at`); its originals stay for as-of reads, and the branch leaves default reads from then on. An `at` earlier than the store's clock raises ValueError and changes nothing."""

    def refute_branch(self, branch: str, *, at: datetime.datetime | None = None) -> None:
        """Mark a branch refuted from now (or from `at`) on: hidden from default reads, but kept. Refuting it again changes nothing. An `at` earlier than the store's clock raises ValueError and changes nothing."""

    def prune_branch(self, branch: str) -> None:
        """Destroy every version on a branch."""

    def is_refuted(self, branch: str) -> bool:
        """True when the branch is currently refuted."""

    def now(self) -> datetime.datetime:
        """The next reading of the store's transaction clock, strictly increasing."""

    def get_all_events(self) -> list[TemporalEvent]:
        """Every stored version on every branch, in append order."""

    def get_refuted_branches(self) -> list[str]:
        """Names of the branches currently refuted, sorted by name."""

    def branches(self) -> list[_BranchInfo]:
        """Every projection branch with a version or a lifecycle change, sorted by name (main is not listed): {'name', 'status' ('open', 'promoted' or 'refuted'), 'opened_at', 'promoted_at', 'refuted_at', 'versions'}; a time is None when it never happened or is not known."""

    def clone(self) -> TemporalCore:
        """Deep-copy the core into an independent TemporalCore. Use for hypothetical reasoning: clone, mutate the copy, query, drop."""

    def why_not(self, id: str) -> list[CounterfactualExplanation]:
        """Counterfactual: return one CounterfactualExplanation per refuted projection branch that contained a prediction of `id`. Empty if the event actually happened on main."""

    def summary(self) -> _StoreSummary:
        """What the store holds, without reading its events: {'versions', 'ids', 'valid_from', 'valid_to', 'branches': [{'name', 'versions', 'refuted'}]}, main first, then by name."""

    def __len__(self) -> int:
        """The number of stored versions, on every branch."""

    def __repr__(self) -> str:
        """The numbers of stored versions and of branches holding them."""

    def _repr_html_(self) -> str:
        """The summary and the latest versions added, as HTML for notebooks; every text escaped."""

    def start_journal(self) -> None:
        """Start recording every change made from now on (what the store holds counts as recorded)."""

    def stop_journal(self) -> None:
        """Stop recording changes and drop those not taken yet."""

    def journaling(self) -> bool:
        """True while changes are being recorded."""

    def has_journal_changes(self) -> bool:
        """True when recorded changes wait to be taken."""

    def take_journal(self) -> bytes:
        """The changes recorded since the journal started or was last taken, encoded as bytes; the journal keeps running, empty."""

    def apply_journal(self, data: Buffer) -> None:
        """Apply encoded changes (from take_journal, possibly of another store) in order. Malformed bytes raise RuntimeError and change nothing; applying while this store's own changes wait to be taken raises RuntimeError."""

    def swap(self, other: TemporalCore) -> None:
        """Exchange the whole contents of two stores; engines and adapters built on either keep working on the same object, now holding the other contents."""

    def erase(self, ids: Iterable[str]) -> int:
        """Erase every version of these ids, on every branch, promotion copies included; returns how many versions went. Erasure forgets: as-of reads of earlier times no longer see them, links to them stay as names. It cannot be undone."""

    def erase_where(
        self,
        *,
        recorded_before: datetime.datetime | None = None,
        types: Iterable[str] | None = None,
        branch: str | None = None,
        where: Mapping[str, str] | None = None,
    ) -> int:
        """Erase every version that meets all the given conditions (recorded before a time, of one of the types, on the branch, holding every metadata pair of where); returns how many went. Without a condition it is refused. It cannot be undone."""

    @property
    def generation(self) -> int:
        """Changes each time a prune or an erasure removes versions."""

    def search(
        self,
        text: str = "",
        *,
        types: Iterable[str] | None = None,
        where: Mapping[str, str | list[str] | tuple[str, ...]] | None = None,
        window: TimeWindow | None = None,
        as_of: datetime.datetime | None = None,
        branch: str | None = None,
        changed_since: datetime.datetime | None = None,
        order: str | None = None,
        limit: SupportsInt | SupportsIndex = 10,
        cursor: str | None = None,
    ) -> SearchPage:
        """Find events by their words and fields: one page of the ids whose version under (as_of, branch) matches. Words are ORed and ranked by BM25; where maps a data key to a string or a list of strings; window is valid-time overlap; changed_since keeps versions recorded at or after it. order is 'relevance' (the default with words), 'recorded' (newest first, the default without) or 'valid_from' (newest first). limit is 1..1000; cursor continues a page's search."""

    def set_text_stemming(self, stemming: bool) -> None:
        """Rebuild the text index to reduce words to their English stems (the default) or keep them whole."""

    def text_stemming(self) -> bool:
        """True when the text index reduces words to their English stems."""

    def events_table(
        self,
        *,
        window: TimeWindow | None = None,
        as_of: datetime.datetime | None = None,
        branch: str | None = None,
        versions: str = "current",
    ) -> EventsTable:
        """Versions as an Arrow table, copied now: 'current' (the default) holds per id the version get() returns, 'all' every visible version as query_range() returns them, both within the window when given; 'stored' every stored version in append order, refuted branches included, and takes no window, as_of or branch."""

class SearchHit(metaclass=_pybind11_type):
    """One search hit: the event's version under the search's view, and its score."""

    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    @property
    def event(self) -> TemporalEvent:
        """The version get() would return for this id under the same view."""

    @property
    def score(self) -> float:
        """BM25 relevance of the words (0.0 when the search had none)."""

    def __repr__(self) -> str:
        """The hit's id and score."""

class SearchPage(metaclass=_pybind11_type):
    """One page of search hits, and the cursor of the next page."""

    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    @property
    def hits(self) -> list[SearchHit]:
        """The hits of this page, best first."""

    @property
    def next_cursor(self) -> str | None:
        """Text that continues the same search on the next page, or None when this was the last."""

    def __repr__(self) -> str:
        """The number of hits and whether more follow."""

    def _repr_html_(self) -> str:
        """The hits and their scores as an HTML table, for notebooks; every text escaped."""

# The latest instant a store can hold: the valid_to of a fact that holds until further notice.
OPEN_END: Final[datetime.datetime]

class TemporalEngine(metaclass=_pybind11_type):
    """Explanations over a store: why an event happened, what happened during a window, what if."""

    def __init__(self, core: TemporalCore) -> None:
        """An engine over the store; it keeps the store alive."""

    def explain(
        self,
        id: str,
        as_of: datetime.datetime | None = None,
        require_completed_before: bool = True,
        branch: str | None = None,
    ) -> Explanation:
        """Why an event happened: its visible causal ancestry in temporal order."""

    def what_happened_during(
        self,
        window: TimeWindow,
        as_of: datetime.datetime | None = None,
        branch: str | None = None,
        versions: str = "all",
    ) -> list[TemporalEvent]:
        """Every visible version whose valid interval touches the window; versions='current' keeps only the version get() returns of each event."""

    def explain_with(
        self,
        target_id: str,
        mutation: TemporalEvent | Sequence[TemporalEvent],
        as_of: datetime.datetime | None = None,
        require_completed_before: bool = True,
        branch: str | None = None,
    ) -> Explanation:
        """Hypothetical explain: add the mutation as a hypothetical version, run explain() on the target, and take the version back. The store is unchanged afterwards. A list of mutations is added in order (a later one may name an earlier one in causal_links) and taken back in reverse; an empty list raises ValueError."""

class CancelToken(metaclass=_pybind11_type):
    """Stops a running call_tool_text read from any thread."""

    def __init__(self) -> None:
        """A token not cancelled yet."""

    def cancel(self) -> None:
        """Ask every read watching this token to stop at its next item; safe from any thread."""

    @property
    def cancelled(self) -> bool:
        """True once cancel() was called."""

def tool_catalogue(catalogue: str = "specified") -> list[dict[str, Any]]:
    """Every tool of the catalogue ('specified' or 'extended') with name, title, description, input_schema, changes_store, destructive, idempotent and commits (a durable memory commits after the call)."""

class LLMToolAdapter(metaclass=_pybind11_type):
    """The store and its engine as the JSON tools of one catalogue, for a language model."""

    def __init__(self, core: TemporalCore, engine: TemporalEngine, catalogue: str = "specified") -> None:
        """Tools of the catalogue ('specified' or 'extended') over a store and an engine; it keeps both alive."""

    @property
    def catalogue(self) -> str:
        """The name of the catalogue the adapter publishes and runs."""
    # The descriptors of the adapter's catalogue: {"name", "description", "input_schema"}.
    def get_tool_schemas(self) -> list[dict[str, Any]]:
        """The adapter's catalogue: name, description and JSON-Schema arguments of every tool."""
    # The envelope {"ok": True, "result": ...} or {"ok": False, "error": message}.
    def handle_tool_call(self, tool_name: str, args: _JsonArgs) -> dict[str, Any]:
        """Run one tool call; a failure comes back as {'ok': False, 'error': message}, never raised."""
    # The same envelope as compact JSON text: {"ok":true,"result":...} or {"error":...,"ok":false}.
    def call_tool_text(
        self,
        tool_name: str,
        args: _JsonArgs,
        max_result_bytes: SupportsInt | SupportsIndex | None = None,
        cancel: CancelToken | None = None,
    ) -> str:
        """Run one tool call like handle_tool_call and return the envelope as compact JSON text. A read whose result would exceed max_result_bytes is refused with its size; a read stops once `cancel` is cancelled. Calls that change the store ignore both."""

class TemporalPersistence(metaclass=_pybind11_type):
    """Snapshot files of a store: save writes one atomically, load merges one in."""

    format_version: Final[int]
    """The snapshot format version that save writes and load requires."""
    def __init__(self, core: TemporalCore) -> None:
        """Snapshots of the store; it keeps the store alive."""

    def save(self, path: os.PathLike[str] | os.PathLike[bytes] | str | bytes) -> None:
        """Write the whole store to a snapshot file, replacing it atomically."""

    def load(self, path: os.PathLike[str] | os.PathLike[bytes] | str | bytes) -> None:
        """Merge a snapshot file into the store, all or nothing. Damaged bytes raise SnapshotCorrupt, another format version SnapshotVersionError; a file that cannot be read raises RuntimeError."""

class SnapshotCorrupt(RuntimeError):
    """A snapshot file whose bytes are damaged: the wrong magic, truncated, or an absurd length."""

class SnapshotVersionError(RuntimeError):
    """A snapshot file in a format version this build cannot read."""

# Made only by TemporalCore.events_table: no constructor is bound.
class EventsTable(metaclass=_pybind11_type):
    """Versions of a store as one Arrow table, copied out when it was made; read it once with pyarrow.table(t), polars.DataFrame(t) or duckdb.sql('select ... from t')."""

    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    def __arrow_c_stream__(self, requested_schema: object = None) -> typing_extensions.CapsuleType:
        """A PyCapsule 'arrow_array_stream' yielding the rows as one batch; a table is read once. requested_schema is not applied: the schema is fixed."""

    def __arrow_c_schema__(self) -> typing_extensions.CapsuleType:
        """A PyCapsule 'arrow_schema' holding the fixed schema of every events table."""

    def __len__(self) -> int:
        """The number of rows."""

    @property
    def consumed(self) -> bool:
        """True once a consumer has taken the rows."""

    def __repr__(self) -> str:
        """The number of rows, and whether they were read."""
