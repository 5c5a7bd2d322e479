// Cheap, borrowed forms of events, for reading results item by item and for appending
// without building a TemporalEvent.
//
// An EventView reads one stored version in place: its strings are views into the store's
// own storage. A view and everything read from it stay valid until the store next changes
// (any append, refutation, promotion, prune, load or journal application); read or copy
// what you need before that.
//
//   core.visitRange(window, std::nullopt, std::nullopt, [&](const orvelin::EventView& e) {
//       out << e.id() << '\n';
//       return ++count < limit;  // false stops the scan
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include "orvelin/core/detail/event_storage.hpp"
#include "orvelin/core/temporal_event.hpp"
#include "orvelin/core/time_point.hpp"

namespace orvelin {

// An event id as the store knows it: its interned number, and its text on demand.
struct IdView {
    std::uint32_t number = 0;
    const detail::NameTable* names = nullptr;
    // The id's text, a view into the store.
    std::string_view name() const noexcept { return names->name(number); }
};

// One stored version, read in place.
class EventView {
public:
    // The causal links, as id texts in the caller's order (duplicates kept).
    class Links {
    public:
        class iterator {
        public:
            using value_type = std::string_view;
            using difference_type = std::ptrdiff_t;
            iterator() = default;
            iterator(const detail::NameTable* names, const std::uint32_t* at) : names_(names), at_(at) {}
            std::string_view operator*() const noexcept { return names_->name(*at_); }
            iterator& operator++() noexcept {
                ++at_;
                return *this;
            }
            iterator operator++(int) noexcept {
                iterator old = *this;
                ++at_;
                return old;
            }
            friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.at_ == b.at_; }

        private:
            const detail::NameTable* names_ = nullptr;
            const std::uint32_t* at_ = nullptr;
        };
        Links(const detail::NameTable& names, std::span<const std::uint32_t> numbers) noexcept
            : names_(&names), numbers_(numbers) {}
        iterator begin() const noexcept { return {names_, numbers_.data()}; }
        iterator end() const noexcept { return {names_, numbers_.data() + numbers_.size()}; }
        std::size_t size() const noexcept { return numbers_.size(); }
        // The interned numbers of the links.
        std::span<const std::uint32_t> numbers() const noexcept { return numbers_; }

    private:
        const detail::NameTable* names_;
        std::span<const std::uint32_t> numbers_;
    };

    // The metadata, as (key, value) pairs in ascending key order.
    class Data {
    public:
        class iterator {
        public:
            using value_type = std::pair<std::string_view, std::string_view>;
            using difference_type = std::ptrdiff_t;
            iterator() = default;
            iterator(const detail::NameTable* keys, detail::DataCursor cursor) : keys_(keys), cursor_(cursor) {
                advance();
            }
            value_type operator*() const noexcept { return current_; }
            iterator& operator++() noexcept {
                advance();
                return *this;
            }
            iterator operator++(int) noexcept {
                iterator old = *this;
                advance();
                return old;
            }
            friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.done_ == b.done_; }

        private:
            void advance() noexcept {
                done_ = !cursor_.more();
                if (done_) return;
                const detail::DataEntry entry = cursor_.next();
                current_ = {keys_->name(entry.key), entry.value};
            }
            const detail::NameTable* keys_ = nullptr;
            detail::DataCursor cursor_{nullptr, nullptr};
            value_type current_;
            bool done_ = true;
        };
        Data(const detail::NameTable& keys, detail::DataCursor cursor) noexcept : keys_(&keys), cursor_(cursor) {}
        iterator begin() const noexcept { return {keys_, cursor_}; }
        iterator end() const noexcept { return {}; }
        // Number of entries (walks them).
        std::size_t size() const noexcept {
            std::size_t count = 0;
            for (detail::DataCursor c = cursor_; c.more(); c.next()) ++count;
            return count;
        }

    private:
        const detail::NameTable* keys_;
        detail::DataCursor cursor_;
    };

    EventView(const detail::EventStorage& storage, std::uint32_t position) noexcept
        : storage_(&storage), position_(position) {}

    // The event id.
    std::string_view id() const noexcept { return storage_->event_ids.name(idNumber()); }
    // The interned number of the event id.
    std::uint32_t idNumber() const noexcept { return storage_->records.id[position_]; }
    TimePoint validFrom() const noexcept { return storage_->records.valid_from[position_]; }
    TimePoint validTo() const noexcept { return storage_->records.valid_to[position_]; }
    TimePoint recordedAt() const noexcept { return storage_->records.recorded_at[position_]; }
    std::string_view type() const noexcept { return storage_->types.name(storage_->records.type[position_]); }
    Data data() const noexcept { return {storage_->keys, storage_->records.dataOf(position_)}; }
    Links causalLinks() const noexcept { return {storage_->event_ids, storage_->records.linksOf(position_)}; }
    std::string_view branchId() const noexcept { return storage_->branch_ids.name(branchNumber()); }
    // The interned number of the branch.
    std::uint32_t branchNumber() const noexcept { return storage_->records.branch[position_]; }
    double confidence() const noexcept { return storage_->records.confidence[position_]; }
    // The version's position in append order (renumbered by a prune).
    std::uint32_t position() const noexcept { return position_; }

    // A TemporalEvent holding copies of every field.
    TemporalEvent materialize() const;

private:
    const detail::EventStorage* storage_;
    std::uint32_t position_;
};

// The fields of an event to append, borrowed from the caller.
struct EventFields {
    std::string_view id;
    TimePoint valid_from{};
    TimePoint valid_to{};
    TimePoint recorded_at{};
    std::string_view type;
    // Metadata in strictly ascending byte order of the key (what a std::map yields).
    std::span<const std::pair<std::string_view, std::string_view>> data;
    std::span<const std::string_view> causal_links;
    std::string_view branch_id = kMainBranch;
    double confidence = 1.0;
};

}  // namespace orvelin
