"""OpenTelemetry spans around tool calls and the durable memory's commits, opens and erasures.

Spans are emitted when ``opentelemetry-api`` is installed (``pip install "orvelin[otel]"``) and
a tracer provider is configured (an SDK ``TracerProvider`` set with
``opentelemetry.trace.set_tracer_provider``, or one passed to `configure`). Otherwise each
operation pays one test of a cached value and builds no span.

The provider is looked up once, at the first operation that could emit a span: set it before
that, or call `configure` afterwards.

Tool calls follow the GenAI semantic conventions: a span named ``execute_tool <tool>`` with
``gen_ai.operation.name``, ``gen_ai.tool.name`` and, where the caller has one,
``gen_ai.tool.call.id``. A call that passes through several layers (a framework adapter over
a durable memory, the MCP server over a durable memory) gets one span: the outermost layer
opens it and the inner ones add what they know. The ``orvelin.*`` attributes say how big the
answer was, which memory and which backend served it; they never hold a credential (URLs are
shown without their password) nor anything taken from events: a tool's error message may
quote an id or a value, so a failed call carries only ``error.type``.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from contextlib import AbstractContextManager
from contextvars import ContextVar, Token
from types import TracebackType
from typing import TYPE_CHECKING, Any

import orvelin

if TYPE_CHECKING:
    from opentelemetry.trace import Span, Tracer, TracerProvider

__all__ = [
    "ToolSpan",
    "commit_span",
    "configure",
    "enabled",
    "erasure_span",
    "open_span",
    "tool_span",
    "tracer",
]

#: The instrumentation scope the spans are reported under.
SCOPE = "orvelin_agent"

# An ok envelope as compact JSON with sorted keys begins with this; the result's text follows
# and one closing brace ends it.
_OK_PREFIX = '{"ok":true,"result":'


class _Tracing:
    """Whether spans are emitted: the tracer once looked up, or None."""

    def __init__(self) -> None:
        self.checked = False
        self.tracer: Tracer | None = None

    def look_up(self, provider: TracerProvider | None) -> Tracer | None:
        self.checked = True
        self.tracer = _tracer_of(provider)
        return self.tracer


_tracing = _Tracing()
# The tool span the current call runs under, so that inner layers add to it.
_current_tool: ContextVar[ToolSpan | None] = ContextVar("orvelin_current_tool_span", default=None)


def _tracer_of(provider: TracerProvider | None) -> Tracer | None:
    try:
        from opentelemetry import trace
    except ImportError:
        return None
    if provider is None:
        provider = trace.get_tracer_provider()
        # The API's stand-ins until a provider is set: spans from them record nothing.
        if isinstance(provider, (trace.ProxyTracerProvider, trace.NoOpTracerProvider)):
            return None
    return provider.get_tracer(SCOPE, orvelin.__version__)


def configure(tracer_provider: TracerProvider | None = None) -> bool:
    """Looks up the tracer provider again: `tracer_provider` when given, else the global one.
    Returns whether spans are emitted from now on."""
    return _tracing.look_up(tracer_provider) is not None


def enabled() -> bool:
    """Whether spans are emitted (looking the provider up on first use)."""
    return tracer() is not None


def tracer() -> Tracer | None:
    """The tracer spans are made with, or None when none are emitted. Callers test this first
    so that an operation without tracing builds nothing."""
    if _tracing.checked:
        return _tracing.tracer
    return _tracing.look_up(None)


def _fail(span: Span, error_type: str) -> None:
    from opentelemetry.trace import Status, StatusCode

    span.set_attribute("error.type", error_type)
    span.set_status(Status(StatusCode.ERROR))


class ToolSpan:
    """The span of one tool call; the layers the call passes through add to it."""

    def __init__(self, span: Span) -> None:
        self.span = span
        self.error_type: str | None = None  # the first failure recorded; later layers keep it

    def envelope(self, envelope: dict[str, Any]) -> None:
        """Records the outcome of a call answered as an envelope: the hits of a result that
        lists events or ids, the error of a failed call."""
        if not envelope.get("ok"):
            self._fail("tool_error")
            return
        hits = _hits(envelope.get("result"))
        if hits is not None:
            self.span.set_attribute("orvelin.result.hits", hits)

    def envelope_text(self, text: str) -> None:
        """Records the outcome of a call answered as envelope text: the result's size in UTF-8
        bytes, the error of a failed call."""
        if not text.startswith(_OK_PREFIX):
            self._fail("tool_error")
            return
        size = len(text) if text.isascii() else len(text.encode())
        self.span.set_attribute("orvelin.result.bytes", size - len(_OK_PREFIX) - 1)

    def failed_answer(self) -> None:
        """Records a call answered with an error (unless a layer below recorded why)."""
        self._fail("tool_error")

    def failed(self, error: BaseException) -> None:
        """Records a call that raised instead of answering."""
        self._fail(type(error).__qualname__)

    def _fail(self, error_type: str) -> None:
        if self.error_type is None:
            self.error_type = error_type
            _fail(self.span, error_type)


def _hits(result: Any) -> int | None:
    if isinstance(result, list):
        return len(result)
    if isinstance(result, dict) and isinstance(result.get("causes"), list):
        return len(result["causes"])
    return None


class _ToolScope:
    """The block of `tool_span`: opens the call's span, or joins the one an outer layer opened."""

    def __init__(self, tool: str, call_id: str | None, attributes: Mapping[str, str | int] | None) -> None:
        self.tool = tool
        self.call_id = call_id
        self.attributes = attributes
        self.joined: ToolSpan | None = None
        self.opened: ToolSpan | None = None
        self.tokens: tuple[Any, Token[ToolSpan | None]] | None = None

    def __enter__(self) -> ToolSpan | None:
        found = tracer()
        if found is None:
            return None
        outer = _current_tool.get()
        if outer is not None:
            added = self._shape({})
            if added:
                outer.span.set_attributes(added)
            self.joined = outer
            return outer
        shape = self._shape({"gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": self.tool})
        span = found.start_span(
            f"execute_tool {self.tool}", attributes=shape, record_exception=False, set_status_on_exception=False
        )
        self.opened = ToolSpan(span)
        # Current for the block, so that a commit inside and the caller's own spans are its children.
        from opentelemetry import context, trace

        self.tokens = (context.attach(trace.set_span_in_context(span)), _current_tool.set(self.opened))
        return self.opened

    def _shape(self, shape: dict[str, str | int]) -> dict[str, str | int]:
        """`shape` with the call id and the attributes this layer adds."""
        if self.call_id is not None:
            shape["gen_ai.tool.call.id"] = self.call_id
        if self.attributes is not None:
            shape.update(self.attributes)
        return shape

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None, tb: TracebackType | None) -> None:
        if self.joined is not None:
            if error is not None:
                self.joined.failed(error)
            return
        if self.opened is None or self.tokens is None:
            return
        from opentelemetry import context

        if error is not None:
            self.opened.failed(error)
        _current_tool.reset(self.tokens[1])
        context.detach(self.tokens[0])
        self.opened.span.end()


def tool_span(
    tool: str, *, call_id: str | None = None, attributes: Mapping[str, str | int] | None = None
) -> AbstractContextManager[ToolSpan | None]:
    """The span of a call of `tool`, current for the block; None when no spans are emitted.
    `attributes` are added to it (those of the layer that makes the call).

    Inside another tool span (an outer layer of the same call) the block shares that span and
    adds `call_id` and `attributes` to it. An exception leaving the block marks the span failed
    and goes on.
    """
    return _ToolScope(tool, call_id, attributes)


class _OperationScope:
    """The block of a commit, open or erasure span: a child of the current span, but not
    current itself, since nothing is traced inside it and leaving the context alone saves
    much of a span's cost."""

    def __init__(self, name: str, attributes: dict[str, Any], done: Callable[[], Mapping[str, Any]] | None) -> None:
        self.name = name
        self.attributes = attributes
        self.done = done
        self.span: Span | None = None

    def __enter__(self) -> Span | None:
        found = tracer()
        if found is not None:
            self.span = found.start_span(
                self.name, attributes=self.attributes, record_exception=False, set_status_on_exception=False
            )
        return self.span

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None, tb: TracebackType | None) -> None:
        if self.span is None:
            return
        if error is not None:
            _fail(self.span, type(error).__qualname__)
        elif self.done is not None:
            self.span.set_attributes(self.done())
        self.span.end()


def _operation_span(
    name: str,
    memory: str,
    backend: str,
    attributes: dict[str, Any],
    done: Callable[[], Mapping[str, Any]] | None = None,
) -> _OperationScope:
    return _OperationScope(name, {"orvelin.memory.name": memory, "orvelin.backend": backend, **attributes}, done)


class _CallCommit:
    """A commit made by a tool call: its counts go on the call's span. The call's span covers
    the commit's time already, and a span of its own would double what tracing costs a write."""

    def __init__(self, call: ToolSpan, written: Callable[[], Mapping[str, Any]] | None) -> None:
        self.call = call
        self.written = written

    def __enter__(self) -> Span:
        return self.call.span

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None, tb: TracebackType | None) -> None:
        if error is None and self.written is not None:
            self.call.span.set_attributes(self.written())


def commit_span(
    memory: str, backend: str, *, written: Callable[[], Mapping[str, Any]] | None = None
) -> AbstractContextManager[Span | None]:
    """A span ``orvelin.commit`` around one write transaction of `memory`. `written`, called
    when the block ends without an exception, gives the attributes saying what was written
    (``orvelin.commit.rows``, ``orvelin.commit.versions``, ``orvelin.commit.bytes``).

    Inside a tool call the commit is the call's: those attributes go on the call's span, and
    the block gets that span."""
    call = _current_tool.get()
    if call is not None and tracer() is not None:
        return _CallCommit(call, written)
    return _operation_span("orvelin.commit", memory, backend, {}, written)


def open_span(memory: str, backend: str) -> AbstractContextManager[Span | None]:
    """A span ``orvelin.open`` around opening `memory`; the block adds ``orvelin.open.rows``
    (the rows replayed) to the span it gets."""
    return _operation_span("orvelin.open", memory, backend, {})


def erasure_span(
    memory: str, backend: str, *, ids: Sequence[str] = (), versions: int | None = None
) -> AbstractContextManager[Span | None]:
    """A span ``orvelin.erase`` around erasing events from `memory`.

    The span counts the ids asked for (``orvelin.erase.ids``) and, when given, the versions
    removed (``orvelin.erase.versions``); the ids themselves stay out of it. Use it as
    ``with telemetry.erasure_span(memory.url, backend, ids=ids) as span:``; `span` is None when
    no spans are emitted, else an OpenTelemetry span the block may add to. An exception leaving
    the block marks the span failed.
    """
    attributes: dict[str, Any] = {"orvelin.erase.ids": len(ids)}
    if versions is not None:
        attributes["orvelin.erase.versions"] = versions
    return _operation_span("orvelin.erase", memory, backend, attributes)
