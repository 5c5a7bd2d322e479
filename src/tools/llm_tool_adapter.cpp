// Tool-call dispatch: finds the tool, reads its arguments in a fixed order, calls the store
// or the engine and wraps the outcome in {"ok": true, "result": ...} or
// {"ok": false, "error": "<tool>: ..."}, as a JSON value or as compact JSON text.
#include "orvelin/tools/llm_tool_adapter.hpp"

#include <exception>
#include <utility>

#include "tools/result_text.hpp"
#include "tools/tool_table.hpp"

namespace orvelin {

namespace {

using detail::ArgumentReader;
using detail::ResultText;
using detail::ToolCallError;
using detail::ToolContext;
using detail::ToolEffect;
using detail::ToolEntry;
using nlohmann::json;

json okResult(json value) { return json{{"ok", true}, {"result", std::move(value)}}; }

json errorResult(std::string message) { return json{{"ok", false}, {"error", std::move(message)}}; }

// Messages may quote the caller's text, which need not be UTF-8: such bytes show as U+FFFD.
std::string errorText(std::string message) {
    return errorResult(std::move(message)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string failureMessage(const ToolEntry& tool, const std::exception& e) {
    const auto* refusal = dynamic_cast<const ToolCallError*>(&e);
    return std::string(tool.name) + ": " + (refusal != nullptr ? refusal->message() : std::string(e.what()));
}

std::string tooLargeMessage(const ToolEntry& tool, std::size_t size, std::size_t limit) {
    return std::string(tool.name) + ": result too large: " + std::to_string(size) + " bytes (limit " +
           std::to_string(limit) +
           "); narrow the question: a shorter window, an as_of, a branch, or a more specific tool";
}

json runTool(const ToolEntry& tool, const ToolContext& ctx, const json& args) {
    try {
        const auto accepted = detail::acceptedArguments(tool, ctx.catalogue);
        return okResult(tool.handler(ctx, ArgumentReader(args, accepted, tool.kind)));
    } catch (const std::exception& e) {
        return errorResult(failureMessage(tool, e));
    }
}

std::string runToolText(const ToolEntry& tool, const ToolContext& ctx, const json& args, const ToolCallBounds& bounds) {
    // A change runs to its end: it is never cancelled half way, and what it did is reported
    // whatever the limit.
    const bool reads = tool.effect == ToolEffect::Reads;
    const auto limit = reads ? bounds.max_result_bytes : std::nullopt;
    ResultText out(R"({"ok":true,"result":)", limit, reads ? bounds.cancel : nullptr);
    try {
        out.checkCancelled();
        const auto accepted = detail::acceptedArguments(tool, ctx.catalogue);
        const ArgumentReader reader(args, accepted, tool.kind);
        if (tool.writer != nullptr) {
            tool.writer(ctx, reader, out);
        } else {
            out.append(tool.handler(ctx, reader).dump());
        }
    } catch (const detail::ToolCallCancelled&) {
        return errorText(std::string(tool.name) + ": cancelled");
    } catch (const json::type_error& e) {
        // Text stored through the C++ interface need not be UTF-8, and JSON text cannot hold it.
        if (e.id == 316) return errorText(std::string(tool.name) + ": the result holds text that is not valid UTF-8");
        return errorText(failureMessage(tool, e));
    } catch (const std::exception& e) {
        return errorText(failureMessage(tool, e));
    }
    if (out.tooLarge()) return errorText(tooLargeMessage(tool, out.size(), *limit));
    return std::move(out).finish("}");
}

}  // namespace

LLMToolAdapter::LLMToolAdapter(TemporalCore& core, TemporalEngine& engine, ToolCatalogue catalogue)
    : core_(core), engine_(engine), catalogue_(catalogue) {}

json LLMToolAdapter::getToolSchemas() const { return detail::toolSchemasOf(detail::toolTable(), catalogue_); }

json LLMToolAdapter::handleToolCall(const std::string& tool_name, const json& args) const {
    try {
        const ToolEntry* tool = detail::findTool(detail::toolTable(), tool_name, catalogue_);
        if (tool == nullptr) {
            return errorResult(detail::unknownToolMessage(detail::toolTable(), tool_name, catalogue_));
        }
        return runTool(*tool, ToolContext{core_, engine_, catalogue_}, args);
    } catch (const std::exception& e) {
        return errorResult(e.what());
    }
}

std::string LLMToolAdapter::callToolText(const std::string& tool_name, const json& args,
                                         const ToolCallBounds& bounds) const {
    try {
        const ToolEntry* tool = detail::findTool(detail::toolTable(), tool_name, catalogue_);
        if (tool == nullptr) {
            return errorText(detail::unknownToolMessage(detail::toolTable(), tool_name, catalogue_));
        }
        return runToolText(*tool, ToolContext{core_, engine_, catalogue_}, args, bounds);
    } catch (const std::exception& e) {
        return errorText(e.what());
    }
}

}  // namespace orvelin
