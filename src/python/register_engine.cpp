// Python faces of the reasoning results and of TemporalEngine.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvelin/core/counterfactual_explanation.hpp"
#include "orvelin/engine/temporal_engine.hpp"
#include "python/bindings.hpp"
#include "python/call_mode.hpp"
#include "python/fast_results.hpp"
#include "python/guarded_objects.hpp"
#include "python/html_views.hpp"
#include "python/reprs.hpp"
#include "python/time_point_caster.hpp"
#include "python/utf8_text.hpp"
#include "python/versions_argument.hpp"

namespace py = pybind11;

namespace orvelin::python {
namespace {

using Explanation = TemporalEngine::Explanation;
using OptionalTime = std::optional<TimePoint>;
using OptionalBranch = std::optional<Text<"branch">>;
// One hypothetical event, or several in the order they are added.
using Mutations = std::variant<TemporalEvent, std::vector<TemporalEvent>>;

// The events of explain_with's mutation, copied, in order; an empty list is refused.
std::vector<TemporalEvent> mutationList(Mutations mutation) {
    // A single event is moved out of the variant into a one-element vector; it needs no emptiness
    // check, since exactly one event is present.
    if (auto* one = std::get_if<TemporalEvent>(&mutation)) return {std::move(*one)};
    // The variant has only these two alternatives, so reaching this line means it holds the list.
    // Moving it out avoids copying each event a second time.
    auto several = std::get<std::vector<TemporalEvent>>(std::move(mutation));
    // The check runs before any lock is taken, so an empty list raises ValueError while the store
    // is still untouched. explainWith is never asked to add and take back nothing.
    if (several.empty()) throw py::value_error("mutation must be a TemporalEvent or a non-empty list of them");
    return several;
}

// A new list of views into `events`, each keeping `owner` (the result object) alive.
py::list eventViews(std::vector<TemporalEvent>& events, py::handle owner) {
    // The list is new at every call, so a caller who appends to or reorders it does not change the
    // result's own vector.
    py::list views;
    for (auto& event : events) {
        // Each element is cast by address with reference_internal against owner. The Python view
        // shares the C++ event rather than copying it, and it keeps the owning result object alive
        // for as long as the view lives.
        views.append(py::cast(&event, py::return_value_policy::reference_internal, owner));
    }
    return views;
}

}  // namespace

// The causes properties take the Python handle instead of a C++ reference. That lets eventViews
// tie every view to the very Python object that holds the vector.
void registerResults(py::module_& m) {
    py::class_<Explanation>(m, "Explanation", "Why an event happened: its causes, earliest valid_from first.")
        .def_property_readonly(
            "causes", [](py::handle self) { return eventViews(self.cast<Explanation&>().causes, self); },
            "The causes as views into this explanation; a new list at every read.")
        .def_readonly("completed_before_target", &Explanation::completed_before_target,
                      "True when causes still going on as the event began were left out.")
        .def("__repr__", &explanationRepr, "The number of causes and the completion filter.")
        .def("_repr_html_", &explanationHtml, "The causes as an HTML table, for notebooks; every text escaped.");

    // def_readonly returns class-typed members with pybind11's reference_internal policy, which is
    // why hypothetical_event comes back as a view into this entry. would_have_been_causes goes
    // through the same eventViews path as Explanation.causes.
    py::class_<CounterfactualExplanation>(
        m, "CounterfactualExplanation",
        "Why a predicted event did not happen: the refuted prediction and what would have caused it.")
        .def_readonly("branch", &CounterfactualExplanation::branch, "The refuted branch that predicted the event.")
        .def_readonly("hypothetical_event", &CounterfactualExplanation::hypothetical_event,
                      "The predicting version as recorded, as a view into this entry.")
        .def_property_readonly(
            "would_have_been_causes",
            [](py::handle self) {
                // The cast cannot fail, because pybind11 only calls this getter on instances of
                // the class it is bound to.
                return eventViews(self.cast<CounterfactualExplanation&>().would_have_been_causes, self);
            },
            "Its transitive causes, breadth first, as views into this entry; a new list at every read.")
        .def("__repr__", &counterfactualRepr, "The branch, the event and the number of causes.");
}

// keep_alive<1, 2> makes the engine hold a reference to the store passed as core. Each method then
// locks self.store for its work.
void registerEngine(py::module_& m) {
    // Explanations are built under the store's mutex with the interpreter lock released, and
    // become Python objects after; the mutation is copied before, since the caller's object
    // could change meanwhile.
    py::class_<GuardedEngine>(
        m, "TemporalEngine",
        "Explanations over a store: why an event happened, what happened during a window, what if.")
        .def(py::init<GuardedStore&>(), py::arg("core"), py::keep_alive<1, 2>(),
             "An engine over the store; it keeps the store alive.")
        .def(
            "explain",
            [](GuardedEngine& self, const Text<"id">& id, const OptionalTime& as_of, bool require_completed_before,
               const OptionalBranch& branch) {
                // id, as_of and branch are already C++ values at this point. The lambda therefore
                // reads no Python object while the interpreter lock is released.
                return lockedCall<ReleasesGil>(self.store, [&] {
                    return self.engine.explain(id.value, as_of, require_completed_before, optionalText(branch));
                });
            },
            py::arg("id"), py::arg("as_of") = py::none(), py::arg("require_completed_before") = true,
            py::arg("branch") = py::none(), "Why an event happened: its visible causal ancestry in temporal order.")
        .def(
            "what_happened_during",
            [](GuardedEngine& self, TimeWindow window, const OptionalTime& as_of, const OptionalBranch& branch,
               const VersionsText& versions) {
                // The versions text becomes a Versions value here, while the interpreter lock is
                // still held, before eventsInRange touches the store.
                const Versions which = versionsArgument(versions);
                // Unlike explain and explain_with, this method leaves the locking to
                // eventsInRange. It passes the store itself and a ReleasesGil tag object instead
                // of running under lockedCall here.
                return eventsInRange(ReleasesGil{}, self.store, window, as_of, optionalText(branch), which);
            },
            py::arg("window"), py::arg("as_of") = py::none(), py::arg("branch") = py::none(),
            py::arg("versions") = "all",
            "Every visible version whose valid interval touches the window; versions='current' keeps only the "
            "version get() returns of each event.")
        .def(
            "explain_with",
            [](GuardedEngine& self, const Text<"target_id">& target_id, Mutations mutation, const OptionalTime& as_of,
               bool require_completed_before, const OptionalBranch& branch) {
                // An empty list raises here, before the store's mutex is taken, so a refused call
                // changes nothing.
                const std::vector<TemporalEvent> mutations = mutationList(std::move(mutation));
                // Adding the hypothetical versions, explaining the target and taking the versions
                // back all happen inside this one explainWith call. A single hold of the store's
                // mutex covers the whole round trip, so other calls that take the same mutex never
                // see the store with the mutation in it.
                return lockedCall<ReleasesGil>(self.store, [&] {
                    return self.engine.explainWith(target_id.value, mutations, as_of, require_completed_before,
                                                   optionalText(branch));
                });
            },
            py::arg("target_id"), py::arg("mutation"), py::arg("as_of") = py::none(),
            py::arg("require_completed_before") = true, py::arg("branch") = py::none(),
            "Hypothetical explain: add the mutation as a hypothetical version, run explain() on the target, "
            "and take the version back. The store is unchanged afterwards. A list of mutations is added in order "
            "(a later one may name an earlier one in causal_links) and taken back in reverse; an empty list raises "
            "ValueError.");
}

}  // namespace orvelin::python
