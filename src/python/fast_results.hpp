// Result lists built straight from the store's visiting reads: ids as the shared strs of
// the name cache, events created one by one into the list, with no intermediate vectors of
// strings or events. The same answers, in the same order, as the store's list members.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <optional>
#include <string>

#include "orvelin/core/temporal_core.hpp"

namespace orvelin::python {

using IdList = pybind11::typing::List<pybind11::str>;
using EventList = pybind11::typing::List<TemporalEvent>;

IdList causesOf(const TemporalCore& core, const std::string& id, const std::optional<TimePoint>& as_of,
                const std::optional<std::string>& branch);
IdList effectsOf(const TemporalCore& core, const std::string& id, const std::optional<TimePoint>& as_of,
                 const std::optional<std::string>& branch);
IdList ancestorsOf(const TemporalCore& core, const std::string& id, const std::optional<TimePoint>& as_of,
                   const std::optional<std::string>& branch);
IdList descendantsOf(const TemporalCore& core, const std::string& id, const std::optional<TimePoint>& as_of,
                     const std::optional<std::string>& branch);
IdList relatedTo(const TemporalCore& core, const std::string& id, AllenRelation relation,
                 const std::optional<TimePoint>& as_of, const std::optional<std::string>& branch);
EventList eventsInRange(const TemporalCore& core, TimeWindow window, const std::optional<TimePoint>& as_of,
                        const std::optional<std::string>& branch);

}  // namespace orvelin::python
