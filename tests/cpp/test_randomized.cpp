// Long random sequences of appends, projections, promotions, refutations (at times of their
// own or at clock readings), prunes, clones and hypothetical explanations (of one mutation and
// of several). After every step the incrementally kept indices must equal a rebuild from
// scratch, the answers (as of times before, at and after each lifecycle change) must equal a
// naive scan of every version (searches too, with random words, filters, orders, as-of times
// and branches, page by page), and a replica fed the encoded change journal must hold the same
// store.
//
// ORVELIN_RANDOM_STEPS (default 300) and ORVELIN_RANDOM_SEEDS (default 4) make it longer, e.g.
//   ORVELIN_RANDOM_STEPS=3000 ORVELIN_RANDOM_SEEDS=50 build/dev/tests/cpp/test_randomized
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <cmath>

#include "core_test_access.hpp"
#include "orvelin/core/detail/text_tokenizer.hpp"
#include "orvelin/engine/temporal_engine.hpp"
#include "orvelin/persistence/journal_codec.hpp"

namespace orvelin {
namespace {

// Reads a positive count from an environment variable: when the variable is unset the fallback is
// used, and when it is set the value is clamped to at least 1, so "0" or non-numeric text (for
// which atoi gives 0) yields 1 rather than the fallback.
int fromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::max(1, std::atoi(text)) : fallback;
}

// The store's contract, answered by scanning every version in append order.
struct NaiveStore {
    using Lifecycle = std::vector<std::pair<TimePoint, BranchStatus>>;  // status changes, oldest first

    // Every version in append order, promotion copies included; a version's position here is the
    // tie-break that versions(), queryRange() and the search order rely on.
    std::vector<TemporalEvent> records;
    // Per branch, its status changes in time order; a branch with no entry counts as Open.
    std::map<std::string, Lifecycle> lifecycles;

    // True if any version of the id exists, on any branch, whatever its time or status.
    bool stored(const std::string& id) const {
        return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.id == id; });
    }
    // The branch's status as of `t`, or now.
    BranchStatus status(const std::string& branch, const std::optional<TimePoint>& t = std::nullopt) const {
        // Replays the changes oldest first, so the last one at or before t wins: with a single
        // change (5, Refuted), t = 4 gives Open and t = 5 gives Refuted.
        const auto found = lifecycles.find(branch);
        if (found == lifecycles.end()) return BranchStatus::Open;
        BranchStatus current = BranchStatus::Open;
        for (const auto& [at, next] : found->second) {
            if (!t || at <= *t) current = next;
        }
        return current;
    }
    void change(const std::string& branch, TimePoint at, BranchStatus status) {
        Lifecycle& lifecycle = lifecycles[branch];
        // Clamps the time so the lifecycle never goes backwards, which status() needs for its
        // replay: after a change at 10, a change asked for at 7 is stored at 10.
        if (!lifecycle.empty()) at = std::max(at, lifecycle.back().first);
        lifecycle.emplace_back(at, status);
    }
    bool hiddenNow(const std::string& branch) const { return status(branch) != BranchStatus::Open; }
    // A version recorded after as_of is never visible; naming a branch shows exactly that branch's
    // versions whatever its status; otherwise the version shows only while its branch is Open as
    // of as_of (main has no lifecycle, so it stays Open).
    bool visible(const TemporalEvent& r, const std::optional<TimePoint>& as_of,
                 const std::optional<std::string>& branch) const {
        if (as_of && r.recorded_at > *as_of) return false;
        if (branch) return r.branch_id == *branch;
        return status(r.branch_id, as_of) == BranchStatus::Open;
    }
    // Lists every branch but main that has versions or a non-empty lifecycle, in name order from
    // the map, so a branch refuted before it ever had a version appears with zero versions;
    // opened_at is its earliest recorded_at.
    std::vector<BranchInfo> branches() const {
        std::map<std::string, BranchInfo> listed;
        for (const auto& r : records) {
            if (r.branch_id == kMainBranch) continue;
            BranchInfo& info = listed[r.branch_id];
            ++info.versions;
            if (!info.opened_at || r.recorded_at < *info.opened_at) info.opened_at = r.recorded_at;
        }
        for (const auto& [name, lifecycle] : lifecycles) {
            // operator[] inserts a default entry, which is how a branch with a lifecycle but no
            // versions gets listed.
            if (!lifecycle.empty()) listed[name];
        }
        std::vector<BranchInfo> out;
        for (auto& [name, info] : listed) {
            info.name = name;
            info.status = status(name);
            const auto found = lifecycles.find(name);
            if (found != lifecycles.end()) {
                for (const auto& [at, next] : found->second) {
                    // The last Promoted entry wins, so a branch promoted twice reports the later
                    // time.
                    if (next == BranchStatus::Promoted) info.promoted_at = at;
                }
                // refuted_at is set only while the branch is Refuted now, taken from its latest
                // change.
                if (info.status == BranchStatus::Refuted) info.refuted_at = found->second.back().first;
            }
            out.push_back(info);
        }
        return out;
    }
    // Names come out in map order, i.e. sorted.
    std::vector<std::string> refuted() const {
        std::vector<std::string> names;
        for (const auto& [name, lifecycle] : lifecycles) {
            if (status(name) == BranchStatus::Refuted) names.push_back(name);
        }
        return names;
    }
    // Positions of the versions of `id`, newest recorded_at first, ties in append order.
    std::vector<std::size_t> versions(const std::string& id) const {
        std::vector<std::size_t> positions;
        for (std::size_t p = 0; p < records.size(); ++p) {
            if (records[p].id == id) positions.push_back(p);
        }
        // The stable sort keeps append order for equal times: versions at positions 2 and 5, both
        // recorded at 7, stay 2 then 5.
        std::stable_sort(positions.begin(), positions.end(),
                         [&](auto a, auto b) { return records[a].recorded_at > records[b].recorded_at; });
        return positions;
    }
    std::optional<TemporalEvent> get(const std::string& id, const std::optional<TimePoint>& as_of,
                                     const std::optional<std::string>& branch) const {
        // The first visible version in newest-first order is the answer.
        for (const auto p : versions(id)) {
            if (visible(records[p], as_of, branch)) return records[p];
        }
        return std::nullopt;
    }
    // True when get() answers for the id of record p with record p itself.
    bool current(std::size_t p, const std::optional<TimePoint>& as_of, const std::optional<std::string>& branch) const {
        // Only the first visible version decides, so an older visible version of the same id is
        // never current.
        for (const auto q : versions(records[p].id)) {
            if (visible(records[q], as_of, branch)) return q == p;
        }
        return false;
    }
    std::vector<TemporalEvent> queryRange(TimeWindow w, const std::optional<TimePoint>& as_of,
                                          const std::optional<std::string>& branch,
                                          Versions which = Versions::All) const {
        std::vector<std::size_t> hits;
        for (std::size_t p = 0; p < records.size(); ++p) {
            const auto& r = records[p];
            // Closed intervals on both sides: a record touching the window at a single endpoint is
            // a hit, and with a reversed window (start after end) the test is applied as written.
            if (r.valid_from <= w.end && r.valid_to >= w.start && visible(r, as_of, branch) &&
                (which == Versions::All || current(p, as_of, branch))) {
                hits.push_back(p);
            }
        }
        // Stable sort by valid_from, so equal starts keep append order.
        std::stable_sort(hits.begin(), hits.end(),
                         [&](auto a, auto b) { return records[a].valid_from < records[b].valid_from; });
        std::vector<TemporalEvent> out;
        for (const auto p : hits) out.push_back(records[p]);
        return out;
    }
    // With causes, collects the links of every version of id; otherwise, the ids of every version
    // that links to id. Links to ids never stored (such as the ghost ids) are dropped, each id is
    // kept once, and the order is first appearance in append order.
    std::vector<std::string> neighbours(const std::string& id, bool causes) const {
        std::vector<std::string> out;
        for (const auto& r : records) {
            if (causes && r.id == id) {
                for (const auto& l : r.causal_links) {
                    if (stored(l) && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
                }
            }
            if (!causes && std::find(r.causal_links.begin(), r.causal_links.end(), id) != r.causal_links.end() &&
                stored(id) && std::find(out.begin(), out.end(), r.id) == out.end()) {
                out.push_back(r.id);
            }
        }
        return out;
    }
    bool counts(const std::string& id, const std::optional<TimePoint>& as_of,
                const std::optional<std::string>& branch) const {
        // Any visible version counts, not only the newest.
        return std::any_of(records.begin(), records.end(),
                           [&](const auto& r) { return r.id == id && visible(r, as_of, branch); });
    }
    bool gate(const std::string& id, const std::optional<TimePoint>& as_of) const {
        // The source id must exist, and under an as_of it must have some version recorded by then,
        // whatever its branch.
        if (!stored(id)) return false;
        return !as_of || std::any_of(records.begin(), records.end(),
                                     [&](const auto& r) { return r.id == id && r.recorded_at <= *as_of; });
    }
    std::vector<std::string> direct(const std::string& id, bool causes, const std::optional<TimePoint>& as_of,
                                    const std::optional<std::string>& branch) const {
        // Edges come from every version regardless of visibility; only the neighbour's own
        // visibility filters the answer. Without as_of, an unstored id still gives nothing because
        // neighbours() finds nothing.
        if (as_of && !gate(id, as_of)) return {};
        std::vector<std::string> out;
        for (const auto& x : neighbours(id, causes)) {
            if (counts(x, as_of, branch)) out.push_back(x);
        }
        return out;
    }
    std::vector<std::string> closure(const std::string& id, bool causes, const std::optional<TimePoint>& as_of,
                                     const std::optional<std::string>& branch) const {
        // Breadth-first walk in discovery order. The start id is seeded into seen, so it is never
        // reported even through a cycle, and a neighbour that does not count is neither reported
        // nor expanded, so it blocks paths through it.
        if (as_of && !gate(id, as_of)) return {};
        std::vector<std::string> out;
        std::vector<std::string> queue{id};
        std::set<std::string> seen{id};
        for (std::size_t head = 0; head < queue.size(); ++head) {
            for (const auto& x : neighbours(queue[head], causes)) {
                if (seen.contains(x) || !counts(x, as_of, branch)) continue;
                seen.insert(x);
                out.push_back(x);
                queue.push_back(x);
            }
        }
        return out;
    }
    std::vector<std::string> findRelated(const std::string& id, AllenRelation relation,
                                         const std::optional<TimePoint>& as_of,
                                         const std::optional<std::string>& branch,
                                         Versions which = Versions::All) const {
        // The source is the newest version recorded by as_of, chosen without regard to branch or
        // lifecycle visibility.
        const TemporalEvent* source = nullptr;
        for (const auto p : versions(id)) {
            if (!as_of || records[p].recorded_at <= *as_of) {
                source = &records[p];
                break;
            }
        }
        if (source == nullptr) return {};
        const int r = static_cast<int>(relation);
        std::vector<std::size_t> hits;
        for (std::size_t p = 0; p < records.size(); ++p) {
            const auto& c = records[p];
            // Each other visible version is a candidate on its own, so with Versions::All one id
            // can appear once per matching version.
            if (c.id == id || (as_of && c.recorded_at > *as_of)) continue;
            if (!visible(c, as_of, branch)) continue;
            // A cheap pre-filter by relation number: 11 and 12 need the candidate to start no
            // later than the source, 0 and 1 need it to start at or after the source's end, and
            // all others need the intervals to meet; classifyAllen then decides the relation
            // exactly.
            const bool in_range = r == 11 || r == 12 ? c.valid_from <= source->valid_from
                                  : r == 0 || r == 1
                                      ? c.valid_from >= source->valid_to
                                      : c.valid_from <= source->valid_to && c.valid_to >= source->valid_from;
            // With Versions::Current, a candidate version is kept only if get() would answer with
            // it.
            if (in_range && classifyAllen(source->valid_from, source->valid_to, c.valid_from, c.valid_to) == relation &&
                (which == Versions::All || current(p, as_of, branch))) {
                hits.push_back(p);
            }
        }
        std::stable_sort(hits.begin(), hits.end(),
                         [&](auto a, auto b) { return records[a].valid_from < records[b].valid_from; });
        std::vector<std::string> out;
        for (const auto p : hits) out.push_back(records[p].id);
        return out;
    }
    // Depth-first search over causal links to stored ids, colouring 0 for unseen, 1 for on the
    // current path and 2 for finished; reaching a node coloured 1 is a cycle, so a version linking
    // to its own id counts. operator[] gives unseen ids colour 0.
    bool hasCycle() const {
        std::set<std::string> ids;
        for (const auto& r : records) ids.insert(r.id);
        std::map<std::string, int> colour;
        std::function<bool(const std::string&)> visit = [&](const std::string& id) {
            colour[id] = 1;
            for (const auto& x : neighbours(id, true)) {
                if (colour[x] == 1) return true;
                if (colour[x] == 0 && visit(x)) return true;
            }
            colour[id] = 2;
            return false;
        };
        return std::any_of(ids.begin(), ids.end(), [&](const auto& id) { return colour[id] == 0 && visit(id); });
    }
};

// Search by brute force: every id's visible version, its words counted afresh, BM25 summed
// in the query's word order as the store sums it, sorted by the order's key.
struct NaiveSearch {
    // A reference, so the store must outlive the search.
    const NaiveStore& store;
    // Built with the core's stemming setting (see checkSearch), so both sides split text the same
    // way.
    detail::TextTokenizer tokenizer;

    // A version's words are its type, then its data values in map key order, then its id; data
    // keys and branch names are not included.
    std::vector<std::string> words(const TemporalEvent& e) {
        std::vector<std::string> terms;
        tokenizer.tokenize(e.type, terms);
        for (const auto& [key, value] : e.data) tokenizer.tokenize(value, terms);
        tokenizer.tokenize(e.id, terms);
        return terms;
    }
    // A word repeated in the query is scored only once, in the order of its first appearance.
    std::vector<std::string> queryTerms(const std::string& text) {
        std::vector<std::string> terms;
        tokenizer.tokenize(text, terms);
        std::vector<std::string> distinct;
        for (const auto& t : terms) {
            if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
        }
        return distinct;
    }
    bool passes(const TemporalEvent& e, const SearchQuery& q) const {
        // changed_since keeps versions recorded at or after it; the window test is the same
        // inclusive overlap queryRange uses.
        if (q.changed_since && e.recorded_at < *q.changed_since) return false;
        if (q.window && (e.valid_from > q.window->end || e.valid_to < q.window->start)) return false;
        if (q.types && std::find(q.types->begin(), q.types->end(), e.type) == q.types->end()) return false;
        // Each where key must be present with one of its listed values, and every key must hold.
        for (const auto& [key, values] : q.where) {
            const auto it = e.data.find(key);
            if (it == e.data.end() || std::find(values.begin(), values.end(), it->second) == values.end()) return false;
        }
        return true;
    }
    // Every hit as (position, score), in the order the pages must give them.
    std::vector<std::pair<std::size_t, double>> answer(const SearchQuery& q) {
        const auto& records = store.records;
        // Document count, df and average length are taken over every stored version, including
        // hidden ones, other branches and older versions, not only the versions that can be hits.
        std::vector<std::vector<std::string>> texts;
        double total = 0;
        for (const auto& r : records) {
            texts.push_back(words(r));
            total += static_cast<double>(texts.back().size());
        }
        const auto terms = queryTerms(q.text);
        const double n = static_cast<double>(records.size());
        std::vector<std::pair<std::size_t, double>> hits;
        std::set<std::string> ids;
        for (const auto& r : records) ids.insert(r.id);
        // With no records the id set is empty, so the division by n below is never reached.
        for (const auto& id : ids) {
            std::optional<std::size_t> at;
            for (const auto p : store.versions(id)) {
                if (store.visible(records[p], q.as_of, q.branch)) {
                    at = p;
                    break;
                }
            }
            if (!at || !passes(records[*at], q)) continue;
            double score = 0;
            // An empty query matches everything that passes the filters, with score 0; otherwise
            // at least one term must occur in the version.
            bool matched = terms.empty();
            for (const auto& term : terms) {
                const auto count = [&](const std::vector<std::string>& t) {
                    return static_cast<double>(std::count(t.begin(), t.end(), term));
                };
                double df = 0;
                // df counts versions containing the term, not ids. With n = 4 and df = 1, idf =
                // log(1 + 3.5 / 1.5), about 1.204.
                for (const auto& t : texts) df += count(t) > 0 ? 1 : 0;
                const double tf = count(texts[*at]);
                if (tf == 0) continue;
                matched = true;
                const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
                // BM25 with k1 = 1.2 and b = 0.75: at average length norm is 1.2, so tf = 1 adds
                // idf × 2.2 / 2.2 = idf.
                const double norm = 1.2 * (1.0 - 0.75 + 0.75 * static_cast<double>(texts[*at].size()) / (total / n));
                score += idf * tf * (1.2 + 1.0) / (tf + norm);
            }
            if (matched) hits.emplace_back(*at, score);
        }
        // Without an explicit order, a query with words sorts by relevance and one without by
        // recording time.
        const SearchOrder order = q.order.value_or(terms.empty() ? SearchOrder::Recorded : SearchOrder::Relevance);
        // Each order is reduced to one double key, larger first; the enumerator that is neither
        // Relevance nor Recorded sorts by valid_from.
        auto key = [&](const std::pair<std::size_t, double>& h) {
            const auto& r = records[h.first];
            return order == SearchOrder::Relevance  ? h.second
                   : order == SearchOrder::Recorded ? static_cast<double>(toMicros(r.recorded_at))
                                                    : static_cast<double>(toMicros(r.valid_from));
        };
        // Equal keys put the later-appended version first.
        std::sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
            if (key(a) != key(b)) return key(a) > key(b);
            return a.first > b.first;
        });
        return hits;
    }
};

class RandomRun {
public:
    // The journal starts with the run, so every change from here on can reach the replica.
    explicit RandomRun(unsigned seed) : random_(seed) { core_.startJournal(); }

    void step() {
        // Out of 100: 45 appends, 15 projections, 6 promotions, 8 refutations, 4 prunes, 3 clones,
        // 3 refused early changes, 8 single and 8 multiple hypothetical explanations.
        const int choice = pick(100);
        if (choice < 45) {
            add(false);
        } else if (choice < 60) {
            add(true);
        } else if (choice < 66) {
            promote();
        } else if (choice < 74) {
            refute();
        } else if (choice < 78) {
            prune();
        } else if (choice < 81) {
            // Draining to the replica first hands it every change made before core_ is replaced;
            // the journal is then started on the clone so later changes keep reaching the replica.
            replicate();
            core_ = core_.clone();
            core_.startJournal();
        } else if (choice < 84) {
            refuseEarlyChange();
        } else if (choice < 92) {
            explainWith();
        } else {
            explainWithSeveral();
        }
    }

    // ASSERTs here only return from this function; the test loop stops the run on a fatal failure.
    // trace_ in each message gives the step sequence that led to it.
    void check() {
        const TemporalCoreTestAccess access{core_};
        ASSERT_EQ(access.checkInvariants(), "") << trace_;
        ASSERT_EQ(core_.getAllEvents(), naive_.records) << trace_;
        ASSERT_EQ(core_.branches(), naive_.branches()) << trace_;
        ASSERT_EQ(core_.getRefutedBranches(), naive_.refuted()) << trace_;
        // Drains the journal, so the replica is compared after taking every change up to now.
        replicate();
        ASSERT_EQ(replica_.getAllEvents(), naive_.records) << trace_;
        ASSERT_EQ(replica_.branches(), naive_.branches()) << trace_;
        ASSERT_EQ(TemporalCoreTestAccess{replica_}.checkInvariants(), "") << trace_;
        for (int q = 0; q < 6; ++q) {
            const std::string id = someId();
            const auto as_of = maybeTime();
            const auto branch = maybeBranch();
            ASSERT_EQ(core_.get(id, as_of, branch), naive_.get(id, as_of, branch)) << trace_;
            // Both ends are drawn independently from -5 to 34, so the window can be reversed.
            const TimeWindow window(timePointFromMicros(pick(40) - 5), timePointFromMicros(pick(40) - 5));
            ASSERT_EQ(core_.queryRange(window, as_of, branch), naive_.queryRange(window, as_of, branch)) << trace_;
            ASSERT_EQ(core_.getCauses(id, as_of, branch), naive_.direct(id, true, as_of, branch)) << trace_;
            ASSERT_EQ(core_.getEffects(id, as_of, branch), naive_.direct(id, false, as_of, branch)) << trace_;
            ASSERT_EQ(core_.getAncestors(id, as_of, branch), naive_.closure(id, true, as_of, branch)) << trace_;
            ASSERT_EQ(core_.getDescendants(id, as_of, branch), naive_.closure(id, false, as_of, branch)) << trace_;
            // pick(13) draws relation numbers 0 to 12.
            const auto relation = static_cast<AllenRelation>(pick(13));
            ASSERT_EQ(core_.findRelated(id, relation, as_of, branch), naive_.findRelated(id, relation, as_of, branch))
                << trace_ << " relation " << static_cast<int>(relation);
            ASSERT_EQ(core_.queryRange(window, as_of, branch, Versions::Current),
                      naive_.queryRange(window, as_of, branch, Versions::Current))
                << trace_;
            ASSERT_EQ(core_.findRelated(id, relation, as_of, branch, Versions::Current),
                      naive_.findRelated(id, relation, as_of, branch, Versions::Current))
                << trace_ << " relation " << static_cast<int>(relation);
        }
        ASSERT_EQ(core_.hasCycle(), naive_.hasCycle()) << trace_;
        for (int q = 0; q < 3; ++q) checkSearch(randomSearch());
    }

    // Every page, followed by its cursor to the end, against the naive answer.
    void checkSearch(SearchQuery query) {
        NaiveSearch naive{naive_, detail::TextTokenizer(core_.textStemming())};
        const auto expected = naive.answer(query);
        std::size_t at = 0;
        // Each page must hold the next expected hits in order, scores within 1e-9; a page with a
        // cursor must be full, and after the last page every expected hit must have been seen.
        for (int page_number = 0;; ++page_number) {
            const SearchPage page = core_.search(query);
            ASSERT_LE(page.hits.size(), query.limit) << trace_;
            for (const SearchHit& hit : page.hits) {
                ASSERT_LT(at, expected.size()) << trace_ << " search '" << query.text << "'";
                ASSERT_EQ(hit.event, naive_.records[expected[at].first]) << trace_ << " search '" << query.text << "'";
                ASSERT_NEAR(hit.score, expected[at].second, 1e-9) << trace_;
                ++at;
            }
            if (!page.next_cursor) break;
            ASSERT_EQ(page.hits.size(), query.limit) << trace_;
            // Feeding the cursor back asks for the following page of the same query.
            query.cursor = *page.next_cursor;
        }
        ASSERT_EQ(at, expected.size()) << trace_ << " search '" << query.text << "'";
    }

private:
    // Uniform over 0 to n - 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    // Only 24 ids, so appends often add a new version of an existing id.
    std::string someId() { return "e" + std::to_string(pick(24)); }
    std::string someBranch() { return "b" + std::to_string(pick(4)); }
    std::string somePhrase() {
        static constexpr std::array<const char*, 6> kPhrases{"",  "red car",     "Berlin cars",
                                                             "v", "booked taxi", "RED CAR red"};
        return kPhrases[static_cast<std::size_t>(pick(6))];
    }
    SearchQuery randomSearch() {
        // None of "zebra" and "b2" occurs in a type, data phrase or id, and branch names are not
        // tokenized, so these words test misses.
        static constexpr std::array<const char*, 8> kWords{"red", "cars", "berlin", "taxi", "e3", "t1", "b2", "zebra"};
        SearchQuery q;
        // Zero to three words, each followed by a space.
        for (int i = pick(4); i > 0; --i) q.text += std::string(kWords[static_cast<std::size_t>(pick(8))]) + " ";
        if (pick(4) == 0)
            q.types = std::vector<std::string>{"t" + std::to_string(pick(3)), "t" + std::to_string(pick(4))};
        if (pick(4) == 0) q.where.emplace_back("k" + std::to_string(pick(4)), std::vector{somePhrase(), somePhrase()});
        if (pick(5) == 0) q.window = TimeWindow(timePointFromMicros(pick(40) - 5), timePointFromMicros(pick(40) - 5));
        if (pick(5) == 0) q.changed_since = timePointFromMicros(pick(30));
        q.as_of = maybeTime();
        q.branch = maybeBranch();
        // Half the time no order is set, to exercise the default.
        if (pick(2) == 0) q.order = static_cast<SearchOrder>(pick(3));
        // Limits of 1 to 6 force several pages.
        q.limit = static_cast<std::size_t>(1 + pick(6));
        return q;
    }
    // Nothing, an early recording time, or a time just before, at or after a lifecycle change.
    std::optional<TimePoint> maybeTime() {
        // Two thirds of the time no as_of; otherwise half a fixed time from 0 to 29 µs and half
        // one microsecond before, at or after a recorded change.
        if (pick(3) != 0) return std::nullopt;
        if (changed_at_.empty() || pick(2) == 0) return timePointFromMicros(pick(30));
        const TimePoint at = changed_at_[static_cast<std::size_t>(pick(static_cast<int>(changed_at_.size())))];
        return at + std::chrono::microseconds(pick(3) - 1);
    }
    // A time for a lifecycle change: mostly its own, at or a little past the clock; sometimes
    // none, so that the change takes a clock reading.
    std::optional<TimePoint> maybeChangeTime() {
        if (pick(5) == 0) return std::nullopt;
        // Floored at 0 so an untouched clock still yields a usable time; offsets of 0, 1 or 2 µs
        // keep the time at or after the clock.
        const TimePoint clock = std::max(TemporalCoreTestAccess{core_}.lastTransactionTime(), timePointFromMicros(0));
        return clock + std::chrono::microseconds(pick(3));
    }
    // The time the last change took, as the clock holds it now.
    TimePoint tookClock() {
        // Read after the change, so it holds the time used whether it was given or read from the
        // clock.
        const TimePoint at = TemporalCoreTestAccess{core_}.lastTransactionTime();
        changed_at_.push_back(at);
        return at;
    }
    // The encode and apply round trip also exercises the journal codec.
    void replicate() { applyEncodedJournal(replica_, encodeJournal(core_.takeJournal())); }
    std::optional<std::string> maybeBranch() {
        // Four in six give no branch, one in six main, one in six a random branch.
        const int choice = pick(6);
        if (choice < 4) return std::nullopt;
        return choice == 4 ? std::string("main") : someBranch();
    }
    TemporalEvent randomEvent(bool projection) {
        const std::int64_t from = pick(30);
        // Mostly ordered intervals, some empty, some reversed, a few spanning everything.
        const int shape = pick(20);
        // One in 20 gets an empty or reversed interval (from minus 0–4), one in 20 a 1000 µs span,
        // the rest a length of 0–5.
        const std::int64_t to = shape == 0 ? from - pick(5) : shape == 1 ? from + 1000 : from + pick(6);
        std::vector<std::string> links;
        // Zero to three links, one in eight pointing to a ghost id that no event ever has.
        for (int i = pick(4); i > 0; --i) links.push_back(pick(8) == 0 ? "ghost" + std::to_string(pick(3)) : someId());
        TemporalEvent e = makeEvent(someId(), from, to, pick(30), std::move(links),
                                    projection ? someBranch() : (pick(6) == 0 ? someBranch() : "main"));
        e.type = "t" + std::to_string(pick(3));
        for (int i = pick(3); i > 0; --i) e.data["k" + std::to_string(pick(4))] = somePhrase();
        // Confidence is 1.0 half the time, otherwise 0, 0.25, 0.5 or 0.75.
        e.confidence = pick(2) ? 1.0 : 0.25 * pick(4);
        return e;
    }
    void add(bool projection) {
        TemporalEvent e = randomEvent(projection);
        trace_ += (projection ? " project " : " add ") + e.id + "@" + e.branch_id;
        if (projection) {
            core_.addProjection(e);
        } else {
            core_.addEvent(e);
        }
        if (projection && e.branch_id == "main") return;
        naive_.records.push_back(e);
        // A version appended to a promoted branch opens it again.
        if (e.branch_id != "main" && naive_.status(e.branch_id) == BranchStatus::Promoted) {
            naive_.change(e.branch_id, e.recorded_at, BranchStatus::Open);
            // Takes the stored time, which change() may have clamped.
            changed_at_.push_back(naive_.lifecycles[e.branch_id].back().first);
        }
    }
    void promote() {
        const std::string branch = someBranch();
        const auto at = maybeChangeTime();
        trace_ += " promote " + branch + (at ? "@" + std::to_string(toMicros(*at)) : "");
        const std::size_t before = naive_.records.size();
        core_.promoteBranch(branch, at);
        // A branch the core does not know (never written or pruned) changes nothing, so the mirror
        // is left alone.
        if (!core_.lookupBranchId(branch)) return;
        const TimePoint promoted_at = tookClock();
        std::vector<TemporalEvent> copies;
        for (const auto& r : naive_.records) {
            if (r.branch_id == branch) copies.push_back(r);
        }
        // Copies go newest first, ties in append order, onto main at the promotion time with full
        // confidence, appended after every existing version.
        std::stable_sort(copies.begin(), copies.end(),
                         [](const auto& a, const auto& b) { return a.recorded_at > b.recorded_at; });
        const auto all = core_.getAllEvents();
        for (auto& copy : copies) {
            copy.branch_id = "main";
            copy.recorded_at = promoted_at;
            copy.confidence = 1.0;
            naive_.records.push_back(copy);
        }
        // The core must have grown by exactly one version per copy.
        ASSERT_EQ(all.size(), before + copies.size());
        naive_.change(branch, promoted_at, BranchStatus::Promoted);
    }
    void refute() {
        const std::string branch = someBranch();
        const auto at = maybeChangeTime();
        trace_ += " refute " + branch + (at ? "@" + std::to_string(toMicros(*at)) : "");
        // Refuting an already refuted branch adds no change; otherwise the change is recorded at
        // the clock's time, even for a branch that never had a version, which then lists with zero
        // versions.
        const bool was_refuted = naive_.status(branch) == BranchStatus::Refuted;
        core_.refuteBranch(branch, at);
        if (!was_refuted) naive_.change(branch, tookClock(), BranchStatus::Refuted);
    }
    // A change dated before the clock is refused and leaves everything as it was.
    void refuseEarlyChange() {
        const std::string branch = someBranch();
        trace_ += " early-change " + branch;
        const TimePoint clock = TemporalCoreTestAccess{core_}.lastTransactionTime();
        // At the earliest time there is nothing earlier to try.
        if (clock == kEarliestTime) return;
        // One to three microseconds before the clock.
        const TimePoint early = clock - std::chrono::microseconds(1 + pick(3));
        const auto before = core_.getAllEvents();
        const auto listed = core_.branches();
        EXPECT_THROW(core_.refuteBranch(branch, early), std::invalid_argument) << trace_;
        EXPECT_THROW(core_.promoteBranch(branch, early), std::invalid_argument) << trace_;
        // Both refusals must leave versions, branch list and clock exactly as they were.
        ASSERT_EQ(core_.getAllEvents(), before) << trace_;
        ASSERT_EQ(core_.branches(), listed) << trace_;
        ASSERT_EQ(TemporalCoreTestAccess{core_}.lastTransactionTime(), clock) << trace_;
    }
    void prune() {
        const std::string branch = someBranch();
        trace_ += " prune " + branch;
        core_.pruneBranch(branch);
        // Prune drops every version of the branch and its whole lifecycle, so it vanishes from
        // branches() and refuted().
        std::erase_if(naive_.records, [&](const auto& r) { return r.branch_id == branch; });
        naive_.lifecycles.erase(branch);
    }
    void explainWith() {
        const TemporalEvent mutation = randomEvent(pick(2) == 0);
        const std::string target = pick(2) == 0 ? mutation.id : someId();
        const auto as_of = maybeTime();
        const auto branch = maybeBranch();
        // The counters are read before the question so that any step that advances them shows up
        // afterwards.
        const bool completed = pick(2) == 0;
        trace_ += " explain_with " + target + " +" + mutation.id;
        const TemporalCoreTestAccess access{core_};
        const auto clock = access.lastTransactionTime();
        const auto next_id = access.nextEventId();
        const auto next_branch = access.nextBranchId();

        // The expected answer comes from appending the mutation to a copy, which leaves core_
        // untouched.
        TemporalCore fork = core_.clone();
        fork.addEvent(mutation);
        const auto expected = TemporalEngine(fork).explain(target, as_of, completed, branch);
        const auto got = TemporalEngine(core_).explainWith(target, mutation, as_of, completed, branch);
        ASSERT_EQ(got.causes, expected.causes) << trace_;

        // A question that throws half way leaves no trace either.
        EXPECT_THROW(core_.withHypotheticalEvent(mutation, [] { throw std::runtime_error("stop"); }),
                     std::runtime_error);
        // After both the answered and the throwing question, clock and id counters must equal
        // their values before.
        ASSERT_EQ(access.lastTransactionTime(), clock) << trace_;
        ASSERT_EQ(access.nextEventId(), next_id) << trace_;
        ASSERT_EQ(access.nextBranchId(), next_branch) << trace_;
    }

    // Two or three mutations, each later one linked to the one before: the same answer as
    // appending them to a copy, and no trace left, also when the question throws.
    void explainWithSeveral() {
        // pick(2) gives 0 or 1 and the loop runs one more time than that, so two or three
        // mutations in all.
        std::vector<TemporalEvent> mutations{randomEvent(pick(2) == 0)};
        for (int i = pick(2); i >= 0; --i) {
            TemporalEvent next = randomEvent(pick(2) == 0);
            next.causal_links.push_back(mutations.back().id);
            mutations.push_back(std::move(next));
        }
        const std::string target = pick(2) == 0 ? mutations.back().id : someId();
        const auto as_of = maybeTime();
        const auto branch = maybeBranch();
        const bool completed = pick(2) == 0;
        trace_ += " explain_with " + target;
        for (const auto& m : mutations) trace_ += " +" + m.id;
        const TemporalCoreTestAccess access{core_};
        const auto clock = access.lastTransactionTime();
        const auto next_id = access.nextEventId();
        const auto next_branch = access.nextBranchId();

        TemporalCore fork = core_.clone();
        for (const auto& m : mutations) fork.addEvent(m);
        const auto expected = TemporalEngine(fork).explain(target, as_of, completed, branch);
        const auto got = TemporalEngine(core_).explainWith(target, mutations, as_of, completed, branch);
        ASSERT_EQ(got.causes, expected.causes) << trace_;

        EXPECT_THROW(core_.withHypotheticalEvents(mutations, [] { throw std::runtime_error("stop"); }),
                     std::runtime_error);
        ASSERT_EQ(access.lastTransactionTime(), clock) << trace_;
        ASSERT_EQ(access.nextEventId(), next_id) << trace_;
        ASSERT_EQ(access.nextBranchId(), next_branch) << trace_;
    }

    // Seeded per run, so a seed reproduces the same step sequence.
    std::mt19937 random_;
    TemporalCore core_;
    TemporalCore replica_;  // fed core_'s encoded journal
    // The naive mirror every answer is compared with.
    NaiveStore naive_;
    // Clamped times of reopenings and clock times of promotions and refutations.
    std::vector<TimePoint> changed_at_;  // every lifecycle change's time, for as-of questions
    // The steps taken so far, appended to every failure message.
    std::string trace_;
};

TEST(Randomized, IncrementalIndicesEqualRebuildsAndNaiveAnswers) {
    const int steps = fromEnvironment("ORVELIN_RANDOM_STEPS", 300);
    const int seeds = fromEnvironment("ORVELIN_RANDOM_SEEDS", 4);
    // Each seed runs a fresh store, checked after every step.
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomRun run(static_cast<unsigned>(seed));
        for (int i = 0; i < steps; ++i) {
            run.step();
            run.check();
            // Stops at the first fatal failure, since further steps would run on a state already
            // known to differ.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace orvelin
