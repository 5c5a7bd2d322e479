// The catalogues as JSON, built from the tool table alone: nothing here depends on a store.
#include "orvelin/tools/tool_catalogue.hpp"

#include <algorithm>
#include <string>

#include "tools/tool_table.hpp"

namespace orvelin {

namespace {

using detail::ToolEntry;
using nlohmann::json;

bool isExtendedArgument(const ToolEntry& tool, const std::string& name) {
    return std::find(tool.extended_arguments.begin(), tool.extended_arguments.end(), name) !=
           tool.extended_arguments.end();
}

// The tool's input schema without the arguments `catalogue` does not hold.
json inputSchema(const ToolEntry& tool, ToolCatalogue catalogue) {
    const bool specified = catalogue == ToolCatalogue::Specified;
    json schema =
        specified && tool.specified_input_schema != nullptr ? tool.specified_input_schema() : tool.input_schema();
    if (!specified || tool.extended_arguments.empty()) {
        return schema;
    }
    for (const std::string_view name : tool.extended_arguments) {
        schema["properties"].erase(std::string(name));
        if (schema.contains("dependentRequired")) schema["dependentRequired"].erase(std::string(name));
    }
    auto& required = schema["required"];
    required.erase(std::remove_if(required.begin(), required.end(),
                                  [&](const json& name) { return isExtendedArgument(tool, name.get<std::string>()); }),
                   required.end());
    return schema;
}

}  // namespace

std::string_view toolCatalogueName(ToolCatalogue catalogue) noexcept {
    return catalogue == ToolCatalogue::Extended ? "extended" : "specified";
}

std::optional<ToolCatalogue> findToolCatalogue(std::string_view name) noexcept {
    for (const ToolCatalogue catalogue : {ToolCatalogue::Specified, ToolCatalogue::Extended}) {
        if (toolCatalogueName(catalogue) == name) return catalogue;
    }
    return std::nullopt;
}

json toolCatalogue(ToolCatalogue catalogue) { return detail::catalogueOf(detail::toolTable(), catalogue); }

namespace detail {

json catalogueOf(std::span<const ToolEntry> table, ToolCatalogue catalogue) {
    json tools = json::array();
    for (const ToolEntry& tool : table) {
        if (!tool.in(catalogue)) continue;
        tools.push_back(json{
            {"name", tool.name},
            {"title", tool.title},
            {"description", tool.description},
            {"input_schema", inputSchema(tool, catalogue)},
            {"changes_store", tool.changesStore()},
            {"destructive", tool.destructive},
            {"idempotent", tool.idempotent},
            {"commits", tool.commits()},
        });
    }
    return tools;
}

json toolSchemasOf(std::span<const ToolEntry> table, ToolCatalogue catalogue) {
    json tools = json::array();
    for (const ToolEntry& tool : table) {
        if (!tool.in(catalogue)) continue;
        tools.push_back(json{
            {"name", tool.name},
            {"description", tool.description},
            {"input_schema", inputSchema(tool, catalogue)},
        });
    }
    return tools;
}

}  // namespace detail

}  // namespace orvelin
