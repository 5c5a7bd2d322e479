// The HTML that notebooks show for the module's classes (`_repr_html_`).
//
// Every text taken from events or branches is escaped, so that an id, a type or a data value
// holding markup shows as text and never runs. The event table is shared: any class whose
// view lists events (a page of search hits, an explanation's causes) builds it with
// eventTableHtml inside htmlView.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "orvelin/core/search_query.hpp"
#include "orvelin/core/temporal_core.hpp"
#include "orvelin/core/temporal_event.hpp"
#include "orvelin/engine/temporal_engine.hpp"

namespace orvelin::python {

// One line of a view's summary: a label and its value, both plain text.
struct HtmlFact {
    std::string label;
    std::string value;
};

// `text` with & < > " ' replaced by entities: safe as HTML content and as a quoted attribute.
std::string htmlEscaped(std::string_view text);
// A table of `events`, one row each: id, type, branch, valid time, recording time, causes,
// data and confidence; an open valid_to reads "open".
std::string eventTableHtml(std::span<const TemporalEvent> events);
// A whole view: `title`, its `facts`, then `caption` over the events' table (or a line saying
// there are none).
std::string htmlView(std::string_view title, std::span<const HtmlFact> facts, std::string_view caption,
                     std::span<const TemporalEvent> events);

// TemporalCore: the summary, and the last `latest` versions appended, newest first.
std::string coreHtml(const TemporalCore& core, std::size_t latest);
// Explanation: the number of causes, the completion filter and the causes.
std::string explanationHtml(const TemporalEngine::Explanation& explanation);
// SearchPage: the number of hits, their scores, whether more pages follow, and the hits.
std::string searchPageHtml(const SearchPage& page);

}  // namespace orvelin::python
