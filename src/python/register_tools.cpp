// Python face of LLMToolAdapter: the tool catalogue and dispatcher over JSON values.
#include <pybind11/pybind11.h>

#include "orvelin/tools/llm_tool_adapter.hpp"
#include "python/bindings.hpp"
#include "python/json_caster.hpp"
#include "python/utf8_text.hpp"

namespace py = pybind11;

namespace orvelin::python {

void registerTools(py::module_& m) {
    // The adapter refers to both arguments without owning them.
    py::class_<LLMToolAdapter>(m, "LLMToolAdapter", "The store and its engine as 22 JSON tools for a language model.")
        .def(py::init<TemporalCore&, TemporalEngine&>(), py::arg("core"), py::arg("engine"), py::keep_alive<1, 2>(),
             py::keep_alive<1, 3>(), "Tools over a store and an engine; it keeps both alive.")
        .def("get_tool_schemas", &LLMToolAdapter::getToolSchemas,
             "The catalogue: name, description and JSON-Schema arguments of every tool.")
        .def(
            "handle_tool_call",
            [](LLMToolAdapter& adapter, const Text<"tool_name">& tool_name, const nlohmann::json& args) {
                return adapter.handleToolCall(tool_name.value, args);
            },
            py::arg("tool_name"), py::arg("args"),
            "Run one tool call; a failure comes back as {'ok': False, 'error': message}, never raised.");
}

}  // namespace orvelin::python
