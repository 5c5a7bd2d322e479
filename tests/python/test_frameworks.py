"""The framework adapters, each driven by a real agent loop of its framework.

Every loop runs offline with a model scripted for the test: LangChain's fake chat model in
LangChain's agent and in a LangGraph graph with the prebuilt ToolNode, a scripted Model run
by the OpenAI Agents SDK's Runner, and pydantic-ai's FunctionModel. The model makes its tool
calls turn by turn; each driver returns what the model was shown and what it received back.
"""

from __future__ import annotations

import asyncio
import copy
import importlib
import json
import socket
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import orvelin
import orvelin_agent.langchain as lc_adapter
import orvelin_agent.openai_agents as oa_adapter
import orvelin_agent.pydantic_ai as pai_adapter
import pytest

# OpenAI Agents SDK
from agents import Agent as SdkAgent
from agents import FunctionTool, Model, ModelResponse, RunConfig, Runner, Usage
from agents.models.chatcmpl_converter import Converter as ChatCompletionsConverter

# LangChain and LangGraph
from langchain.agents import create_agent
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, BaseMessage, ToolMessage
from langchain_core.utils.function_calling import convert_to_openai_tool
from langgraph.graph import END, START, MessagesState, StateGraph
from langgraph.prebuilt import ToolNode, tools_condition
from openai.types.responses import ResponseFunctionToolCall, ResponseOutputMessage, ResponseOutputText
from orvelin_agent.dialects import CHANGING_TOOLS
from orvelin_agent.memory import open_memory
from pydantic import Field

# pydantic-ai
from pydantic_ai import Agent as PaiAgent
from pydantic_ai.messages import ModelMessage, ModelRequest, TextPart, ToolCallPart, ToolReturnPart
from pydantic_ai.messages import ModelResponse as PaiResponse
from pydantic_ai.models.function import AgentInfo, FunctionModel
from pydantic_ai.models.test import TestModel
from pydantic_ai.profiles.openai import OpenAIJsonSchemaTransformer

TIME_SUFFIX = " (ISO 8601 UTC or int64 ns)"


@pytest.fixture(autouse=True)
def no_network(monkeypatch: pytest.MonkeyPatch) -> None:
    """Every loop here must run offline: a connection to any host fails the test."""

    def refuse(sock: socket.socket, address: Any) -> None:
        if sock.family != socket.AF_UNIX:
            raise AssertionError(f"a framework tried to connect to {address}")

    original_connect = socket.socket.connect

    def connect(sock: socket.socket, address: Any) -> None:
        refuse(sock, address)
        original_connect(sock, address)

    monkeypatch.setattr(socket.socket, "connect", connect)
    monkeypatch.setattr(socket.socket, "connect_ex", connect)


# --- memories -------------------------------------------------------------------------------


def adapter_over(core: orvelin.TemporalCore) -> orvelin.LLMToolAdapter:
    return orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core))


def catalogue(name: str = "extended") -> list[dict[str, Any]]:
    """What the adapters publish over a bare store: the extended catalogue, unless named."""
    core = orvelin.TemporalCore()
    return orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core), catalogue=name).get_tool_schemas()


Publish = Callable[[list[dict[str, Any]]], list[dict[str, Any]]]  # rewrites a catalogue


class CallingMemory:
    """A memory object in the durable memory's shape: ``call``, ``core``, ``engine``, ``tools``.

    It records every call with its arguments as it received them.
    """

    def __init__(self, publish: Publish | None = None) -> None:
        self.core = orvelin.TemporalCore()
        self.engine = orvelin.TemporalEngine(self.core)
        adapter = orvelin.LLMToolAdapter(self.core, self.engine)
        self.tools = adapter if publish is None else PublishedCatalogue(adapter, publish)
        self._adapter = adapter
        self.calls: list[tuple[str, Any]] = []

    def call(self, tool: str, args: Any) -> dict[str, Any]:
        self.calls.append((tool, copy.deepcopy(args)))
        return self._adapter.handle_tool_call(tool, args)


class PublishedCatalogue:
    """An adapter whose catalogue is rewritten by `publish`."""

    def __init__(self, adapter: orvelin.LLMToolAdapter, publish: Publish) -> None:
        self._adapter = adapter
        self._publish = publish

    def get_tool_schemas(self) -> list[dict[str, Any]]:
        return self._publish(self._adapter.get_tool_schemas())


RELATIONS = [
    "precedes", "meets", "overlaps", "finished_by", "contains", "starts", "equals",
    "started_by", "during", "finishes", "overlapped_by", "met_by", "preceded_by",
]  # fmt: skip


def stricter(tools: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """The catalogue in the strict form it is heading for: closed objects, typed times, enums,
    string-valued data, nanosecond companions that need their text twin, a nested event."""
    for tool in tools:
        schema = tool["input_schema"]
        schema["additionalProperties"] = False
        properties = schema["properties"]
        for prop in properties.values():
            if prop.get("description", "").endswith(TIME_SUFFIX):
                prop["type"] = ["string", "integer"]
        if "relation" in properties:
            properties["relation"]["enum"] = RELATIONS
        if "data" in properties:
            properties["data"]["additionalProperties"] = {"type": "string"}
        if tool["name"] in ("add_event", "add_projection"):
            for field in ("valid_from", "valid_to", "recorded_at"):
                properties[f"{field}_ns"] = {"type": "integer", "description": f"{field} in nanoseconds"}
            schema["dependentRequired"] = {f"{f}_ns": [f] for f in ("valid_from", "valid_to", "recorded_at")}
    event = next(tool["input_schema"] for tool in tools if tool["name"] == "add_event")
    explain_with = next(tool["input_schema"] for tool in tools if tool["name"] == "explain_with")
    explain_with["properties"]["mutation"] = {**copy.deepcopy(event), "description": "Event to add to the fork"}
    return tools


# --- the drivers: one real agent loop per framework -----------------------------------------

Call = tuple[str, "dict[str, Any] | str"]  # a tool name and its arguments (a str is sent as raw text)


@dataclass
class Delivered:
    """One tool result as the model received it."""

    call_id: str
    tool: str
    text: str
    flagged_error: bool | None  # the framework's error mark; None where it has none


def in_call_order(delivered: list[Delivered]) -> list[Delivered]:
    return sorted(delivered, key=lambda d: int(d.call_id.removeprefix("call-")))


@dataclass
class Transcript:
    shown: list[tuple[str, str, dict[str, Any]]]  # the tools as the model saw them
    delivered: list[Delivered]  # in the order of the calls


def call_id(n: int) -> str:
    return f"call-{n}"


class ScriptedChatModel(GenericFakeChatModel):
    """LangChain's fake chat model, able to bind tools the way provider models do."""

    shown: list[dict[str, Any]] = Field(default_factory=list)
    received: list[list[BaseMessage]] = Field(default_factory=list)

    def bind_tools(self, tools: Any, *, tool_choice: Any = None, **kwargs: Any) -> Any:
        self.shown[:] = [convert_to_openai_tool(tool) for tool in tools]
        return self

    def _generate(self, messages: list[BaseMessage], *args: Any, **kwargs: Any) -> Any:
        self.received.append(list(messages))
        return super()._generate(messages, *args, **kwargs)


def _langchain_script(turns: list[list[Call]]) -> Iterator[AIMessage]:
    n = 0
    for turn in turns:
        calls = []
        for name, args in turn:
            assert isinstance(args, dict), "LangChain tool calls carry parsed arguments"
            calls.append({"name": name, "args": args, "id": call_id(n), "type": "tool_call"})
            n += 1
        yield AIMessage(content="", tool_calls=calls)
    yield AIMessage(content="done")


def _langchain_transcript(model: ScriptedChatModel) -> Transcript:
    functions = [tool["function"] for tool in model.shown]
    shown = [(f["name"], f["description"], f["parameters"]) for f in functions]
    delivered = [
        Delivered(message.tool_call_id, message.name or "", str(message.content), message.status == "error")
        for message in model.received[-1]
        if isinstance(message, ToolMessage)
    ]
    return Transcript(shown, in_call_order(delivered))


def run_langchain_agent(memory: object, turns: list[list[Call]]) -> Transcript:
    """LangChain's agent (built on LangGraph), run synchronously."""
    model = ScriptedChatModel(messages=_langchain_script(turns))
    agent = create_agent(model, lc_adapter.tools(memory))
    result = agent.invoke({"messages": [("user", "Keep track of my morning.")]})
    assert result["messages"][-1].content == "done"
    return _langchain_transcript(model)


def run_langgraph_graph(memory: object, turns: list[list[Call]]) -> Transcript:
    """A LangGraph graph with the prebuilt ToolNode, run asynchronously."""
    tools = lc_adapter.tools(memory)
    model = ScriptedChatModel(messages=_langchain_script(turns))
    bound = model.bind_tools(tools)

    async def think(state: MessagesState) -> dict[str, Any]:
        return {"messages": [await bound.ainvoke(state["messages"])]}

    graph = StateGraph(MessagesState)
    graph.add_node("model", think)
    graph.add_node("tools", ToolNode(tools))
    graph.add_edge(START, "model")
    graph.add_conditional_edges("model", tools_condition, ["tools", END])
    graph.add_edge("tools", "model")
    result = asyncio.run(graph.compile().ainvoke({"messages": [("user", "Keep track of my morning.")]}))
    assert result["messages"][-1].content == "done"
    return _langchain_transcript(model)


class ScriptedSdkModel(Model):
    """An OpenAI Agents SDK model that answers with scripted tool calls, one turn each."""

    def __init__(self, turns: list[list[Call]]) -> None:
        self.turns = list(turns)
        self.inputs: list[Any] = []
        self.shown: list[Any] = []
        self.calls = 0

    async def get_response(self, system_instructions: Any, input: Any, model_settings: Any, tools: Any,
                           *args: Any, **kwargs: Any) -> ModelResponse:  # fmt: skip
        self.inputs.append(copy.deepcopy(input))
        self.shown = list(tools)
        if not self.turns:
            text = ResponseOutputText(type="output_text", text="done", annotations=[])
            message = ResponseOutputMessage(
                id="msg", type="message", role="assistant", status="completed", content=[text]
            )
            return ModelResponse(output=[message], usage=Usage(), response_id=None)
        output = []
        for name, args in self.turns.pop(0):
            arguments = args if isinstance(args, str) else json.dumps(args)
            id = call_id(self.calls)
            output.append(ResponseFunctionToolCall(type="function_call", call_id=id, name=name, arguments=arguments))
            self.calls += 1
        return ModelResponse(output=output, usage=Usage(), response_id=None)

    def stream_response(self, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError("the tests run the SDK without streaming")


def run_openai_agents(memory: object, turns: list[list[Call]]) -> Transcript:
    model = ScriptedSdkModel(turns)
    agent = SdkAgent(name="assistant", model=model, tools=oa_adapter.tools(memory))
    run = Runner.run(agent, "Keep track of my morning.", run_config=RunConfig(tracing_disabled=True))
    result = asyncio.run(run)
    assert result.final_output == "done"
    items = [item for item in model.inputs[-1] if isinstance(item, dict)]
    names = {item["call_id"]: item["name"] for item in items if item.get("type") == "function_call"}
    delivered = [
        Delivered(item["call_id"], names[item["call_id"]], item["output"], None)
        for item in items
        if item.get("type") == "function_call_output"
    ]
    shown = []
    for tool in model.shown:
        assert isinstance(tool, FunctionTool) and tool.strict_json_schema is False
        shown.append((tool.name, tool.description, tool.params_json_schema))
    return Transcript(shown, in_call_order(delivered))


def run_pydantic_ai(memory: object, turns: list[list[Call]]) -> Transcript:
    pending = list(turns)
    received: list[list[ModelMessage]] = []
    shown: list[tuple[str, str, dict[str, Any]]] = []
    count = 0

    def respond(messages: list[ModelMessage], info: AgentInfo) -> PaiResponse:
        nonlocal count
        received.append(list(messages))
        shown[:] = [(t.name, t.description or "", t.parameters_json_schema) for t in info.function_tools]
        if not pending:
            return PaiResponse(parts=[TextPart("done")])
        parts = []
        for name, args in pending.pop(0):
            parts.append(ToolCallPart(name, args, tool_call_id=call_id(count)))
            count += 1
        return PaiResponse(parts=parts)

    # A generous retry budget: the scripts make several failing calls on purpose.
    agent = PaiAgent(FunctionModel(respond), toolsets=[pai_adapter.toolset(memory, max_retries=5)])
    assert asyncio.run(agent.run("Keep track of my morning.")).output == "done"
    delivered = [
        # A retry carries the message as it is; model_response_str() would wrap it as {"error": ...}.
        Delivered(part.tool_call_id, part.tool_name, str(part.content), True)
        if part.outcome == "retried"
        else Delivered(part.tool_call_id, part.tool_name, part.model_response_str(), False)
        for message in received[-1]
        if isinstance(message, ModelRequest)
        for part in message.parts
        if isinstance(part, ToolReturnPart)
    ]
    return Transcript(shown, in_call_order(delivered))


DRIVERS = {
    "langchain-agent": run_langchain_agent,
    "langgraph-toolnode": run_langgraph_graph,
    "openai-agents": run_openai_agents,
    "pydantic-ai": run_pydantic_ai,
}
every_framework = pytest.mark.parametrize("run", DRIVERS.values(), ids=DRIVERS.keys())


# --- the morning: add an event, explain it, then a malformed call ----------------------------

ALARM = {
    "id": "alarm",
    "valid_from": "2024-05-01T06:30:00Z",
    "valid_to": "2024-05-01T06:31:00Z",
    "recorded_at": "2024-05-01T06:31:00Z",
    "type": "perception",
}
WAKE = {
    "id": "wake",
    "valid_from": "2024-05-01T06:45:00Z",
    "valid_to": "2024-05-01T07:00:00Z",
    "recorded_at": "2024-05-01T07:00:00Z",
    "type": "action",
    "causal_links": ["alarm"],
    "data": {"mood": "grumpy ☕"},
}
MALFORMED = ("add_event", {"id": "coffee", "valid_to": "2024-05-01T07:10:00Z"})  # no valid_from


def error_of(name: str, args: Any) -> str:
    """The error a fresh store gives for the call: what the model must read."""
    envelope = adapter_over(orvelin.TemporalCore()).handle_tool_call(name, args)
    assert envelope["ok"] is False
    return str(envelope["error"])


def result_text_is(delivered: Delivered, expected: Any) -> None:
    assert delivered.flagged_error in (False, None), delivered
    assert json.loads(delivered.text) == expected


def error_text_is(delivered: Delivered, expected: str) -> None:
    assert delivered.flagged_error in (True, None), delivered
    assert delivered.text == expected


def bare_core() -> tuple[object, orvelin.TemporalCore]:
    core = orvelin.TemporalCore()
    return core, core


def memory_object() -> tuple[object, orvelin.TemporalCore]:
    memory = CallingMemory()
    return memory, memory.core


MEMORIES = {"core": bare_core, "memory-object": memory_object}


@every_framework
@pytest.mark.parametrize("make_memory", MEMORIES.values(), ids=MEMORIES.keys())
def test_the_loop_delivers_results_and_errors_back_to_the_model(run, make_memory):
    memory, core = make_memory()
    assert adapter_over(core).handle_tool_call("add_event", ALARM)["ok"]

    transcript = run(memory, [[("add_event", WAKE)], [("explain", {"id": "wake"})], [MALFORMED]])

    added, explained, refused = transcript.delivered
    assert (added.tool, explained.tool, refused.tool) == ("add_event", "explain", "add_event")
    result_text_is(added, {"status": "added"})
    explanation = adapter_over(core).handle_tool_call("explain", {"id": "wake"})["result"]
    assert [cause["id"] for cause in explanation["causes"]] == ["alarm"]
    result_text_is(explained, explanation)
    error_text_is(refused, error_of(*MALFORMED))
    # The refused call stored nothing; the accepted one is there with its data intact.
    assert [event.id for event in core.get_all_events()] == ["alarm", "wake"]
    assert core.get("wake").data == {"mood": "grumpy ☕"}


@every_framework
def test_a_memory_object_is_called_with_the_models_arguments_unchanged(run):
    memory = CallingMemory()
    sent = [
        ("add_event", {**WAKE, "valid_from": 1714545900000000000, "confidence": 0.75, "causal_links": []}),
        ("query_range", {"start": "2024-05-01T00:00:00Z", "end": "2024-05-02T00:00:00Z", "branch": None}),
        ("get_event", {"id": "nobody"}),
        ("now", {}),
        ("get_refuted_branches", {"self": "me", "run_manager": None, "config": {}}),
    ]
    transcript = run(memory, [[call] for call in sent])

    assert memory.calls == sent
    found = [event["id"] for event in json.loads(transcript.delivered[1].text)]
    assert found == ["wake"]
    # An id with no visible version answers JSON null, in every framework.
    assert transcript.delivered[2].text == "null"


@every_framework
def test_parallel_calls_in_one_turn_each_get_their_own_result(run):
    core = orvelin.TemporalCore()
    ids = [f"step-{n}" for n in range(8)]
    turn: list[Call] = [("add_event", {**WAKE, "id": id, "causal_links": []}) for id in ids]
    turn.append(MALFORMED)
    transcript = run(core, [turn, [("get_all_events", {})]])

    *added, refused, listing = transcript.delivered
    for delivered in added:
        result_text_is(delivered, {"status": "added"})
    error_text_is(refused, error_of(*MALFORMED))
    assert sorted(event["id"] for event in json.loads(listing.text)) == ids


@every_framework
@pytest.mark.parametrize("publish", [None, stricter], ids=["catalogue", "stricter-catalogue"])
def test_the_model_is_shown_the_catalogue_as_published(run, publish):
    memory = CallingMemory(publish)
    published = [(t["name"], t["description"], t["input_schema"]) for t in memory.tools.get_tool_schemas()]

    transcript = run(memory, [])

    assert len(transcript.shown) == 22
    assert sorted(transcript.shown, key=lambda tool: tool[0]) == sorted(published, key=lambda tool: tool[0])


@every_framework
def test_integer_times_of_a_stricter_catalogue_pass_through(run):
    memory = CallingMemory(stricter)
    event = {**WAKE, "valid_from": 1714545900000000000, "valid_to": 1714546800000000000, "causal_links": []}
    read = ("get_event", {"id": "wake", "as_of": 1893456000000000000})
    transcript = run(memory, [[("add_event", event)], [read]])

    assert memory.calls[0] == ("add_event", event)
    assert json.loads(transcript.delivered[1].text)["valid_from"] == "2024-05-01T06:45:00.000Z"


# --- what each framework adds of its own ----------------------------------------------------


def test_langchain_tools_are_base_tools_with_json_argument_schemas():
    tools = lc_adapter.tools(orvelin.TemporalCore())
    by_name = {tool.name: tool for tool in tools}
    assert list(by_name) == [tool["name"] for tool in catalogue("extended")]  # a store's default
    for tool in tools:
        assert isinstance(tool, lc_adapter.BaseTool)
        assert isinstance(tool.args_schema, dict) and tool.args_schema["type"] == "object"
    assert set(by_name["find_related"].args) == {"id", "relation", "as_of", "branch", "versions"}  # extended


def test_langchain_tool_messages_carry_the_result_as_artifact_and_errors_as_status():
    core = orvelin.TemporalCore()
    add_event = {tool.name: tool for tool in lc_adapter.tools(core)}["add_event"]

    added = add_event.invoke({"type": "tool_call", "id": "a", "name": "add_event", "args": WAKE})
    refused = add_event.invoke({"type": "tool_call", "id": "b", "name": "add_event", "args": MALFORMED[1]})

    assert (added.status, added.artifact) == ("success", {"status": "added"})
    assert json.loads(added.content) == {"status": "added"}
    assert (refused.status, refused.content) == ("error", error_of(*MALFORMED))
    # Called directly, outside a tool call, a tool answers with the JSON text alone.
    assert json.loads(add_event.invoke({**WAKE, "id": "again"})) == {"status": "added"}


def test_openai_agents_arguments_that_are_not_json_reach_the_model_as_an_error():
    core = orvelin.TemporalCore()
    transcript = run_openai_agents(core, [[("add_event", '{"id": "wake", ')], [("get_all_events", "")]])

    refused, listing = transcript.delivered
    assert refused.text.startswith("add_event: the arguments are not valid JSON: ")
    assert json.loads(listing.text) == []


def test_openai_agents_tools_go_to_chat_completions_without_strict_mode():
    # The adapters publish the extended catalogue by default.
    for tool, published in zip(oa_adapter.tools(orvelin.TemporalCore()), catalogue("extended"), strict=True):
        sent = ChatCompletionsConverter.tool_to_openai(tool)
        assert sent["function"]["parameters"] == published["input_schema"]
        assert sent["function"].get("strict") in (None, False)


def test_pydantic_ai_errors_are_retries_and_changes_run_alone():
    toolset = pai_adapter.toolset(orvelin.TemporalCore(), max_retries=3)
    assert toolset.max_retries == 3
    for name, tool in toolset.tools.items():
        definition = tool.tool_def
        assert definition.strict is False
        assert definition.sequential == (name in CHANGING_TOOLS)


def test_pydantic_ai_test_model_calls_the_tools_that_take_no_arguments():
    core = orvelin.TemporalCore()
    assert adapter_over(core).handle_tool_call("add_event", ALARM)["ok"]
    model = TestModel(call_tools=["now", "get_all_events", "get_refuted_branches", "list_tools"])
    result = asyncio.run(PaiAgent(model, toolsets=[pai_adapter.toolset(core)]).run("Look around."))

    answers = json.loads(result.output)
    assert answers["get_all_events"][0]["id"] == "alarm"
    assert answers["get_refuted_branches"] == []
    assert len(answers["list_tools"]) == len(catalogue()) and answers["now"]["ns"] > 0


@pytest.mark.parametrize("publish", [None, stricter], ids=["catalogue", "stricter-catalogue"])
def test_pydantic_ai_schemas_survive_the_openai_transformer_unstrict(publish):
    memory = CallingMemory(publish)
    for tool in pai_adapter.toolset(memory).tools.values():
        schema = tool.tool_def.parameters_json_schema
        transformed = OpenAIJsonSchemaTransformer(copy.deepcopy(schema), strict=False).walk()
        assert transformed["properties"].keys() == schema["properties"].keys()
        assert transformed["required"] == schema["required"]


# --- what every adapter refuses -------------------------------------------------------------

ADAPTERS = {
    "langchain": lc_adapter.tools,
    "openai-agents": oa_adapter.tools,
    "pydantic-ai": pai_adapter.toolset,
}


@pytest.mark.parametrize("make", ADAPTERS.values(), ids=ADAPTERS.keys())
@pytest.mark.parametrize("memory", [None, "memory.db", orvelin.TemporalEngine(orvelin.TemporalCore())])
def test_something_that_holds_no_store_is_refused(make, memory):
    with pytest.raises(TypeError, match=r"memory must be an orvelin\.TemporalCore or an object with a call"):
        make(memory)


def published_names(made: Any) -> list[str]:
    """The tool names an adapter built: a list of tools, or a pydantic-ai toolset."""
    tools = made.tools.values() if hasattr(made, "tools") else made
    return [tool.name for tool in tools]


def names_of(catalogue: str) -> list[str]:
    return [tool["name"] for tool in orvelin.tool_catalogue(catalogue)]


@pytest.mark.parametrize("make", ADAPTERS.values(), ids=ADAPTERS.keys())
@pytest.mark.parametrize("catalogue", [None, "specified", "extended"])
def test_over_a_store_the_adapters_publish_the_catalogue_asked_for(make, catalogue):
    made = make(orvelin.TemporalCore(), catalogue=catalogue)
    assert published_names(made) == names_of(catalogue or "extended")


@pytest.mark.parametrize("make", ADAPTERS.values(), ids=ADAPTERS.keys())
@pytest.mark.parametrize("catalogue", ["specified", "extended"])
def test_over_a_durable_memory_the_adapters_publish_its_catalogue(make, catalogue, tmp_path):
    other = "extended" if catalogue == "specified" else "specified"
    with open_memory(f"sqlite:///{tmp_path}/m.db", catalogue=catalogue) as memory:
        assert published_names(make(memory)) == names_of(catalogue)
        assert published_names(make(memory, catalogue=catalogue)) == names_of(catalogue)
        with pytest.raises(ValueError, match=f"the memory runs the {catalogue} catalogue, not '{other}'"):
            make(memory, catalogue=other)


@pytest.mark.parametrize("make", ADAPTERS.values(), ids=ADAPTERS.keys())
@pytest.mark.parametrize("memory", [orvelin.TemporalCore, CallingMemory], ids=["store", "memory-object"])
def test_an_unknown_catalogue_is_refused_by_the_adapters(make, memory):
    with pytest.raises(ValueError, match="catalogue must be 'specified' or 'extended', not 'all'"):
        make(memory(), catalogue="all")


MISSING = [
    ("orvelin_agent.langchain", ["langchain_core", "langchain_core.tools"], "orvelin[langchain]"),
    ("orvelin_agent.openai_agents", ["agents", "agents.tool_context"], "orvelin[openai-agents]"),
    ("orvelin_agent.pydantic_ai", ["pydantic_ai"], "orvelin[pydantic-ai]"),
]


@pytest.mark.parametrize(("module", "framework", "extra"), MISSING, ids=[m[0] for m in MISSING])
def test_a_missing_framework_is_one_import_error_naming_the_extra(monkeypatch, module, framework, extra):
    for name in framework:
        monkeypatch.setitem(sys.modules, name, None)  # as if it were not installed
    monkeypatch.delitem(sys.modules, module)

    with pytest.raises(ImportError) as raised:
        importlib.import_module(module)

    assert type(raised.value) is ImportError
    message = str(raised.value)
    assert message.startswith(f"{module} needs ") and message.endswith(f': pip install "{extra}"')
    assert "\n" not in message
    assert raised.value.__suppress_context__


# --- recall: the model searches before it asks for an id -------------------------------------


@every_framework
def test_the_model_can_search_the_memory(run):
    core = orvelin.TemporalCore()
    extended = orvelin.LLMToolAdapter(core, orvelin.TemporalEngine(core), "extended")
    for morning in (ALARM, WAKE):
        assert extended.handle_tool_call("add_event", morning)["ok"]
    search = ("search_events", {"text": "grumpy mood", "types": ["action", "perception"]})

    (found,) = run(core, [[search]]).delivered

    assert found.tool == "search_events"
    result_text_is(found, extended.handle_tool_call(*search)["result"])
    assert [hit["event"]["id"] for hit in json.loads(found.text)["hits"]] == ["wake"]
