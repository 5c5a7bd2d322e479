// Python face of TemporalCore, the bitemporal event store.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "orvelin/core/temporal_core.hpp"
#include "python/bindings.hpp"
#include "python/fast_results.hpp"
#include "python/time_point_caster.hpp"

namespace py = pybind11;

namespace orvelin::python {

void registerCore(py::module_& m) {
    py::class_<TemporalCore>(m, "TemporalCore")
        .def(py::init<>())
        .def("add_event", &TemporalCore::addEvent, py::arg("event"))
        .def("add_projection", &TemporalCore::addProjection, py::arg("event"))
        .def("query_range", &eventsInRange, py::arg("window"), py::arg("as_of") = py::none(),
             py::arg("branch") = py::none())
        .def("get", &TemporalCore::get, py::arg("id"), py::arg("as_of") = py::none(), py::arg("branch") = py::none())
        .def("build_causal_graph", &TemporalCore::buildCausalGraph)
        .def("has_cycle", &TemporalCore::hasCycle)
        .def("get_ancestors", &ancestorsOf, py::arg("id"), py::arg("as_of") = py::none(),
             py::arg("branch") = py::none())
        .def("get_descendants", &descendantsOf, py::arg("id"), py::arg("as_of") = py::none(),
             py::arg("branch") = py::none())
        .def("get_causes", &causesOf, py::arg("id"), py::arg("as_of") = py::none(),
             py::arg("branch") = py::none())
        .def("get_effects", &effectsOf, py::arg("id"), py::arg("as_of") = py::none(),
             py::arg("branch") = py::none())
        .def("get_allen_relation", &TemporalCore::getAllenRelation, py::arg("a"), py::arg("b"))
        .def("holds", &TemporalCore::holds, py::arg("relation"), py::arg("a"), py::arg("b"))
        .def("find_related", &relatedTo, py::arg("id"), py::arg("relation"),
             py::arg("as_of") = py::none(), py::arg("branch") = py::none())
        .def("get_projections", &TemporalCore::getProjections, py::arg("branch") = py::none())
        .def("promote_branch", &TemporalCore::promoteBranch, py::arg("branch"))
        .def("refute_branch", &TemporalCore::refuteBranch, py::arg("branch"))
        .def("prune_branch", &TemporalCore::pruneBranch, py::arg("branch"))
        .def("is_refuted", &TemporalCore::isRefuted, py::arg("branch"))
        .def("now", &TemporalCore::now)
        .def("get_all_events", &TemporalCore::getAllEvents)
        .def("get_refuted_branches", &TemporalCore::getRefutedBranches)
        .def("clone", &TemporalCore::clone,
             "Deep-copy the core into an independent TemporalCore. Use for hypothetical reasoning: clone, "
             "mutate the copy, query, drop.")
        .def("why_not", &TemporalCore::whyNot, py::arg("id"),
             "Counterfactual: return one CounterfactualExplanation per refuted projection branch that "
             "contained a prediction of `id`. Empty if the event actually happened on main.");
}

}  // namespace orvelin::python
