// Search: the hits are the versions get() would return, matched by words and filters,
// scored by BM25 and paged by cursors that pin the store as it was at the first page.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/search_cursor.hpp"
#include "orvelin/core/search_query.hpp"
#include "orvelin/core/temporal_core.hpp"

namespace orvelin {

namespace {

// The BM25 parameters: kK1 sets how fast term frequency saturates, and kB sets how strongly
// version length normalises it.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

struct Hit {
    std::uint32_t position = 0;
    double score = 0.0;
    std::int64_t time = 0;  // the order's time key, when it has one
};

// True when `a` comes before `b`: the higher key first, then the later position.
bool comesBefore(SearchOrder order, const Hit& a, const Hit& b) noexcept {
    // Ties always fall through to position, and two hits never share a position, so the order is
    // total. This is what lets a cursor resume strictly after its last hit without skipping or
    // repeating any.
    if (order == SearchOrder::Relevance) {
        if (a.score != b.score) return a.score > b.score;
    } else if (a.time != b.time) {
        return a.time > b.time;
    }
    return a.position > b.position;
}

// Hashes everything that decides the result set and its order, but not the cursor or the limit, so
// a cursor still works when the page size changes. Each list is preceded by its length, so
// different splits of the same strings hash differently.
std::uint64_t fingerprintOf(const SearchQuery& query, SearchOrder order) {
    detail::Fingerprint f;
    f.add(query.text);
    f.add(static_cast<std::uint64_t>(order));
    // 0 means no type filter and size + 1 means a list, so an empty list (1) differs from no
    // filter (0).
    f.add(query.types ? query.types->size() + 1 : 0);
    if (query.types) {
        for (const std::string& type : *query.types) f.add(type);
    }
    f.add(query.where.size());
    for (const auto& [key, values] : query.where) {
        f.add(key);
        f.add(values.size());
        for (const std::string& value : values) f.add(value);
    }
    auto addTime = [&f](const std::optional<TimePoint>& t) {
        f.add(t ? 1U : 0U);
        if (t) f.add(static_cast<std::uint64_t>(toMicros(*t)));
    };
    addTime(query.window ? std::optional(query.window->start) : std::nullopt);
    addTime(query.window ? std::optional(query.window->end) : std::nullopt);
    addTime(query.changed_since);
    addTime(query.as_of);
    f.add(query.branch ? 1U : 0U);
    if (query.branch) f.add(*query.branch);
    return f.value();
}

// The BM25 inverse document frequency. The 1 + inside the log keeps it positive even for a term in
// most versions. For example, with versions 10 and frequency 1: log(1 + 9.5 / 1.5) = log(7.33) ≈
// 1.99.
double idf(double versions, double frequency) noexcept {
    return std::log(1.0 + (versions - frequency + 0.5) / (frequency + 0.5));
}

}  // namespace

std::string_view searchOrderName(SearchOrder order) noexcept {
    switch (order) {
        case SearchOrder::Relevance: return "relevance";
        case SearchOrder::Recorded: return "recorded";
        case SearchOrder::ValidFrom: return "valid_from";
    }
    // Reached only for a value that matches none of the three enumerators.
    return "relevance";
}

// The inverse of searchOrderName, found by matching names. An unknown name gives nullopt.
std::optional<SearchOrder> parseSearchOrder(std::string_view name) noexcept {
    for (const SearchOrder order : {SearchOrder::Relevance, SearchOrder::Recorded, SearchOrder::ValidFrom}) {
        if (searchOrderName(order) == name) return order;
    }
    return std::nullopt;
}

// What one search needs beyond the query: names resolved to numbers, and the pinned store.
struct TemporalCore::SearchScope {
    std::optional<std::uint32_t> branch;
    std::optional<std::vector<std::uint32_t>> types;
    // Each key number is paired with a pointer into the query's own value list, so the scope must
    // not outlive the query it came from.
    std::vector<std::pair<std::uint32_t, const std::vector<std::string>*>> where;
    bool answerable = true;  // false when a name is unknown, so nothing can match
    detail::SearchCursor pin;
    bool continued = false;  // the query carried a cursor
};

// Without a cursor, pins the store as it is now: token, generation, question fingerprint, version
// count, clock and total text length. With a cursor, the checks run in order (store, generation,
// question, then growth) and each failure throws invalid_argument.
TemporalCore::SearchScope TemporalCore::scopeOf(const SearchQuery& query, std::uint64_t question) const {
    SearchScope scope;
    if (query.cursor.empty()) {
        scope.pin = {store_token,
                     generation_,
                     question,
                     storage.records.size(),
                     toMicros(last_transaction_time),
                     text_index.totalLength()};
    } else {
        const auto cursor = detail::SearchCursor::decode(query.cursor);
        if (!cursor || cursor->store != store_token) {
            throw std::invalid_argument("search: the cursor was not made by this store; start again without one");
        }
        if (cursor->generation != generation_) {
            throw std::invalid_argument(
                "search: a branch was pruned or events were erased since the cursor was made, "
                "which renumbers what it points at; start again without one");
        }
        if (cursor->question != question) {
            throw std::invalid_argument(
                "search: the cursor belongs to another question; ask the same question "
                "with it, or start again without one");
        }
        // Within one generation the store only grows and its clock only advances.
        if (cursor->versions > storage.records.size() || cursor->clock > toMicros(last_transaction_time)) {
            throw std::invalid_argument("search: the cursor was not made by this store; start again without one");
        }
        scope.pin = *cursor;
        scope.continued = true;
    }
    if (query.branch) {
        scope.branch = storage.branch_ids.find(*query.branch);
        // An unknown branch name does not throw. It only makes the search return no hits.
        scope.answerable = scope.answerable && scope.branch.has_value();
    }
    if (query.types) {
        scope.types.emplace();
        for (const std::string& type : *query.types) {
            // Unknown type names are skipped. Only when none of the names is known can nothing
            // match.
            if (const auto number = storage.types.find(type)) scope.types->push_back(*number);
        }
        scope.answerable = scope.answerable && !scope.types->empty();
    }
    for (const auto& [key, values] : query.where) {
        const auto number = storage.keys.find(key);
        // An unknown key, or a key with no allowed values, can never be satisfied, so the whole
        // search has no hits.
        if (!number || values.empty()) {
            scope.answerable = false;
            continue;
        }
        scope.where.emplace_back(*number, &values);
    }
    return scope;
}

// Every where key must have at least one data entry with that key and one of its listed values.
// For example, where {color: [red, blue]} passes a version holding color = blue.
bool TemporalCore::passesFilters(std::uint32_t p, const SearchQuery& query, const SearchScope& scope) const {
    const detail::RecordColumns& r = storage.records;
    if (query.changed_since && r.recorded_at[p] < *query.changed_since) return false;
    // A version is rejected only if it starts after the window ends or ends before it starts, so
    // touching the boundary counts as overlap.
    if (query.window && (r.valid_from[p] > query.window->end || r.valid_to[p] < query.window->start)) return false;
    if (scope.types && std::find(scope.types->begin(), scope.types->end(), r.type[p]) == scope.types->end()) {
        return false;
    }
    for (const auto& [key, values] : scope.where) {
        bool found = false;
        for (detail::DataCursor cursor = r.dataOf(p); cursor.more() && !found;) {
            const detail::DataEntry entry = cursor.next();
            if (entry.key == key) found = std::find(values->begin(), values->end(), entry.value) != values->end();
        }
        if (!found) return false;
    }
    return true;
}

// The hit rule: p is the version get() returns for its id under (as_of, branch), among the
// versions appended before the pin.
bool TemporalCore::isAnswerVersion(std::uint32_t p, const std::optional<TimePoint>& as_of,
                                   const SearchScope& scope) const {
    // Walks the id's versions from newest to older and skips any appended after the pin, so later
    // appends cannot change earlier pages. The first version the visibility rules admit is the
    // answer, and p is a hit only if it is that version.
    for (std::uint32_t q = versions.newest(storage.records.id[p]); q != detail::VersionChains::kNone;
         q = versions.older(q)) {
        if (q >= scope.pin.versions) continue;
        if (visibility.admits(storage.records, q, as_of, scope.branch)) return q == p;
    }
    return false;
}

SearchPage TemporalCore::search(const SearchQuery& query) const {
    if (query.limit < 1 || query.limit > SearchQuery::kMaxLimit) {
        throw std::invalid_argument("search: limit must be between 1 and " + std::to_string(SearchQuery::kMaxLimit) +
                                    ", not " + std::to_string(query.limit));
    }
    const std::vector<std::string> terms = text_index.termsOf(query.text);
    // With no words the default order is recorded time, because every score would be 0.
    const SearchOrder order = query.order.value_or(terms.empty() ? SearchOrder::Recorded : SearchOrder::Relevance);
    const SearchScope scope = scopeOf(query, fingerprintOf(query, order));

    // Meaningful only when the query carried a cursor. Otherwise pastCursor never reads it.
    const Hit last{scope.pin.last_position, scope.pin.last_score, scope.pin.last_time};
    auto pastCursor = [&](const Hit& h) { return !scope.continued || comesBefore(order, last, h); };
    auto isHit = [&](std::uint32_t p) {
        return passesFilters(p, query, scope) && isAnswerVersion(p, query.as_of, scope);
    };
    std::vector<Hit> hits;
    // Relevance with words is the only case where candidate order matches score order, so the
    // expensive hit rule can stop early.
    if (scope.answerable && !terms.empty() && order == SearchOrder::Relevance) {
        // Scores are cheap and the hit rule is not: check the best scored first, and only
        // until one more than a page is found.
        std::vector<Hit> scored;
        scoreMatches(terms, scope.pin, [&](std::uint32_t p, double score) {
            if (const Hit h{p, score, 0}; pastCursor(h)) scored.push_back(h);
        });
        // worse reverses comesBefore, so the heap's front is the hit that comes first in the page
        // order.
        auto worse = [order](const Hit& a, const Hit& b) { return comesBefore(order, b, a); };
        std::make_heap(scored.begin(), scored.end(), worse);
        // Stops at limit + 1 hits. The extra hit only shows that a next page exists.
        while (!scored.empty() && hits.size() <= query.limit) {
            std::pop_heap(scored.begin(), scored.end(), worse);
            const Hit best = scored.back();
            scored.pop_back();
            if (isHit(best.position)) hits.push_back(best);
        }
    } else if (scope.answerable) {
        // For time orders, a candidate's place does not follow its score, so every candidate past
        // the cursor is checked with the hit rule. A Recorded search with words keeps its BM25
        // scores in the hits.
        auto consider = [&](std::uint32_t p, double score) {
            const detail::RecordColumns& r = storage.records;
            const TimePoint key = order == SearchOrder::ValidFrom ? r.valid_from[p] : r.recorded_at[p];
            const Hit h{p, score, toMicros(key)};
            if (pastCursor(h) && isHit(p)) hits.push_back(h);
        };
        if (terms.empty()) {
            // With no words, every version before the pin is a candidate.
            for (std::uint32_t p = 0; p < scope.pin.versions; ++p) consider(p, 0.0);
        } else {
            scoreMatches(terms, scope.pin, consider);
        }
    }

    // The best `limit` of what lies past the previous page's last hit.
    const bool more = hits.size() > query.limit;
    const std::size_t taken = std::min(hits.size(), query.limit);
    auto before = [order](const Hit& a, const Hit& b) { return comesBefore(order, a, b); };
    // The heap path already yields hits in order. The other paths collected them by position and
    // need the sort.
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(taken), hits.end(), before);

    SearchPage page;
    page.hits.reserve(taken);
    for (std::size_t i = 0; i < taken; ++i) {
        // Every hit carries its own cursor, holding the same pin, so a caller can resume after any
        // hit and see the same store.
        detail::SearchCursor after = scope.pin;
        after.last_position = hits[i].position;
        after.last_score = hits[i].score;
        after.last_time = hits[i].time;
        page.hits.push_back({EventView(storage, hits[i].position).materialize(), hits[i].score, after.encode()});
    }
    // Set only when the extra hit was found. It equals the cursor of the page's last hit.
    if (more) page.next_cursor = page.hits.back().cursor;
    return page;
}

// BM25 over the versions appended before the pin: the posting lists are merged by position,
// and each matching version's score is the sum of its terms' contributions.
void TemporalCore::scoreMatches(const std::vector<std::string>& terms, const detail::SearchCursor& pin,
                                const std::function<void(std::uint32_t, double)>& visit) const {
    struct Term {
        detail::TextIndex::Cursor cursor;
        double idf = 0.0;
        std::uint32_t position = 0;
        std::uint32_t frequency = 0;
        bool live = false;
        // live ends when the list runs out or reaches a position at or past the pin. Positions
        // rise along a list, so nothing after that point can qualify.
        void advance(std::uint64_t limit) noexcept {
            live = cursor.more();
            if (live) cursor.next(position, frequency);
            live = live && position < limit;
        }
    };
    const double versions = static_cast<double>(pin.versions);
    // Returns before the division by versions that follows.
    if (pin.versions == 0) return;
    // Uses the total length recorded in the pin, so the average stays the same across every page
    // of one search.
    const double average_length = static_cast<double>(pin.total_length) / versions;
    std::vector<Term> lists;
    for (const std::string& term : terms) {
        const detail::TextIndex::Postings* postings = text_index.find(term);
        // A term with no list is dropped while the rest still count, so a version matching any one
        // of the words is a candidate.
        if (postings == nullptr || postings->count == 0) continue;
        std::uint32_t frequency = postings->count;
        // The document frequency must count only versions before the pin, or later appends would
        // change scores between pages.
        if (postings->last >= pin.versions) {  // appended after the pin: count what came before
            frequency = 0;
            std::uint32_t p = 0;
            std::uint32_t tf = 0;
            for (detail::TextIndex::Cursor c(*postings); c.more();) {
                c.next(p, tf);
                if (p >= pin.versions) break;
                ++frequency;
            }
            if (frequency == 0) continue;
        }
        // Each term's cursor starts at the beginning of its list. advance then loads its first
        // position.
        Term t{detail::TextIndex::Cursor(*postings), idf(versions, frequency)};
        t.advance(pin.versions);
        lists.push_back(t);
    }
    while (true) {
        // p stays kNone only when no list is live, which ends the merge.
        std::uint32_t p = detail::VersionChains::kNone;
        for (const Term& t : lists) {
            if (t.live) p = std::min(p, t.position);
        }
        if (p == detail::VersionChains::kNone) return;
        // norm = k1 × (1 − b + b × length / average). For example, a version of average length
        // gets norm 1.2.
        const double norm = kK1 * (1.0 - kB + kB * static_cast<double>(text_index.lengthOf(p)) / average_length);
        double score = 0.0;
        for (Term& t : lists) {
            if (!t.live || t.position != p) continue;
            const double tf = static_cast<double>(t.frequency);
            // With tf 2 and norm 1.2, the contribution is idf × 2 × 2.2 / 3.2 = idf × 1.375.
            score += t.idf * tf * (kK1 + 1.0) / (tf + norm);
            t.advance(pin.versions);
        }
        visit(p, score);
    }
}

void TemporalCore::setTextStemming(bool stemming) {
    if (stemming == text_index.stemming()) return;
    // The new index is built on the side. If the rebuild throws, text_index is left as it was.
    detail::TextIndex rebuilt(stemming);
    rebuilt.rebuild(storage);
    text_index = std::move(rebuilt);
}

}  // namespace orvelin
