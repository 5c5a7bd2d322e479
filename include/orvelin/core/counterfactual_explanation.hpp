// The answer to "why did this predicted event not happen?" for one refuted prediction.
#pragma once

#include <string>
#include <vector>

#include "orvelin/core/temporal_event.hpp"

namespace orvelin {

struct CounterfactualExplanation {
    std::string branch;                                 // the refuted branch that predicted it
    TemporalEvent hypothetical_event;                   // the predicting version as recorded
    std::vector<TemporalEvent> would_have_been_causes;  // transitive causes, breadth-first,
                                                        // each as its newest stored version
};

}  // namespace orvelin
