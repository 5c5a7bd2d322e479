// The catalogues as JSON, built from the tool table alone: nothing here depends on a store.
#include "orvelin/tools/tool_catalogue.hpp"

#include <algorithm>
#include <string>

#include "tools/tool_table.hpp"

namespace orvelin {

namespace {

using detail::ToolEntry;
using detail::ToolNames;
using nlohmann::json;

// Whether name is one of the arguments that inputSchema removes from the specified catalogue.
bool isExtendedArgument(const ToolEntry& tool, const std::string& name) {
    return std::find(tool.extended_arguments.begin(), tool.extended_arguments.end(), name) !=
           tool.extended_arguments.end();
}

// True when the JSON string `name` is one of `names`.
bool isNamed(ToolNames names, const json& name) {
    // name must be a JSON string; get<std::string> throws otherwise.
    return std::find(names.begin(), names.end(), name.get<std::string>()) != names.end();
}

// The tool's input schema without the arguments `catalogue` does not hold; the extended
// catalogue requires none of those it lets a call replace by a later argument.
json inputSchema(const ToolEntry& tool, ToolCatalogue catalogue) {
    // In the specified catalogue a tool may carry its own schema; without one the shared schema is
    // cut down below.
    const bool specified = catalogue == ToolCatalogue::Specified;
    json schema =
        specified && tool.specified_input_schema != nullptr ? tool.specified_input_schema() : tool.input_schema();
    if (!specified) {
        // In the extended catalogue every property stays; only names in extended_optional leave
        // "required".
        auto& required = schema["required"];
        required.erase(std::remove_if(required.begin(), required.end(),
                                      [&](const json& name) { return isNamed(tool.extended_optional, name); }),
                       required.end());
        return schema;
    }
    if (tool.extended_arguments.empty()) {
        return schema;
    }
    // Each extended-only argument is removed from properties and as a key of dependentRequired.
    for (const std::string_view name : tool.extended_arguments) {
        schema["properties"].erase(std::string(name));
        if (schema.contains("dependentRequired")) schema["dependentRequired"].erase(std::string(name));
    }
    // An emptied dependentRequired is removed rather than left as {}.
    if (schema.contains("dependentRequired") && schema["dependentRequired"].empty()) schema.erase("dependentRequired");
    auto& required = schema["required"];
    // Extended arguments also leave "required", so the specified schema never requires a property
    // it no longer has.
    required.erase(std::remove_if(required.begin(), required.end(),
                                  [&](const json& name) { return isExtendedArgument(tool, name.get<std::string>()); }),
                   required.end());
    return schema;
}

}  // namespace

std::string_view toolCatalogueName(ToolCatalogue catalogue) noexcept {
    return catalogue == ToolCatalogue::Extended ? "extended" : "specified";
}

// Compares with toolCatalogueName itself, so the two stay in step; any other name gives nothing.
std::optional<ToolCatalogue> findToolCatalogue(std::string_view name) noexcept {
    for (const ToolCatalogue catalogue : {ToolCatalogue::Specified, ToolCatalogue::Extended}) {
        if (toolCatalogueName(catalogue) == name) return catalogue;
    }
    return std::nullopt;
}

json toolCatalogue(ToolCatalogue catalogue) { return detail::catalogueOf(detail::toolTable(), catalogue); }

namespace detail {

// One entry per tool the catalogue holds, in table order, with its title, description, schema and
// flags for that catalogue.
json catalogueOf(std::span<const ToolEntry> table, ToolCatalogue catalogue) {
    json tools = json::array();
    for (const ToolEntry& tool : table) {
        if (!tool.in(catalogue)) continue;
        tools.push_back(json{
            {"name", tool.name},
            {"title", tool.title},
            {"description", tool.descriptionIn(catalogue)},
            {"input_schema", inputSchema(tool, catalogue)},
            {"changes_store", tool.changesStore()},
            {"destructive", tool.destructive},
            {"idempotent", tool.idempotent},
            {"commits", tool.commits()},
        });
    }
    return tools;
}

// The lighter listing list_tools returns: name, description and schema only.
json toolSchemasOf(std::span<const ToolEntry> table, ToolCatalogue catalogue) {
    json tools = json::array();
    for (const ToolEntry& tool : table) {
        if (!tool.in(catalogue)) continue;
        tools.push_back(json{
            {"name", tool.name},
            {"description", tool.descriptionIn(catalogue)},
            {"input_schema", inputSchema(tool, catalogue)},
        });
    }
    return tools;
}

}  // namespace detail

}  // namespace orvelin
