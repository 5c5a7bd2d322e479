// Visibility: the refuted branches and the default read's counts, kept in step.
#include "orvelin/core/detail/visibility.hpp"

#include <algorithm>
#include <string>

namespace orvelin::detail {

namespace {

constexpr std::uint32_t kMain = 0;  // ground truth: never refuted

}  // namespace

bool Visibility::setRefuted(std::uint32_t branch, bool refuted, const RecordColumns& records) {
    if (branch == kMain && refuted) return false;
    if (this->refuted(branch) == refuted) return false;
    if (flags_.size() <= branch) flags_.resize(branch + 1, 0);
    if (refuted) {
        refuted_.insert(branch);
    } else {
        refuted_.erase(branch);
    }
    flags_[branch] = refuted ? 1 : 0;
    for (std::size_t p = 0; p < records.size(); ++p) {
        if (records.branch[p] != branch) continue;
        if (refuted) {
            --counts_[records.id[p]];
        } else {
            ++counts_[records.id[p]];
        }
    }
    return true;
}

bool Visibility::count(std::uint32_t id, std::uint32_t branch, std::uint32_t id_limit) {
    if (counts_.size() < id_limit) counts_.resize(id_limit, 0);
    if (refuted(branch)) return false;
    ++counts_[id];
    return true;
}

void Visibility::afterPrune(std::uint32_t pruned, const RecordColumns& records) {
    refuted_.erase(pruned);
    if (pruned < flags_.size()) flags_[pruned] = 0;
    std::fill(counts_.begin(), counts_.end(), 0);
    for (std::size_t p = 0; p < records.size(); ++p) {
        if (!refuted(records.branch[p])) ++counts_[records.id[p]];
    }
}

std::string Visibility::check(const RecordColumns& records, std::size_t id_count) const {
    for (std::uint32_t b = 0; b < flags_.size(); ++b) {
        if ((flags_[b] != 0) != refuted_.contains(b)) return "visibility: refuted flags out of step";
    }
    for (const std::uint32_t b : refuted_) {
        if (b >= flags_.size()) return "visibility: refuted flags out of step";
    }
    if (refuted(kMain)) return "visibility: main is refuted";
    std::vector<std::uint32_t> expected(id_count, 0);
    for (std::size_t p = 0; p < records.size(); ++p) {
        if (!refuted(records.branch[p])) ++expected[records.id[p]];
    }
    for (std::uint32_t id = 0; id < id_count; ++id) {
        const std::uint32_t kept = id < counts_.size() ? counts_[id] : 0;
        if (kept != expected[id]) return "visibility: visible version count wrong for id " + std::to_string(id);
    }
    return {};
}

}  // namespace orvelin::detail
