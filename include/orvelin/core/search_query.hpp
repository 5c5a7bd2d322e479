// Search: finding events by their words, their fields and what changed.
//
// A search answers over the versions that get() would return for each id under the same
// as-of time and branch: an id is a hit when that version matches, scored by that
// version's text. Words are ORed and ranked by BM25 (k1 1.2, b 0.75), with the corpus
// statistics (document frequencies, average length) taken over every stored version.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelin/core/temporal_event.hpp"
#include "orvelin/core/time_point.hpp"

namespace orvelin {

// The order of the hits; ties are broken by position, the later appended first.
enum class SearchOrder {
    Relevance,  // highest BM25 score first
    Recorded,   // newest recorded_at first
    ValidFrom,  // newest valid_from first
};

// The order's name as the Python API and the tools spell it: "relevance", "recorded", "valid_from".
std::string_view searchOrderName(SearchOrder order) noexcept;
// The order with that name, or nothing.
std::optional<SearchOrder> parseSearchOrder(std::string_view name) noexcept;

// One question to search(); every filter is optional and they combine.
struct SearchQuery {
    static constexpr std::size_t kDefaultLimit = 10;
    static constexpr std::size_t kMaxLimit = 1000;

    std::string text;                                                     // words, ORed; empty: filters only
    std::optional<std::vector<std::string>> types;                        // the hit's type is any of these
    std::vector<std::pair<std::string, std::vector<std::string>>> where;  // data key: any of the values
    std::optional<TimeWindow> window;                                     // valid interval overlaps it (closed)
    std::optional<TimePoint> changed_since;                               // recorded at or after this
    std::optional<TimePoint> as_of;                                       // the versions believed then
    std::optional<std::string> branch;                                    // only this branch (refuted or not)
    std::optional<SearchOrder> order;                                     // default: Relevance with text, else Recorded
    std::size_t limit = kDefaultLimit;                                    // hits per page, 1..kMaxLimit
    std::string cursor;                                                   // a page's next_cursor; empty: first page
};

// One hit: the version get() would return, and its score (0 without text).
struct SearchHit {
    TemporalEvent event;
    double score = 0.0;
    std::string cursor;  // continues the same search right after this hit
};

// One page of hits, and the cursor of the next page when there are more.
struct SearchPage {
    std::vector<SearchHit> hits;
    std::optional<std::string> next_cursor;
};

}  // namespace orvelin
