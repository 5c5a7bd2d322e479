// Python faces of the reasoning results and of TemporalEngine.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "orvelin/core/counterfactual_explanation.hpp"
#include "orvelin/engine/temporal_engine.hpp"
#include "python/bindings.hpp"
#include "python/time_point_caster.hpp"

namespace py = pybind11;

namespace orvelin::python {
namespace {

using Explanation = TemporalEngine::Explanation;

// A new list of views into `events`, each keeping `owner` (the result object) alive.
py::list eventViews(std::vector<TemporalEvent>& events, py::handle owner) {
    py::list views;
    for (auto& event : events) {
        views.append(py::cast(&event, py::return_value_policy::reference_internal, owner));
    }
    return views;
}

std::string counterfactualRepr(const CounterfactualExplanation& cf) {
    return "<CounterfactualExplanation branch='" + cf.branch + "' event='" + cf.hypothetical_event.id
           + "' causes=" + std::to_string(cf.would_have_been_causes.size()) + ">";
}

}  // namespace

void registerResults(py::module_& m) {
    py::class_<Explanation>(m, "Explanation")
        .def_property_readonly("causes",
                               [](py::handle self) { return eventViews(self.cast<Explanation&>().causes, self); })
        .def_readonly("completed_before_target", &Explanation::completed_before_target);

    py::class_<CounterfactualExplanation>(m, "CounterfactualExplanation")
        .def_readonly("branch", &CounterfactualExplanation::branch)
        .def_readonly("hypothetical_event", &CounterfactualExplanation::hypothetical_event)
        .def_property_readonly("would_have_been_causes",
                               [](py::handle self) {
                                   return eventViews(self.cast<CounterfactualExplanation&>().would_have_been_causes,
                                                     self);
                               })
        .def("__repr__", &counterfactualRepr);
}

void registerEngine(py::module_& m) {
    py::class_<TemporalEngine>(m, "TemporalEngine")
        .def(py::init<TemporalCore&>(), py::arg("core"), py::keep_alive<1, 2>())
        .def("explain", &TemporalEngine::explain, py::arg("id"), py::arg("as_of") = py::none(),
             py::arg("require_completed_before") = true, py::arg("branch") = py::none())
        .def("what_happened_during", &TemporalEngine::whatHappenedDuring, py::arg("window"),
             py::arg("as_of") = py::none(), py::arg("branch") = py::none())
        .def("explain_with", &TemporalEngine::explainWith, py::arg("target_id"), py::arg("mutation"),
             py::arg("as_of") = py::none(), py::arg("require_completed_before") = true,
             py::arg("branch") = py::none(),
             "Hypothetical explain: clone the core, apply the mutation, and run explain() on the target in "
             "the fork. Original core is untouched.");
}

}  // namespace orvelin::python
