// orvelin from C++: record a short morning, ask why, ask why not, call a tool, keep a snapshot.
//
// Usage: orvelin_example [snapshot-path]   (default: a file in the system's temporary folder)
// Exits with 1 when an answer is not the expected one, so a build check can run it.
#include "core/time_point.hpp"  // the program's own header, not orvelin's

#include <orvelin/core/temporal_core.hpp>
#include <orvelin/engine/temporal_engine.hpp>
#include <orvelin/persistence/temporal_persistence.hpp>
#include <orvelin/tools/llm_tool_adapter.hpp>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

// 2025-03-14T00:00:00Z, the day of the example.
constexpr std::int64_t day_start_seconds = 1'741'910'400;

orvelin::TimePoint toOrvelin(example::TimePoint wall) {
    const std::int64_t seconds = day_start_seconds + wall.hour * 3600 + wall.minute * 60;
    return orvelin::timePointFromMicros(seconds * 1'000'000);
}

orvelin::TimePoint at(int hour, int minute) { return toOrvelin(example::TimePoint{hour, minute}); }

orvelin::TemporalEvent event(std::string id, orvelin::TimePoint from, orvelin::TimePoint to, std::string type,
                             std::vector<std::string> links = {}, std::string branch = "main") {
    orvelin::TemporalEvent e;
    e.id = std::move(id);
    e.valid_from = from;
    e.valid_to = to;
    e.recorded_at = to;  // learned as it ended
    e.type = std::move(type);
    e.causal_links = std::move(links);
    e.branch_id = std::move(branch);
    return e;
}

std::string joined(const std::vector<std::string>& ids) {
    std::string text;
    for (const auto& id : ids) text += (text.empty() ? "" : ", ") + id;
    return text.empty() ? "(none)" : text;
}

std::vector<std::string> idsOf(const std::vector<orvelin::TemporalEvent>& events) {
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.id);
    return ids;
}

int failures = 0;

void expect(bool ok, const std::string& what) {
    if (!ok) {
        std::cerr << "unexpected: " << what << '\n';
        ++failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    orvelin::TemporalCore core;
    orvelin::TemporalEngine engine(core);

    core.addEvent(event("alarm-rang", at(7, 0), at(7, 0), "perception"));
    core.addEvent(event("coffee-brewed", at(7, 15), at(7, 20), "action", {"alarm-rang"}));
    core.addEvent(event("bus-checked", at(7, 30), at(7, 31), "action", {"alarm-rang"}));
    // The agent expects the 07:50 bus; the prediction lives on a branch of its own.
    auto bus = event("bus-caught", at(7, 50), at(7, 51), "prediction", {"bus-checked"}, "forecast");
    bus.confidence = 0.7;
    core.addProjection(bus);
    core.addEvent(event("bus-cancelled", at(7, 45), at(7, 45), "perception", {"bus-checked"}));
    core.refuteBranch("forecast");
    core.addEvent(event("cycled-to-work", at(7, 50), at(8, 20), "action", {"bus-cancelled", "coffee-brewed"}));

    const auto why = engine.explain("cycled-to-work");
    std::cout << "why cycled-to-work: " << joined(idsOf(why.causes)) << '\n';
    expect(idsOf(why.causes) == std::vector<std::string>{"alarm-rang", "coffee-brewed", "bus-checked", "bus-cancelled"},
           "explain(cycled-to-work)");

    const auto why_not = core.whyNot("bus-caught");
    expect(why_not.size() == 1, "one refuted prediction of bus-caught");
    for (const auto& entry : why_not) {
        std::cout << "why not bus-caught: predicted on " << entry.branch << " with confidence "
                  << entry.hypothetical_event.confidence << ", would have been caused by "
                  << joined(idsOf(entry.would_have_been_causes)) << '\n';
    }

    const auto during = core.findRelated("bus-cancelled", orvelin::AllenRelation::Precedes);
    std::cout << "after the cancellation: " << joined(during) << '\n';
    expect(during == std::vector<std::string>{"cycled-to-work"}, "findRelated(bus-cancelled, Precedes)");

    // The same store through the JSON tools an LLM agent would call.
    orvelin::LLMToolAdapter tools(core, engine);
    const auto reply = tools.handleToolCall("get_ancestors", {{"id", "cycled-to-work"}});
    std::cout << "get_ancestors -> " << reply.dump() << '\n';
    expect(reply.at("ok") == true, "get_ancestors succeeds");
    const auto refused = tools.handleToolCall("prune_branch", {{"branch", "main"}});
    std::cout << "prune_branch main -> " << refused.dump() << '\n';
    expect(refused.at("ok") == false, "pruning main is refused");

    // A snapshot round trip: the loaded store answers the same.
    const std::filesystem::path path =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "orvelin_example.orv";
    orvelin::TemporalPersistence(core).save(path.string());
    orvelin::TemporalCore loaded;
    orvelin::TemporalPersistence(loaded).load(path.string());
    const auto reloaded_why = orvelin::TemporalEngine(loaded).explain("cycled-to-work");
    std::cout << "snapshot " << path.string() << ": " << std::filesystem::file_size(path) << " bytes, "
              << loaded.getAllEvents().size() << " versions, forecast refuted: " << std::boolalpha
              << loaded.isRefuted("forecast") << '\n';
    expect(idsOf(reloaded_why.causes) == idsOf(why.causes), "the loaded store explains the same");
    expect(loaded.getAllEvents().size() == core.getAllEvents().size(), "the loaded store holds every version");
    std::filesystem::remove(path);

    if (failures != 0) return 1;
    std::cout << "all answers as expected\n";
    return 0;
}
