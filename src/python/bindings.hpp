// The registration steps of the orvelin module, called by the module body in this order.
#pragma once

#include <pybind11/pybind11.h>

namespace orvelin::python {

// AllenRelation, TemporalEvent, TimeWindow.
void registerEvents(pybind11::module_& m);
// Explanation, CounterfactualExplanation: the result types that TemporalCore and
// TemporalEngine hand out, registered before either.
void registerResults(pybind11::module_& m);
// TemporalCore.
void registerCore(pybind11::module_& m);
// TemporalCore's change journal and swap.
void registerJournal(pybind11::module_& m);
// TemporalCore's erasure.
void registerErasure(pybind11::module_& m);
// TemporalCore.search, SearchPage, SearchHit, OPEN_END.
void registerSearch(pybind11::module_& m);
// TemporalEngine.
void registerEngine(pybind11::module_& m);
// CancelToken, LLMToolAdapter.
void registerTools(pybind11::module_& m);
// TemporalPersistence, SnapshotCorrupt, SnapshotVersionError.
void registerPersistence(pybind11::module_& m);
// EventsTable and TemporalCore.events_table.
void registerEventTable(pybind11::module_& m);

}  // namespace orvelin::python
