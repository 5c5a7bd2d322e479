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

from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from contextvars import ContextVar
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

    def memory(self, name: str, backend: str) -> None:
        """Names the memory that serves the call (without a password) and its backend."""
        self.span.set_attributes({"orvelin.memory.name": name, "orvelin.backend": backend})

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


@contextmanager
def tool_span(
    tool: str, *, call_id: str | None = None, attributes: Mapping[str, str | int] | None = None
) -> Iterator[ToolSpan | None]:
    """The span of a call of `tool`, current for the block; None when no spans are emitted.
    `attributes` are added to it (those of the layer that makes the call).

    Inside another tool span (an outer layer of the same call) the block shares that span and
    adds `call_id` to it. An exception leaving the block marks the span failed and goes on.
    """
    found = tracer()
    if found is None:
        yield None
        return
    outer = _current_tool.get()
    if outer is not None:
        if call_id is not None:
            outer.span.set_attribute("gen_ai.tool.call.id", call_id)
        try:
            yield outer
        except BaseException as err:
            outer.failed(err)
            raise
        return
    shape: dict[str, str | int] = {"gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": tool}
    if call_id is not None:
        shape["gen_ai.tool.call.id"] = call_id
    if attributes is not None:
        shape.update(attributes)
    with found.start_as_current_span(
        f"execute_tool {tool}", attributes=shape, record_exception=False, set_status_on_exception=False
    ) as span:
        current = ToolSpan(span)
        token = _current_tool.set(current)
        try:
            yield current
        except BaseException as err:
            current.failed(err)
            raise
        finally:
            _current_tool.reset(token)


@contextmanager
def _operation_span(name: str, memory: str, backend: str, attributes: dict[str, Any]) -> Iterator[Span | None]:
    found = tracer()
    if found is None:
        yield None
        return
    attributes = {"orvelin.memory.name": memory, "orvelin.backend": backend, **attributes}
    # A child of the current span, but not current itself: nothing is traced inside it, and
    # leaving the context alone saves most of a span's cost.
    span = found.start_span(name, attributes=attributes, record_exception=False, set_status_on_exception=False)
    try:
        yield span
    except BaseException as err:
        _fail(span, type(err).__qualname__)
        raise
    finally:
        span.end()


def commit_span(memory: str, backend: str) -> Any:
    """A span ``orvelin.commit`` around one write transaction of `memory`; the block adds
    ``orvelin.commit.rows``, ``orvelin.commit.versions`` and ``orvelin.commit.bytes`` (what it
    wrote) to the span it gets."""
    return _operation_span("orvelin.commit", memory, backend, {})


def open_span(memory: str, backend: str) -> Any:
    """A span ``orvelin.open`` around opening `memory`; the block adds ``orvelin.open.rows``
    (the rows replayed) to the span it gets."""
    return _operation_span("orvelin.open", memory, backend, {})


def erasure_span(memory: str, backend: str, *, ids: Sequence[str] = (), versions: int | None = None) -> Any:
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
