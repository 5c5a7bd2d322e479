// BorrowedFields: an event's fields as EventFields, borrowing the event's strings, for the
// appends that start from a TemporalEvent.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "core/small_buffer.hpp"
#include "orvelin/core/event_view.hpp"
#include "orvelin/core/temporal_event.hpp"

namespace orvelin::detail {

class BorrowedFields {
public:
    // Borrows from `event`, which must outlive this object and stay unchanged.
    explicit BorrowedFields(const TemporalEvent& event) : data_(event.data.size()), links_(event.causal_links.size()) {
        std::size_t i = 0;
        for (const auto& [key, value] : event.data) data_[i++] = {key, value};
        for (i = 0; i < event.causal_links.size(); ++i) links_[i] = event.causal_links[i];
        fields_.id = event.id;
        fields_.valid_from = event.valid_from;
        fields_.valid_to = event.valid_to;
        fields_.recorded_at = event.recorded_at;
        fields_.type = event.type;
        fields_.data = data_.span();
        fields_.causal_links = links_.span();
        fields_.branch_id = event.branch_id;
        fields_.confidence = event.confidence;
    }
    BorrowedFields(const BorrowedFields&) = delete;
    BorrowedFields& operator=(const BorrowedFields&) = delete;
    ~BorrowedFields() = default;

    // The event's fields, valid while this object lives.
    const EventFields& fields() const noexcept { return fields_; }

private:
    SmallBuffer<std::pair<std::string_view, std::string_view>, 8> data_;
    SmallBuffer<std::string_view, 8> links_;
    EventFields fields_;
};

}  // namespace orvelin::detail
