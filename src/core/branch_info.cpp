// The names of branch statuses, as the bindings and the tools show them.
#include "orvelin/core/branch_info.hpp"

namespace orvelin {

const char* branchStatusName(BranchStatus status) noexcept {
    switch (status) {
        case BranchStatus::Open: return "open";
        case BranchStatus::Promoted: return "promoted";
        case BranchStatus::Refuted: return "refuted";
    }
    return "open";
}

}  // namespace orvelin
