// Result lists of the reads that can grow with the store. The store is read under its mutex
// with the interpreter lock released (the ReleasesGil argument says so where a call is bound);
// the list is then built with the interpreter lock held: ids as the shared strs of the store's
// name cache, events as new TemporalEvents. The same answers, in the same order, as the
// store's list members.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <optional>
#include <string>

#include "orvelin/core/temporal_core.hpp"
#include "python/call_mode.hpp"
#include "python/guarded_store.hpp"

namespace orvelin::python {

using IdList = pybind11::typing::List<pybind11::str>;
using EventList = pybind11::typing::List<TemporalEvent>;

IdList causesOf(ReleasesGil, GuardedStore& store, const std::string& id, const std::optional<TimePoint>& as_of,
                const std::optional<std::string>& branch);
IdList effectsOf(ReleasesGil, GuardedStore& store, const std::string& id, const std::optional<TimePoint>& as_of,
                 const std::optional<std::string>& branch);
IdList ancestorsOf(ReleasesGil, GuardedStore& store, const std::string& id, const std::optional<TimePoint>& as_of,
                   const std::optional<std::string>& branch);
IdList descendantsOf(ReleasesGil, GuardedStore& store, const std::string& id, const std::optional<TimePoint>& as_of,
                     const std::optional<std::string>& branch);
IdList relatedTo(ReleasesGil, GuardedStore& store, const std::string& id, AllenRelation relation,
                 const std::optional<TimePoint>& as_of, const std::optional<std::string>& branch, Versions which);
EventList eventsInRange(ReleasesGil, GuardedStore& store, TimeWindow window, const std::optional<TimePoint>& as_of,
                        const std::optional<std::string>& branch, Versions which);
EventList allEvents(ReleasesGil, GuardedStore& store);
EventList projections(ReleasesGil, GuardedStore& store, const std::optional<std::string>& branch);

}  // namespace orvelin::python
