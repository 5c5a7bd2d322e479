// Python face of LLMToolAdapter: the tool catalogue and dispatcher over JSON values.
#include <pybind11/pybind11.h>

#include "python/bindings.hpp"
#include "python/json_caster.hpp"
#include "orvelin/tools/llm_tool_adapter.hpp"

namespace py = pybind11;

namespace orvelin::python {

void registerTools(py::module_& m) {
    // The adapter refers to both arguments without owning them.
    py::class_<LLMToolAdapter>(m, "LLMToolAdapter")
        .def(py::init<TemporalCore&, TemporalEngine&>(), py::arg("core"), py::arg("engine"), py::keep_alive<1, 2>(),
             py::keep_alive<1, 3>())
        .def("get_tool_schemas", &LLMToolAdapter::getToolSchemas)
        .def("handle_tool_call", &LLMToolAdapter::handleToolCall, py::arg("tool_name"), py::arg("args"));
}

}  // namespace orvelin::python
