/*
 * Renders stores, explanations and search pages as HTML fragments. Each public view gathers
 * label/value facts, a caption and a list of events, then hands them to htmlView, which escapes
 * the title, facts and caption and appends a table from eventTableHtml, one row per event from
 * detail::eventRow. detail::cell inserts its content unescaped, so every piece of event text goes
 * through htmlEscaped before it reaches a cell, while times come from isoText and validToText.
 */
#include "python/html_views.hpp"

#include <cstdio>
#include <deque>
#include <vector>

#include "orvelin/core/event_view.hpp"
#include "orvelin/core/time_point.hpp"
#include "python/reprs.hpp"

namespace orvelin::python {

namespace detail {

// Valid times at or past the last supported instant are the open end of an event still going on.
std::string validToText(TimePoint valid_to) { return valid_to >= kLatestSupportedTime ? "open" : isoText(valid_to); }

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
    std::string result;
    for (const std::string& text : texts) {
        if (!result.empty()) {
            result += separator;
        }
        result += htmlEscaped(text);
    }
    return result;
}

// Entries come out in the map's key order, one per line, e.g. {"a":"1","b":"2"} gives "a: 1<br>b:
// 2".
std::string dataCell(const TemporalEvent& event) {
    std::string cell;
    for (const auto& [key, value] : event.data) {
        if (!cell.empty()) {
            cell += "<br>";
        }
        cell += htmlEscaped(key) + ": " + htmlEscaped(value);
    }
    return cell;
}

// The content is inserted as given; callers escape it first.
std::string cell(std::string_view content) { return "<td style=\"text-align:left\">" + std::string(content) + "</td>"; }

std::string eventRow(const TemporalEvent& event) {
    // "%g" keeps at most six significant digits, e.g. 0.95 gives "0.95" and 1e-7 gives "1e-07";
    // snprintf never writes past the 32 bytes.
    char confidence[32];
    std::snprintf(confidence, sizeof confidence, "%g", event.confidence);
    return "<tr>" + cell(htmlEscaped(event.id)) + cell(htmlEscaped(event.type)) + cell(htmlEscaped(event.branch_id)) +
           cell(isoText(event.valid_from)) + cell(validToText(event.valid_to)) + cell(isoText(event.recorded_at)) +
           cell(joined(event.causal_links, ", ")) + cell(dataCell(event)) + cell(confidence) + "</tr>";
}

// The last `count` versions appended, newest first, read as views and copied at the end.
std::vector<TemporalEvent> latestEvents(const TemporalCore& core, std::size_t count) {
    // A sliding window: with count 3 and five versions visited, it ends holding the 3rd, 4th and
    // 5th, which the reverse loop emits as 5th, 4th, 3rd.
    std::deque<EventView> kept;
    // With count 0 the size test would be true at once and pop_front would run on an empty deque,
    // so the visit is skipped.
    if (count > 0) {
        core.visitAllEvents([&](const EventView& view) {
            if (kept.size() == count) {
                kept.pop_front();
            }
            kept.push_back(view);
            return true;
        });
    }
    std::vector<TemporalEvent> events;
    events.reserve(kept.size());
    for (auto view = kept.rbegin(); view != kept.rend(); ++view) {
        events.push_back(view->materialize());
    }
    return events;
}

std::string branchesText(const StoreSummary& summary) {
    std::string text;
    for (const BranchSummary& branch : summary.branches) {
        if (!text.empty()) {
            text += ", ";
        }
        // E.g. "main (4), alt (2, refuted)"; a store with no branches reads "none".
        text += branch.name + " (" + std::to_string(branch.versions) + (branch.refuted ? ", refuted)" : ")");
    }
    return text.empty() ? "none" : text;
}

}  // namespace detail

// Escapes the five characters that can close text or a quoted attribute; the reserve is only a
// lower bound, since each escape lengthens the text.
std::string htmlEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string eventTableHtml(std::span<const TemporalEvent> events) {
    // The column order here must match the cell order in detail::eventRow.
    std::string html =
        "<table><thead><tr><th>id</th><th>type</th><th>branch</th><th>valid from</th><th>valid to</th>"
        "<th>recorded at</th><th>causes</th><th>data</th><th>confidence</th></tr></thead><tbody>";
    for (const TemporalEvent& event : events) {
        html += detail::eventRow(event);
    }
    return html + "</tbody></table>";
}

std::string htmlView(std::string_view title, std::span<const HtmlFact> facts, std::string_view caption,
                     std::span<const TemporalEvent> events) {
    std::string html = "<div class=\"orvelin-view\"><strong>" + htmlEscaped(title) + "</strong><ul>";
    for (const HtmlFact& fact : facts) {
        html += "<li>" + htmlEscaped(fact.label) + ": " + htmlEscaped(fact.value) + "</li>";
    }
    html += "</ul>";
    // An empty list shows "No events." in place of the caption and an empty table.
    if (events.empty()) {
        html += "<p>No events.</p>";
    } else {
        html += "<p>" + htmlEscaped(caption) + "</p>" + eventTableHtml(events);
    }
    return html + "</div>";
}

std::string coreHtml(const TemporalCore& core, std::size_t latest) {
    const StoreSummary summary = core.summary();
    const std::vector<HtmlFact> facts = {
        {"versions", std::to_string(summary.versions)},
        {"ids", std::to_string(summary.ids)},
        {"valid from", summary.valid_from ? isoText(*summary.valid_from) : "none"},
        {"valid to", summary.valid_to ? detail::validToText(*summary.valid_to) : "none"},
        {"branches", detail::branchesText(summary)},
    };
    const std::vector<TemporalEvent> events = detail::latestEvents(core, latest);
    // E.g. latest 10 over 25 versions gives "The latest 10 versions added"; latest 30 over 25
    // keeps all 25, so the caption says every version.
    const std::string caption = events.size() < summary.versions
                                    ? "The latest " + std::to_string(events.size()) + " versions added, newest first:"
                                    : "Every version, newest first:";
    return htmlView("TemporalCore", facts, caption, events);
}

std::string explanationHtml(const TemporalEngine::Explanation& explanation) {
    const std::vector<HtmlFact> facts = {
        {"causes", std::to_string(explanation.causes.size())},
        {"only causes completed before the target", explanation.completed_before_target ? "yes" : "no"},
    };
    return htmlView("Explanation", facts, "The causes, earliest valid_from first:", explanation.causes);
}

std::string searchPageHtml(const SearchPage& page) {
    std::string scores;
    std::vector<TemporalEvent> events;
    events.reserve(page.hits.size());
    for (const SearchHit& hit : page.hits) {
        char score[32];
        // Three decimals, e.g. 0.87654 gives "0.877".
        std::snprintf(score, sizeof score, "%.3f", hit.score);
        scores += (scores.empty() ? "" : ", ") + std::string(score);
        // The events are copied out of the hits so that htmlView gets one contiguous span.
        events.push_back(hit.event);
    }
    const std::vector<HtmlFact> facts = {
        {"hits", std::to_string(page.hits.size())},
        {"scores, in hit order", scores.empty() ? "none" : scores},
        {"more pages", page.next_cursor ? "yes: pass next_cursor as cursor" : "no"},
    };
    return htmlView("SearchPage", facts, "The hits, best first:", events);
}

}  // namespace orvelin::python
