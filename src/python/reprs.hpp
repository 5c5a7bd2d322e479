// The texts that repr() shows for the module's classes.
//
// Ids, branches and types appear as they are, unescaped: they are the caller's own text.
#pragma once

#include <string>

#include "orvelin/core/counterfactual_explanation.hpp"
#include "orvelin/core/temporal_core.hpp"
#include "orvelin/core/temporal_event.hpp"
#include "orvelin/core/time_point.hpp"
#include "orvelin/engine/temporal_engine.hpp"

namespace orvelin::python {

// "<TemporalEvent id='e1' branch='main' type='action'>"
std::string eventRepr(const TemporalEvent& event);
// "<TimeWindow start=2025-03-14T08:30:00Z end=2025-03-14T09:00:00.5Z>"
std::string windowRepr(const TimeWindow& window);
// "<Explanation causes=2 completed_before_target=True>"
std::string explanationRepr(const TemporalEngine::Explanation& explanation);
// "<CounterfactualExplanation branch='plan-b' event='e7' causes=2>"
std::string counterfactualRepr(const CounterfactualExplanation& counterfactual);
// "<TemporalCore versions=5 branches=2>": stored versions, and the branches holding them.
std::string coreRepr(const TemporalCore& core);

// ISO 8601 text of an instant in UTC: the fraction only as long as it needs to be, any year.
std::string isoText(TimePoint time);

}  // namespace orvelin::python
