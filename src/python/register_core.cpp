// Python face of TemporalCore, the bitemporal event store.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "orvelin/core/temporal_core.hpp"
#include "python/bindings.hpp"
#include "python/fast_results.hpp"
#include "python/reprs.hpp"
#include "python/time_point_caster.hpp"
#include "python/utf8_text.hpp"

namespace py = pybind11;

namespace orvelin::python {
namespace {

using Id = Text<"id">;
using Branch = Text<"branch">;
using OptionalTime = std::optional<TimePoint>;
using OptionalBranch = std::optional<Branch>;

// A promotion records one new time for every copy; past the supported range the store could
// no longer be saved, so the promotion is refused before anything changes. Main and unknown
// names stay the silent no-ops they are.
void promoteBranch(TemporalCore& core, const Branch& branch) {
    if (branch.value != kMainBranch && core.lookupBranchId(branch.value)
        && core.previewPromoteTime() > kLatestSupportedTime) {
        throw py::value_error("promote_branch: the promotion time would fall outside the supported range "
                              + std::string(kSupportedTimeRangeText));
    }
    core.promoteBranch(branch.value);
}

// The four neighbourhood queries share one shape: an id, then the as-of time and branch.
template <auto Query>
auto neighbourhood() {
    return [](const TemporalCore& core, const Id& id, const OptionalTime& as_of, const OptionalBranch& branch) {
        return Query(core, id.value, as_of, optionalText(branch));
    };
}

}  // namespace

void registerCore(py::module_& m) {
    py::class_<TemporalCore>(m, "TemporalCore",
                             "The bitemporal event store: versions, branches, causes and interval relations.")
        .def(py::init<>(), "An empty store.")
        .def("add_event", &TemporalCore::addEvent, py::arg("event"),
             "Append a copy of the event as a new version on its own branch.")
        .def("add_projection", &TemporalCore::addProjection, py::arg("event"),
             "Append a copy of the event as a projection; an event on 'main' is ignored.")
        .def(
            "query_range",
            [](const TemporalCore& core, const TimeWindow& window, const OptionalTime& as_of,
               const OptionalBranch& branch) { return eventsInRange(core, window, as_of, optionalText(branch)); },
            py::arg("window"), py::arg("as_of") = py::none(), py::arg("branch") = py::none(),
            "Visible versions whose valid interval touches the window, earliest valid_from first.")
        .def(
            "get",
            [](const TemporalCore& core, const Id& id, const OptionalTime& as_of, const OptionalBranch& branch) {
                return core.get(id.value, as_of, optionalText(branch));
            },
            py::arg("id"), py::arg("as_of") = py::none(), py::arg("branch") = py::none(),
            "The latest visible version of an event, or None.")
        .def("build_causal_graph", &TemporalCore::buildCausalGraph,
             "Rebuild the causal indices now rather than at the next causal query.")
        .def("has_cycle", &TemporalCore::hasCycle, "True when the causal links form a cycle.")
        .def("get_ancestors", neighbourhood<&ancestorsOf>(), py::arg("id"),
             py::arg("as_of") = py::none(), py::arg("branch") = py::none(),
             "Ids of every transitive cause of an event, breadth first.")
        .def("get_descendants", neighbourhood<&descendantsOf>(), py::arg("id"),
             py::arg("as_of") = py::none(), py::arg("branch") = py::none(),
             "Ids of every transitive effect of an event, breadth first.")
        .def("get_causes", neighbourhood<&causesOf>(), py::arg("id"), py::arg("as_of") = py::none(),
             py::arg("branch") = py::none(), "Ids of the direct causes of an event.")
        .def("get_effects", neighbourhood<&effectsOf>(), py::arg("id"), py::arg("as_of") = py::none(),
             py::arg("branch") = py::none(), "Ids of the direct effects of an event.")
        .def("get_allen_relation", &TemporalCore::getAllenRelation, py::arg("a"), py::arg("b"),
             "Allen's relation between the valid intervals of a and b.")
        .def("holds", &TemporalCore::holds, py::arg("relation"), py::arg("a"), py::arg("b"),
             "True when the relation holds between the valid intervals of a and b.")
        .def(
            "find_related",
            [](const TemporalCore& core, const Id& id, AllenRelation relation, const OptionalTime& as_of,
               const OptionalBranch& branch) { return relatedTo(core, id.value, relation, as_of, optionalText(branch)); },
            py::arg("id"), py::arg("relation"), py::arg("as_of") = py::none(), py::arg("branch") = py::none(),
            "Ids of the events that the event stands in the relation to, one per matching version.")
        .def(
            "get_projections",
            [](const TemporalCore& core, const OptionalBranch& branch) {
                return core.getProjections(optionalText(branch));
            },
            py::arg("branch") = py::none(),
            "Projection versions in append order; refuted branches are skipped unless named.")
        .def("promote_branch", &promoteBranch, py::arg("branch"),
             "Copy a branch onto main as ground truth, recorded now; its originals stay for as-of reads.")
        .def(
            "refute_branch", [](TemporalCore& core, const Branch& branch) { core.refuteBranch(branch.value); },
            py::arg("branch"), "Mark a branch refuted: hidden from default reads, but kept.")
        .def(
            "prune_branch", [](TemporalCore& core, const Branch& branch) { core.pruneBranch(branch.value); },
            py::arg("branch"), "Destroy every version on a branch.")
        .def(
            "is_refuted", [](const TemporalCore& core, const Branch& branch) { return core.isRefuted(branch.value); },
            py::arg("branch"), "True when the branch is currently refuted.")
        .def("now", &TemporalCore::now, "The next reading of the store's transaction clock, strictly increasing.")
        .def("get_all_events", &TemporalCore::getAllEvents, "Every stored version on every branch, in append order.")
        .def("get_refuted_branches", &TemporalCore::getRefutedBranches, "Names of the branches currently refuted.")
        .def("clone", &TemporalCore::clone,
             "Deep-copy the core into an independent TemporalCore. Use for hypothetical reasoning: clone, "
             "mutate the copy, query, drop.")
        .def(
            "why_not", [](const TemporalCore& core, const Id& id) { return core.whyNot(id.value); }, py::arg("id"),
            "Counterfactual: return one CounterfactualExplanation per refuted projection branch that "
            "contained a prediction of `id`. Empty if the event actually happened on main.")
        .def("__len__", &versionCount, "The number of stored versions, on every branch.")
        .def("__repr__", &coreRepr, "The numbers of stored versions and of branches holding them.");
}

}  // namespace orvelin::python
