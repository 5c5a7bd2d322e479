// Fuzzes the tool dispatcher: arbitrary bytes are parsed as JSON and sent as a sequence of
// tool calls to one store. Every call must come back as a well-formed envelope whose error
// names the tool and shows no library internals, a failed call and a reading tool must leave
// the store as it was, the store's own invariants must hold and every stored time must stay
// in the range a snapshot holds. A read asked for its text must give the dump of the same
// envelope, and one byte of limit less must refuse it with its exact size. At the end every
// stored event, as the tools return it, must be accepted back by "add_event" unchanged.
//
// Input: a JSON array of calls, each [tool, args] where tool is a name or a number picking
// a tool; any other JSON value is sent as the arguments of every tool.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_test_access.hpp"
#include "orvelin/core/temporal_core.hpp"
#include "orvelin/engine/temporal_engine.hpp"
#include "orvelin/tools/llm_tool_adapter.hpp"

namespace {

using nlohmann::json;
using orvelin::LLMToolAdapter;
using orvelin::TemporalCore;
using orvelin::TemporalCoreTestAccess;
using orvelin::TemporalEngine;

// The same limit the Python conversion of tool arguments applies.
constexpr int max_depth = 1000;
// Calls per input: enough for interesting sequences, few enough to keep inputs fast.
constexpr std::size_t max_calls = 32;

// The tools a number picks. "list_tools" returns a constant, so it is reached by name only
// and does not slow every input down.
constexpr std::array<std::string_view, 22> tool_names{
    "now",
    "add_event",
    "add_projection",
    "get_event",
    "query_range",
    "explain",
    "what_happened_during",
    "get_ancestors",
    "get_descendants",
    "get_causes",
    "get_effects",
    "find_related",
    "promote_branch",
    "refute_branch",
    "prune_branch",
    "is_refuted",
    "get_projections",
    "get_refuted_branches",
    "get_all_events",
    "why_not",
    "explain_with",
    "No such tool",
};
// Tools that change the store when they succeed ("now" moves the clock).
const std::set<std::string_view> changing_tools{"now",           "add_event",   "add_projection", "promote_branch",
                                                "refute_branch", "prune_branch"};

[[noreturn]] void failure(const std::string& what, const std::string& tool, const json& args) {
    std::fprintf(stderr, "dispatcher fuzzer: %s\n  tool: %s\n  args: %s\n", what.c_str(), tool.c_str(),
                 args.dump(-1, ' ', true, json::error_handler_t::replace).c_str());
    std::abort();
}

// Deeper nesting than the Python conversion allows is refused before parsing.
bool nestedTooDeep(const std::uint8_t* data, std::size_t size) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// What a call may change, cheap to compare.
struct Fingerprint {
    std::size_t records;
    std::uint32_t next_event_id;
    std::uint32_t next_branch_id;
    std::set<std::string> refuted;
    std::int64_t clock;

    static Fingerprint of(const TemporalCore& core) {
        const TemporalCoreTestAccess access{core};
        const auto names = core.getRefutedBranches();
        return {access.recordCount(),
                access.nextEventId(),
                access.nextBranchId(),
                {names.begin(), names.end()},
                orvelin::toMicros(access.lastTransactionTime())};
    }
    bool operator==(const Fingerprint&) const = default;
};

bool isToolName(const std::string& name) {
    return name == "list_tools" || std::find(tool_names.begin(), tool_names.end() - 1, name) != tool_names.end() - 1;
}

void checkEnvelope(const json& reply, const std::string& tool, const json& args) {
    if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) failure("no envelope", tool, args);
    if (reply["ok"].get<bool>()) {
        if (reply.size() != 2 || !reply.contains("result")) failure("malformed success envelope", tool, args);
    } else if (reply.size() != 2 || !reply.contains("error") || !reply["error"].is_string()) {
        failure("malformed failure envelope", tool, args);
    } else {
        const std::string& error = reply["error"].get_ref<const std::string&>();
        const std::string prefix = isToolName(tool) ? tool + ": " : "unknown tool: " + tool + " (available: ";
        if (error.rfind(prefix, 0) != 0) failure("error does not begin with " + prefix, tool, args);
        if (error.find("[json.exception") != std::string::npos) failure("error shows library internals", tool, args);
    }
    try {
        (void)reply.dump(-1, ' ', false, json::error_handler_t::strict);  // every text valid UTF-8
    } catch (const json::exception& e) {
        failure(std::string("reply cannot be serialised: ") + e.what(), tool, args);
    }
}

// The text path of a read: the same envelope, and refused by a limit one byte short.
void checkText(const LLMToolAdapter& tools, const std::string& tool, const json& args, const json& reply) {
    const std::string text = tools.callToolText(tool, args);
    if (text != reply.dump()) failure("text differs from the envelope: " + text, tool, args);
    if (!reply["ok"].get<bool>()) return;
    const std::size_t size = reply["result"].dump().size();
    const std::string refusal = tools.callToolText(tool, args, {.max_result_bytes = size - 1});
    const std::string expected =
        tool + ": result too large: " + std::to_string(size) + " bytes (limit " + std::to_string(size - 1) + "); ";
    if (json::parse(refusal).value("error", "").rfind(expected, 0) != 0) {
        failure("limit one byte short not refused: " + refusal, tool, args);
    }
}

void call(const LLMToolAdapter& tools, const TemporalCore& core, const std::string& tool, const json& args,
          std::int64_t& last_now) {
    const Fingerprint before = Fingerprint::of(core);
    const json reply = tools.handleToolCall(tool, args);
    checkEnvelope(reply, tool, args);
    if (auto broken = TemporalCoreTestAccess{core}.checkInvariants(); !broken.empty()) {
        failure("store invariant broken: " + broken, tool, args);
    }
    for (const orvelin::TemporalEvent& event : core.getAllEvents()) {
        if (!orvelin::isSupportedTime(event.valid_from) || !orvelin::isSupportedTime(event.valid_to) ||
            !orvelin::isSupportedTime(event.recorded_at)) {
            failure("a stored time is outside the supported range", tool, args);
        }
    }
    const bool ok = reply["ok"].get<bool>();
    if ((!ok || !changing_tools.count(tool)) && !(Fingerprint::of(core) == before)) {
        failure(ok ? "a reading tool changed the store" : "a failed call changed the store", tool, args);
    }
    if (!changing_tools.count(tool)) {
        checkText(tools, tool, args, reply);
        if (!(Fingerprint::of(core) == before)) failure("the text of a read changed the store", tool, args);
    }
    if (tool == "now" && ok) {  // "now" too refuses arguments that are not an object
        const std::int64_t ns = reply["result"]["ns"].get<std::int64_t>();
        if (ns <= last_now && ns != std::numeric_limits<std::int64_t>::max()) failure("now went backwards", tool, args);
        last_now = ns;
    }
}

std::string toolName(const json& selector) {
    if (selector.is_string()) return selector.get<std::string>();
    if (selector.is_number_integer()) {
        const auto n = selector.is_number_unsigned() ? selector.get<std::uint64_t>()
                                                     : static_cast<std::uint64_t>(selector.get<std::int64_t>());
        return std::string(tool_names[n % tool_names.size()]);
    }
    return "now";
}

bool sameEvent(const orvelin::TemporalEvent& a, const orvelin::TemporalEvent& b) {
    return a.id == b.id && a.valid_from == b.valid_from && a.valid_to == b.valid_to && a.recorded_at == b.recorded_at &&
           a.type == b.type && a.data == b.data && a.causal_links == b.causal_links && a.branch_id == b.branch_id &&
           a.confidence == b.confidence;
}

// Every event the tools return goes back in through "add_event" as the very same version.
void checkEventsReadBack(const LLMToolAdapter& tools, const TemporalCore& core) {
    const json events = tools.handleToolCall("get_all_events", json::object()).at("result");
    TemporalCore fork = core.clone();
    TemporalEngine fork_engine(fork);
    const LLMToolAdapter fork_tools(fork, fork_engine);
    const std::vector<orvelin::TemporalEvent> originals = core.getAllEvents();
    for (std::size_t i = 0; i < originals.size(); ++i) {
        const json reply = fork_tools.handleToolCall("add_event", events[i]);
        if (!reply["ok"].get<bool>()) {
            failure("a returned event is refused: " + reply["error"].get<std::string>(), "add_event", events[i]);
        }
        if (!sameEvent(fork.getAllEvents().back(), originals[i])) {
            failure("a returned event came back changed", "add_event", events[i]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (nestedTooDeep(data, size)) return 0;
    const json input = json::parse(data, data + size, nullptr, false);
    if (input.is_discarded()) return 0;

    TemporalCore core;
    TemporalEngine engine(core);
    const LLMToolAdapter tools(core, engine);
    std::int64_t last_now = std::numeric_limits<std::int64_t>::min();

    if (!input.is_array()) {
        for (std::size_t i = 0; i + 1 < tool_names.size(); ++i)
            call(tools, core, std::string(tool_names[i]), input, last_now);
        return 0;
    }
    std::size_t calls = 0;
    for (const json& item : input) {
        if (++calls > max_calls) break;
        if (item.is_array() && !item.empty()) {
            call(tools, core, toolName(item[0]), item.size() > 1 ? item[1] : json(), last_now);
        } else {
            call(tools, core, "add_event", item, last_now);
        }
    }
    // The whole sequence leaves a store that a copy reproduces exactly.
    const TemporalCore copy = core.clone();
    if (copy.getAllEvents().size() != core.getAllEvents().size()) failure("clone lost records", "clone", json());
    checkEventsReadBack(tools, core);
    return 0;
}
