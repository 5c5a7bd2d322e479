// Reads one encoded event record (snapshot or journal: the same fields in the same order)
// as borrowed EventFields, without building a TemporalEvent. The record's strings are views
// into the bytes being read; metadata is put in ascending key order, a repeated key keeping
// its first value, as inserting into a std::map would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelin/core/event_view.hpp"
#include "persistence/snapshot_io.hpp"

namespace orvelin::detail {

class RecordReader {
public:
    // How times are encoded: snapshots hold nanoseconds, journals microseconds.
    enum class TimeUnit { Nanoseconds, Microseconds };

    explicit RecordReader(TimeUnit unit) : unit_(unit) {}

    // The next record; valid until the next read or until the bytes go.
    const EventFields& read(SnapshotReader& in) {
        data_.clear();
        links_.clear();
        fields_.id = in.takeStringView();
        fields_.valid_from = takeTime(in);
        fields_.valid_to = takeTime(in);
        fields_.recorded_at = takeTime(in);
        fields_.type = in.takeStringView();
        const std::uint32_t entries = in.takeU32();
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::string_view key = in.takeStringView();
            data_.emplace_back(key, in.takeStringView());
        }
        const std::uint32_t links = in.takeU32();
        for (std::uint32_t i = 0; i < links; ++i) links_.push_back(in.takeStringView());
        fields_.branch_id = in.takeStringView();
        fields_.confidence = in.takeF64();
        normaliseData();
        fields_.data = data_;
        fields_.causal_links = links_;
        return fields_;
    }

    // Steps over the next record, checking it, keeping nothing.
    static void skip(SnapshotReader& in) {
        in.takeStringView();
        in.takeBytes(3 * sizeof(std::int64_t));
        in.takeStringView();
        for (std::uint32_t entries = in.takeU32(); entries > 0; --entries) {
            in.takeStringView();
            in.takeStringView();
        }
        for (std::uint32_t links = in.takeU32(); links > 0; --links) in.takeStringView();
        in.takeStringView();
        in.takeBytes(sizeof(double));
    }

private:
    TimePoint takeTime(SnapshotReader& in) const {
        const std::int64_t count = in.takeI64();
        return timePointFromMicros(unit_ == TimeUnit::Nanoseconds ? count / 1000 : count);
    }

    void normaliseData() {
        const auto ascending = [](const auto& a, const auto& b) { return a.first < b.first; };
        if (std::adjacent_find(data_.begin(), data_.end(),
                               [](const auto& a, const auto& b) { return !(a.first < b.first); }) == data_.end()) {
            return;  // strictly ascending already: what every writer produces
        }
        std::stable_sort(data_.begin(), data_.end(), ascending);
        data_.erase(
            std::unique(data_.begin(), data_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            data_.end());
    }

    TimeUnit unit_;
    EventFields fields_;
    std::vector<std::pair<std::string_view, std::string_view>> data_;
    std::vector<std::string_view> links_;
};

}  // namespace orvelin::detail
