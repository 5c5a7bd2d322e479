// Python faces of the tool catalogues, of LLMToolAdapter, the dispatcher over JSON values, and
// of CancelToken, which stops a running tool call from another thread.
//
// A tool call holds the mutexes of the adapter's store and of its engine's store (one mutex
// when they are the same) and runs with the interpreter lock released; the envelope becomes
// a Python object after. Some tools change the store, so every tool call is JournalLocked.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvelin/tools/cancel_token.hpp"
#include "orvelin/tools/tool_catalogue.hpp"
#include "python/bindings.hpp"
#include "python/call_mode.hpp"
#include "python/guarded_objects.hpp"
#include "python/json_caster.hpp"
#include "python/utf8_text.hpp"

namespace py = pybind11;

namespace orvelin::python {

namespace {

using ToolName = Text<"tool_name">;

// The catalogue named `name`; any other name is a ValueError naming the two.
ToolCatalogue catalogueNamed(const std::string& name) {
    if (const auto catalogue = findToolCatalogue(name)) return *catalogue;
    throw py::value_error("catalogue must be 'specified' or 'extended', not " +
                          py::repr(py::str(name)).cast<std::string>());
}

std::unique_ptr<GuardedAdapter> makeAdapter(GuardedStore& core, GuardedEngine& engine, const std::string& catalogue) {
    return std::make_unique<GuardedAdapter>(core, engine, catalogueNamed(catalogue));
}

// Arguments too deep to convert are refused before the store is touched, naming the tool.
const nlohmann::json& readableArguments(const ToolName& tool_name, const ToolArguments& args) {
    if (args.too_deep) {
        throw py::value_error(tool_name.value + ": arguments nested deeper than " +
                              std::to_string(detail::max_json_depth) + " levels (at most " +
                              std::to_string(detail::max_json_depth) + " are accepted)");
    }
    return args.value;
}

nlohmann::json handleToolCall(GuardedAdapter& self, const ToolName& tool_name, const ToolArguments& arguments) {
    const nlohmann::json& args = readableArguments(tool_name, arguments);
    return lockedCall<JournalLocked<ReleasesGil>>(self.store, self.engine_store,
                                                  [&] { return self.adapter.handleToolCall(tool_name.value, args); });
}

std::string callToolText(GuardedAdapter& self, const ToolName& tool_name, const ToolArguments& arguments,
                         std::optional<std::int64_t> max_result_bytes, const CancelToken* cancel) {
    const nlohmann::json& args = readableArguments(tool_name, arguments);
    if (max_result_bytes && *max_result_bytes < 0) {
        throw py::value_error("call_tool_text: max_result_bytes must not be negative, not " +
                              std::to_string(*max_result_bytes));
    }
    ToolCallBounds bounds;
    if (max_result_bytes) bounds.max_result_bytes = static_cast<std::size_t>(*max_result_bytes);
    bounds.cancel = cancel;
    return lockedCall<JournalLocked<ReleasesGil>>(
        self.store, self.engine_store, [&] { return self.adapter.callToolText(tool_name.value, args, bounds); });
}

}  // namespace

void registerTools(py::module_& m) {
    py::class_<CancelToken>(m, "CancelToken", "Stops a running call_tool_text read from any thread.")
        .def(py::init<>(), "A token not cancelled yet.")
        .def("cancel", &CancelToken::cancel,
             "Ask every read watching this token to stop at its next item; safe from any thread.")
        .def_property_readonly("cancelled", &CancelToken::cancelled, "True once cancel() was called.");

    // A catalogue is a function of the tool table: it reads no store and takes no lock.
    m.def(
        "tool_catalogue", [](const std::string& catalogue) { return toolCatalogue(catalogueNamed(catalogue)); },
        py::arg("catalogue") = "specified",
        "Every tool of the catalogue ('specified' or 'extended') with name, title, description, input_schema, "
        "changes_store, destructive, idempotent and commits (a durable memory commits after the call).");

    // The adapter refers to both arguments without owning them.
    py::class_<GuardedAdapter>(m, "LLMToolAdapter",
                               "The store and its engine as the JSON tools of one catalogue, for a language model.")
        .def(py::init(&makeAdapter), py::arg("core"), py::arg("engine"), py::arg("catalogue") = "specified",
             py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
             "Tools of the catalogue ('specified' or 'extended') over a store and an engine; it keeps both alive.")
        .def_property_readonly(
            "catalogue",
            [](const GuardedAdapter& self) { return std::string(toolCatalogueName(self.adapter.catalogue())); },
            "The name of the catalogue the adapter publishes and runs.")
        .def(
            "get_tool_schemas", [](const GuardedAdapter& self) { return self.adapter.getToolSchemas(); },
            "The adapter's catalogue: name, description and JSON-Schema arguments of every tool.")
        .def("handle_tool_call", &handleToolCall, py::arg("tool_name"), py::arg("args"),
             "Run one tool call; a failure comes back as {'ok': False, 'error': message}, never raised.")
        .def("call_tool_text", &callToolText, py::arg("tool_name"), py::arg("args"),
             py::arg("max_result_bytes") = py::none(), py::arg("cancel") = py::none(),
             "Run one tool call like handle_tool_call and return the envelope as compact JSON text. A read "
             "whose result would exceed max_result_bytes is refused with its size; a read stops once `cancel` "
             "is cancelled. Calls that change the store ignore both.");
}

}  // namespace orvelin::python
