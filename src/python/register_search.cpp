// Python face of search on TemporalCore: core.search(...) -> SearchPage, its hit type, the
// switch for stemming, and orvelin.OPEN_END.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvelin/core/search_query.hpp"
#include "orvelin/core/temporal_core.hpp"
#include "python/bindings.hpp"
#include "python/call_mode.hpp"
#include "python/guarded_store.hpp"
#include "python/html_views.hpp"
#include "python/time_point_caster.hpp"

namespace py = pybind11;

namespace orvelin::python {

namespace {

// The Python class name of a value; it only completes the TypeError texts below, e.g. "not int"
// for where=5.
std::string typeName(const py::handle& value) { return py::str(py::type::of(value).attr("__name__")); }

// {key: value or [values]}: every key a str, every value a str or a list (or tuple) of str.
std::vector<std::pair<std::string, std::vector<std::string>>> whereFrom(const py::object& where) {
    // Clauses keep the dict's iteration order. A str value becomes a one-element list, so
    // where={'kind': 'a'} and where={'kind': ['a']} produce the same clause.
    std::vector<std::pair<std::string, std::vector<std::string>>> clauses;
    // None means no field filter at all, which is an empty clause list.
    if (where.is_none()) return clauses;
    if (!py::isinstance<py::dict>(where)) {
        throw py::type_error("search: where must be a dict of data keys to a string or a list of strings, not " +
                             typeName(where));
    }
    // Each key is checked before its value, so a non-str key such as b'kind' raises before its
    // value is looked at.
    for (const auto [key, value] : py::reinterpret_borrow<py::dict>(where)) {
        if (!py::isinstance<py::str>(key))
            throw py::type_error("search: where keys must be strings, not " + typeName(key));
        const std::string name = py::cast<std::string>(key);
        std::vector<std::string> accepted;
        // An empty list or tuple passes and yields a clause whose accepted list is empty; it is
        // passed on unchanged.
        if (py::isinstance<py::str>(value)) {
            accepted.push_back(py::cast<std::string>(value));
        } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
            // The first non-str element aborts the whole search, e.g. where={'tag': ['a', 1]}
            // reports "where['tag'] must list strings only, not int".
            for (const py::handle item : value) {
                if (!py::isinstance<py::str>(item)) {
                    throw py::type_error("search: where['" + name + "'] must list strings only, not " + typeName(item));
                }
                accepted.push_back(py::cast<std::string>(item));
            }
        } else {
            throw py::type_error("search: where['" + name + "'] must be a string or a list of strings, not " +
                                 typeName(value));
        }
        clauses.emplace_back(name, std::move(accepted));
    }
    return clauses;
}

// None leaves the order unset so the core chooses it. Any text parseSearchOrder rejects becomes a
// ValueError that quotes it.
std::optional<SearchOrder> orderFrom(const std::optional<std::string>& order) {
    if (!order) return std::nullopt;
    if (const auto parsed = parseSearchOrder(*order)) return parsed;
    throw py::value_error("search: order must be 'relevance', 'recorded' or 'valid_from', not '" + *order + "'");
}

std::size_t limitFrom(std::int64_t limit) {
    // The range is checked on the signed value before the cast, so 0 or -5 raise here instead of
    // wrapping to a huge size_t.
    if (limit < 1 || limit > static_cast<std::int64_t>(SearchQuery::kMaxLimit)) {
        throw py::value_error("search: limit must be between 1 and " + std::to_string(SearchQuery::kMaxLimit) +
                              ", not " + std::to_string(limit));
    }
    return static_cast<std::size_t>(limit);
}

SearchPage search(GuardedStore& store, std::string text, std::optional<std::vector<std::string>> types,
                  const py::object& where, std::optional<TimeWindow> window, std::optional<TimePoint> as_of,
                  std::optional<std::string> branch, std::optional<TimePoint> changed_since,
                  const std::optional<std::string>& order, std::int64_t limit, std::optional<std::string> cursor) {
    // where, order and limit are validated while the query is filled, before the lock is taken, so
    // a bad argument raises without touching the store.
    SearchQuery query;
    query.text = std::move(text);
    query.types = std::move(types);
    query.where = whereFrom(where);
    query.window = window;
    query.as_of = as_of;
    query.branch = std::move(branch);
    query.changed_since = changed_since;
    query.order = orderFrom(order);
    query.limit = limitFrom(limit);
    query.cursor = cursor.value_or("");
    // The query is captured by reference and the core's search runs under the store's lock with
    // the interpreter lock released; the returned SearchPage is converted to Python only after
    // that.
    return lockedCall<ReleasesGil>(store, [&] { return store.core.search(query); });
}

}  // namespace

// TemporalCore must already be registered on m: the borrow below reads m.attr("TemporalCore"),
// which raises if it is missing.
void registerSearch(py::module_& m) {
    py::class_<SearchHit>(m, "SearchHit", "One search hit: the event's version under the search's view, and its score.")
        .def_readonly("event", &SearchHit::event, "The version get() would return for this id under the same view.")
        .def_readonly("score", &SearchHit::score, "BM25 relevance of the words (0.0 when the search had none).")
        .def(
            "__repr__",
            [](const SearchHit& hit) {
                // Both parts go through Python's repr, so the id is quoted and escaped like a str,
                // e.g. SearchHit(id='e1', score=1.5).
                return "SearchHit(id=" + py::repr(py::str(hit.event.id)).cast<std::string>() +
                       ", score=" + py::repr(py::float_(hit.score)).cast<std::string>() + ")";
            },
            "The hit's id and score.");
    py::class_<SearchPage>(m, "SearchPage", "One page of search hits, and the cursor of the next page.")
        .def_readonly("hits", &SearchPage::hits, "The hits of this page, best first.")
        .def_readonly("next_cursor", &SearchPage::next_cursor,
                      "Text that continues the same search on the next page, or None when this was the last.")
        .def(
            "__repr__",
            [](const SearchPage& page) {
                // For example "SearchPage(3 hits, more follow)" when next_cursor is set, otherwise
                // "SearchPage(3 hits, the last page)".
                return "SearchPage(" + std::to_string(page.hits.size()) +
                       (page.next_cursor ? " hits, more follow)" : " hits, the last page)");
            },
            "The number of hits and whether more follow.")
        .def("_repr_html_", &searchPageHtml,
             "The hits and their scores as an HTML table, for notebooks; every text escaped.");

    // Borrowing the already-registered class lets search and the stemming methods be added to the
    // existing Python TemporalCore type.
    auto core = py::reinterpret_borrow<py::class_<GuardedStore>>(m.attr("TemporalCore"));
    // text is the only parameter that can be given by position; py::kw_only makes every filter
    // after it keyword-only.
    core.def("search", &search, py::arg("text") = "", py::kw_only(), py::arg("types") = py::none(),
             py::arg("where") = py::none(), py::arg("window") = py::none(), py::arg("as_of") = py::none(),
             py::arg("branch") = py::none(), py::arg("changed_since") = py::none(), py::arg("order") = py::none(),
             py::arg("limit") = SearchQuery::kDefaultLimit, py::arg("cursor") = py::none(),
             "Find events by their words and fields: one page of the ids whose version under (as_of, branch) "
             "matches. Words are ORed and ranked by BM25; where maps a data key to a string or a list of "
             "strings; window is valid-time overlap; changed_since keeps versions recorded at or after it. "
             "order is 'relevance' (the default with words), 'recorded' (newest first, the default without) "
             "or 'valid_from' (newest first). limit is 1..1000; cursor continues a page's search.")
        .def(
            "set_text_stemming",
            [](GuardedStore& store, bool stemming) {
                // Because the docstring's rebuild of the text index can be long, it runs under the
                // store's lock with the interpreter lock released.
                lockedCall<ReleasesGil>(store, [&] { store.core.setTextStemming(stemming); });
            },
            py::arg("stemming"),
            "Rebuild the text index to reduce words to their English stems (the default) or keep them whole.")
        .def(
            "text_stemming",
            [](GuardedStore& store) { return lockedCall<Quick>(store, [&] { return store.core.textStemming(); }); },
            "True when the text index reduces words to their English stems.");

    // The TimePoint caster turns kLatestSupportedTime into a datetime in timezone.utc.
    m.attr("OPEN_END") = py::cast(kLatestSupportedTime);
}

}  // namespace orvelin::python
