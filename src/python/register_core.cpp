// Python face of TemporalCore, the bitemporal event store.
//
// Every method holds the store's mutex and runs in one of the modes of python/call_mode.hpp:
// Quick ones keep the interpreter lock; those whose work grows with the store release it
// (ReleasesGil) while they work, so that other Python threads run meanwhile; those that
// change the store are JournalLocked.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvelin/core/temporal_core.hpp"
#include "python/bindings.hpp"
#include "python/call_mode.hpp"
#include "python/fast_results.hpp"
#include "python/guarded_store.hpp"
#include "python/html_views.hpp"
#include "python/reprs.hpp"
#include "python/time_point_caster.hpp"
#include "python/utf8_text.hpp"
#include "python/versions_argument.hpp"

namespace py = pybind11;

namespace orvelin::python {
namespace {

// The versions a notebook shows of a store: enough to see what it holds, small enough to scan.
constexpr std::size_t kHtmlLatestEvents = 10;

using Id = Text<"id">;
using Branch = Text<"branch">;
using OptionalTime = std::optional<TimePoint>;
using OptionalBranch = std::optional<Branch>;

// A promotion records one new time for every copy; past the supported range the store could
// no longer be saved, so the promotion is refused before anything changes. Main and unknown
// names stay the silent no-ops they are.
// An `at` earlier than the store's clock is refused by the store with std::invalid_argument,
// which reaches Python as ValueError.
void promoteBranch(GuardedStore& store, const Branch& branch, const OptionalTime& at) {
    // The refusal check and the promotion run in one locked call, so no other call on this store
    // can change it between them. The journaled change runs without the interpreter lock.
    lockedCall<JournalLocked<ReleasesGil>>(store, [&] {
        TemporalCore& core = store.core;
        // promotionRefusal returns a message only when the promotion must be refused.
        // core.promoteBranch has not run yet at that point, so the ValueError leaves the store as
        // it was.
        if (const auto refusal = core.promotionRefusal(branch.value, at)) {
            // The message is prefixed with the method's name so that the Python error says which
            // call refused. For example, a refusal "x" reads "promote_branch: x".
            throw py::value_error("promote_branch: " + *refusal);
        }
        // Reached only when no refusal was given. An absent `at` means the promotion is recorded
        // at the store's current time.
        core.promoteBranch(branch.value, at);
    });
}

// The four neighbourhood queries share one shape: an id, then the as-of time and branch.
template <typename Mode, auto Query>
auto neighbourhood() {
    // The lambda unwraps the checked Id and optional Branch, then calls Query with a default-made
    // Mode tag first. For example, get_ancestors becomes ancestorsOf(ReleasesGil{}, store, id,
    // as_of, branch).
    return [](GuardedStore& store, const Id& id, const OptionalTime& as_of, const OptionalBranch& branch) {
        // optionalText turns the optional Branch wrapper into the optional text the query takes.
        // An absent branch stays absent.
        return Query(Mode{}, store, id.value, as_of, optionalText(branch));
    };
}

// work(store.core) under the store's mutex, run as Mode.
template <typename Mode, typename Work>
decltype(auto) onCore(GuardedStore& store, Work&& work) {
    // decltype(auto) on both the helper and the inner lambda keeps work's exact return type,
    // references included. Capturing by reference is sound because lockedCall runs the lambda
    // before it returns.
    return lockedCall<Mode>(store, [&]() -> decltype(auto) { return std::forward<Work>(work)(store.core); });
}

// An absent time becomes None; a present one goes through the TimePoint caster.
py::object optionalTime(const std::optional<TimePoint>& time) { return time ? py::cast(*time) : py::none(); }

// {"versions", "ids", "valid_from", "valid_to", "branches": [{"name", "versions", "refuted"}]}
py::dict summaryDict(const StoreSummary& summary) {
    // Each branch becomes its own dict, appended in the order summary.branches holds them. This
    // helper is called on the result after the locked call has returned.
    py::list branches;
    for (const BranchSummary& branch : summary.branches) {
        py::dict entry;
        entry["name"] = py::str(branch.name);
        entry["versions"] = branch.versions;
        entry["refuted"] = branch.refuted;
        branches.append(std::move(entry));
    }
    py::dict result;
    result["versions"] = summary.versions;
    result["ids"] = summary.ids;
    // valid_from and valid_to are None whenever the summary holds no time for them.
    result["valid_from"] = optionalTime(summary.valid_from);
    result["valid_to"] = optionalTime(summary.valid_to);
    result["branches"] = std::move(branches);
    return result;
}

// One entry of branches(): {"name", "status", "opened_at", "promoted_at", "refuted_at", "versions"}.
py::dict branchDict(const BranchInfo& branch) {
    py::dict entry;
    entry["name"] = py::str(branch.name);
    // branchStatusName gives the status as text, so Python sees a plain str rather than an enum
    // object.
    entry["status"] = py::str(branchStatusName(branch.status));
    entry["opened_at"] = optionalTime(branch.opened_at);
    entry["promoted_at"] = optionalTime(branch.promoted_at);
    entry["refuted_at"] = optionalTime(branch.refuted_at);
    entry["versions"] = branch.versions;
    return entry;
}

}  // namespace

// The Python class wraps GuardedStore, not TemporalCore, so each Python store carries its own
// mutex alongside the core.
void registerCore(py::module_& m) {
    py::class_<GuardedStore>(m, "TemporalCore",
                             "The bitemporal event store: versions, branches, causes and interval relations.")
        .def(py::init<>(), "An empty store.")
        .def(
            "add_event",
            [](GuardedStore& store, TemporalEvent event) {
                // The event is taken by value, so pybind11 hands over a copy of the Python
                // object's event. That copy is moved into the store; later changes to the Python
                // event never reach the stored version. The append is journaled but keeps the
                // interpreter lock.
                onCore<JournalLocked<Quick>>(store, [&](TemporalCore& core) { core.addEvent(std::move(event)); });
            },
            py::arg("event"), "Append a copy of the event as a new version on its own branch.")
        .def(
            "add_projection",
            [](GuardedStore& store, TemporalEvent event) {
                // As add_event, but the copy goes in as a projection on its own branch.
                onCore<JournalLocked<Quick>>(store, [&](TemporalCore& core) { core.addProjection(std::move(event)); });
            },
            py::arg("event"), "Append a copy of the event as a projection; an event on 'main' is ignored.")
        .def(
            "query_range",
            [](GuardedStore& store, TimeWindow window, const OptionalTime& as_of, const OptionalBranch& branch,
               const VersionsText& versions) {
                // The versions text is parsed into a Versions value before the query helper is
                // called. A bad value is refused before the range query runs.
                const Versions which = versionsArgument(versions);
                // eventsInRange runs the range scan with the interpreter lock released, as the
                // ReleasesGil tag selects.
                return eventsInRange(ReleasesGil{}, store, window, as_of, optionalText(branch), which);
            },
            py::arg("window"), py::arg("as_of") = py::none(), py::arg("branch") = py::none(),
            py::arg("versions") = "all",
            "Visible versions whose valid interval touches the window, earliest valid_from first; "
            "versions='current' keeps only the version get() returns of each event.")
        .def(
            "get",
            [](GuardedStore& store, const Id& id, const OptionalTime& as_of, const OptionalBranch& branch) {
                // A single lookup keeps the interpreter lock. Its optional result becomes None
                // when no version is visible.
                return onCore<Quick>(
                    store, [&](const TemporalCore& core) { return core.get(id.value, as_of, optionalText(branch)); });
            },
            py::arg("id"), py::arg("as_of") = py::none(), py::arg("branch") = py::none(),
            "The latest visible version of an event, or None.")
        .def(
            "build_causal_graph",
            [](GuardedStore& store) {
                // The rebuild's cost grows with the store, so it runs without the interpreter
                // lock.
                onCore<ReleasesGil>(store, [](TemporalCore& core) { core.buildCausalGraph(); });
            },
            "Rebuild the causal indices now rather than at the next causal query.")
        .def(
            "has_cycle",
            [](GuardedStore& store) {
                // The cycle check walks the causal links, so it also runs with the interpreter
                // lock released.
                return onCore<ReleasesGil>(store, [](TemporalCore& core) { return core.hasCycle(); });
            },
            "True when the causal links form a cycle.")
        .def("get_ancestors", neighbourhood<ReleasesGil, &ancestorsOf>(), py::arg("id"), py::arg("as_of") = py::none(),
             py::arg("branch") = py::none(), "Ids of every transitive cause of an event, breadth first.")
        .def("get_descendants", neighbourhood<ReleasesGil, &descendantsOf>(), py::arg("id"),
             py::arg("as_of") = py::none(), py::arg("branch") = py::none(),
             "Ids of every transitive effect of an event, breadth first.")
        .def("get_causes", neighbourhood<ReleasesGil, &causesOf>(), py::arg("id"), py::arg("as_of") = py::none(),
             py::arg("branch") = py::none(), "Ids of the direct causes of an event.")
        .def("get_effects", neighbourhood<ReleasesGil, &effectsOf>(), py::arg("id"), py::arg("as_of") = py::none(),
             py::arg("branch") = py::none(), "Ids of the direct effects of an event.")
        // These two read only their arguments, never the store: they take no lock.
        .def(
            "get_allen_relation",
            [](const GuardedStore& store, const TemporalEvent& a, const TemporalEvent& b) {
                // Only a and b are read here, so no lock is taken and the store's mutex is never
                // touched.
                return store.core.getAllenRelation(a, b);
            },
            py::arg("a"), py::arg("b"), "Allen's relation between the valid intervals of a and b.")
        .def(
            "holds",
            [](const GuardedStore& store, AllenRelation relation, const TemporalEvent& a, const TemporalEvent& b) {
                // Same as get_allen_relation: the relation is tested on the two events alone.
                return store.core.holds(relation, a, b);
            },
            py::arg("relation"), py::arg("a"), py::arg("b"),
            "True when the relation holds between the valid intervals of a and b.")
        .def(
            "find_related",
            [](GuardedStore& store, const Id& id, AllenRelation relation, const OptionalTime& as_of,
               const OptionalBranch& branch, const VersionsText& versions) {
                // Parsed before the query runs, as in query_range, so a bad versions text never
                // reaches the store.
                const Versions which = versionsArgument(versions);
                // relatedTo returns one id per matching version. An event with two matching
                // versions is therefore listed twice unless versions='current'.
                return relatedTo(ReleasesGil{}, store, id.value, relation, as_of, optionalText(branch), which);
            },
            py::arg("id"), py::arg("relation"), py::arg("as_of") = py::none(), py::arg("branch") = py::none(),
            py::arg("versions") = "all",
            "Ids of the events that the event stands in the relation to, one per matching version; "
            "versions='current' matches only the version get() returns of each event.")
        .def(
            "get_projections",
            [](GuardedStore& store, const OptionalBranch& branch) {
                // An absent branch means every projection branch except the refuted and promoted
                // ones.
                return projections(ReleasesGil{}, store, optionalText(branch));
            },
            py::arg("branch") = py::none(),
            "Projection versions in append order; refuted and promoted branches are skipped unless named.")
        .def("promote_branch", &promoteBranch, py::arg("branch"), py::kw_only(), py::arg("at") = py::none(),
             "Copy a branch onto main as ground truth, recorded now (or at `at`); its originals stay for as-of "
             "reads, and the branch leaves default reads from then on. An `at` earlier than the store's clock "
             "raises ValueError and changes nothing.")
        .def(
            "refute_branch",
            [](GuardedStore& store, const Branch& branch, const OptionalTime& at) {
                // The check for an `at` earlier than the store's clock is left to the store. It
                // raises before changing anything, which reaches Python as ValueError.
                onCore<JournalLocked<ReleasesGil>>(store,
                                                   [&](TemporalCore& core) { core.refuteBranch(branch.value, at); });
            },
            py::arg("branch"), py::kw_only(), py::arg("at") = py::none(),
            "Mark a branch refuted from now (or from `at`) on: hidden from default reads, but kept. Refuting it "
            "again changes nothing. An `at` earlier than the store's clock raises ValueError and changes nothing.")
        .def(
            "prune_branch",
            [](GuardedStore& store, const Branch& branch) {
                // The deletion is journaled like every other change, and runs without the
                // interpreter lock.
                onCore<JournalLocked<ReleasesGil>>(store, [&](TemporalCore& core) { core.pruneBranch(branch.value); });
            },
            py::arg("branch"), "Destroy every version on a branch.")
        .def(
            "is_refuted",
            [](GuardedStore& store, const Branch& branch) {
                // Reads only the branch's current state, so it keeps the interpreter lock.
                return onCore<Quick>(store, [&](const TemporalCore& core) { return core.isRefuted(branch.value); });
            },
            py::arg("branch"), "True when the branch is currently refuted.")
        .def(
            "now",
            [](GuardedStore& store) {
                // Each call returns the next reading of the store's clock, so two calls never
                // return the same time.
                return onCore<Quick>(store, [](const TemporalCore& core) { return core.now(); });
            },
            "The next reading of the store's transaction clock, strictly increasing.")
        .def(
            "get_all_events", [](GuardedStore& store) { return allEvents(ReleasesGil{}, store); },
            "Every stored version on every branch, in append order.")
        .def(
            "get_refuted_branches",
            [](GuardedStore& store) {
                // The list of names is converted to Python after the locked call has returned.
                return onCore<Quick>(store, [](const TemporalCore& core) { return core.getRefutedBranches(); });
            },
            "Names of the branches currently refuted, sorted by name.")
        .def(
            "branches",
            [](GuardedStore& store) {
                // The core builds its branch list with the interpreter lock released. The Python
                // dicts below are made only after onCore returns, because creating Python objects
                // needs that lock.
                const auto listed =
                    onCore<ReleasesGil>(store, [](const TemporalCore& core) { return core.branches(); });
                py::list result;
                for (const BranchInfo& branch : listed) result.append(branchDict(branch));
                return result;
            },
            "Every projection branch with a version or a lifecycle change, sorted by name (main is not listed): "
            "{'name', 'status' ('open', 'promoted' or 'refuted'), 'opened_at', 'promoted_at', 'refuted_at', "
            "'versions'}; a time is None when it never happened or is not known.")
        .def(
            "clone",
            [](GuardedStore& store) {
                // The copy is made while the source's mutex is held, so it sees no half-applied
                // change. pybind11 takes ownership of the new GuardedStore, which becomes a
                // separate Python TemporalCore with a mutex of its own.
                return onCore<ReleasesGil>(
                    store, [](const TemporalCore& core) { return std::make_unique<GuardedStore>(core.clone()); });
            },
            "Deep-copy the core into an independent TemporalCore. Use for hypothetical reasoning: clone, "
            "mutate the copy, query, drop.")
        .def(
            "why_not",
            [](GuardedStore& store, const Id& id) {
                // The explanations are collected without the interpreter lock and converted to
                // Python objects afterwards.
                return onCore<ReleasesGil>(store, [&](const TemporalCore& core) { return core.whyNot(id.value); });
            },
            py::arg("id"),
            "Counterfactual: return one CounterfactualExplanation per refuted projection branch that "
            "contained a prediction of `id`. Empty if the event actually happened on main.")
        .def(
            "summary",
            [](GuardedStore& store) {
                // The summary does not read the events, so the call keeps the interpreter lock.
                // summaryDict turns the returned value into Python objects after the locked call.
                return summaryDict(onCore<Quick>(store, [](const TemporalCore& core) { return core.summary(); }));
            },
            "What the store holds, without reading its events: {'versions', 'ids', 'valid_from', 'valid_to', "
            "'branches': [{'name', 'versions', 'refuted'}]}, main first, then by name.")
        .def(
            "__len__",
            [](GuardedStore& store) {
                // Counts versions, not ids. For example, two versions of one event plus one
                // projection give a length of 3.
                return onCore<Quick>(store, [](const TemporalCore& core) { return core.eventCount(); });
            },
            "The number of stored versions, on every branch.")
        .def(
            "__repr__",
            [](GuardedStore& store) {
                // Only counts are formatted, so the call keeps the interpreter lock.
                return onCore<Quick>(store, [](const TemporalCore& core) { return coreRepr(core); });
            },
            "The numbers of stored versions and of branches holding them.")
        .def(
            "_repr_html_",
            [](GuardedStore& store) {
                // The HTML is built with the interpreter lock released, since coreHtml returns a
                // std::string. It shows the newest kHtmlLatestEvents (10) versions and is turned
                // into a Python str after the call.
                return onCore<ReleasesGil>(store,
                                           [](const TemporalCore& core) { return coreHtml(core, kHtmlLatestEvents); });
            },
            "The summary and the latest versions added, as HTML for notebooks; every text escaped.");
}

}  // namespace orvelin::python
