// The tool results as compact JSON text: the event writer against the library's dump(),
// callToolText against handleToolCall, the size limit at its boundary, and what a cancelled
// token stops and what it does not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_test_access.hpp"
#include "orvelin/engine/temporal_engine.hpp"
#include "orvelin/tools/llm_tool_adapter.hpp"
#include "tools/json_codec.hpp"
#include "tools/result_text.hpp"

namespace orvelin::detail {
namespace {

using nlohmann::json;

// Non-finite values are among the confidences, so the writer must also format them as the
// library's dump() does.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One stored version of `event` in a store of its own, written by the text writer.
std::string writtenAlone(const TemporalEvent& event) {
    // A fresh core per event means visitAllEvents meets exactly one stored version, so the text
    // holds a single object. The visitor returns true to keep visiting.
    TemporalCore core;
    core.addEvent(event);
    std::string text;
    core.visitAllEvents([&](const EventView& view) {
        appendEventJson(text, view);
        return true;
    });
    return text;
}

TemporalEvent eventWith(std::string id, double confidence = 1.0) {
    // Every event made here gets the same fixed numeric arguments to makeEvent, so only the id and
    // the confidence differ between cases.
    TemporalEvent event = makeEvent(std::move(id), -1'500'000, 1'700'000'000'123'456, 42);
    event.confidence = confidence;
    return event;
}

// ---- the event writer ---------------------------------------------------------------------

TEST(EventText, EqualsTheLibraryDumpForEveryKindOfText) {
    // Each text is used as the id, the type, the branch, a data key and value, and a causal link,
    // so every string field passes through the writer's escaping. The branch falls back to "main"
    // for the empty text.
    const std::vector<std::string> texts = {
        "",
        "plain",
        "quote \" and backslash \\",
        "tab\tnewline\nreturn\r",
        "\b\f",
        std::string("nul\0byte", 8),
        "\x01\x1f control",
        "del \x7f",
        "caf\xc3\xa9",
        "\xf0\x9f\x98\x80 emoji",
        "slash / stays",
        "\xe2\x80\xa8 line separator",
    };
    for (const std::string& text : texts) {
        TemporalEvent event = eventWith(text);
        event.type = text;
        event.branch_id = text.empty() ? "main" : text;
        event.data = {{text, text}, {"z" + text, ""}};
        // The link list holds the text twice, so the writer and eventToJson must also agree on how
        // a repeated link is written.
        event.causal_links = {text, "other", text};
        // On a mismatch, the input is printed as dumped JSON, so that control and non-ASCII bytes
        // show up readably in the failure message.
        EXPECT_EQ(writtenAlone(event), eventToJson(event).dump()) << json(text).dump();
    }
}

TEST(EventText, EqualsTheLibraryDumpForEveryKindOfNumberAndTime) {
    // The list covers signed zero, the smallest subnormal, a value that needs seventeen digits,
    // large and negative values, and non-finite values.
    const std::vector<double> confidences = {0.0,    -0.0,  1.0,  0.1,  0.30000000000000004, 1e-7,
                                             5e-324, 1e300, -2.5, kNaN, kInfinity,           -kInfinity};
    for (const double confidence : confidences) {
        const TemporalEvent event = eventWith("e", confidence);
        EXPECT_EQ(writtenAlone(event), eventToJson(event).dump()) << confidence;
    }
    // The list includes both ends of int64, so the writer's integer formatting is checked at the
    // minimum, whose magnitude has no positive int64.
    const std::vector<std::int64_t> times = {0,
                                             -1,
                                             999,
                                             std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max(),
                                             -62'135'596'800'000'001};
    for (const std::int64_t time : times) {
        // The same value goes into all three numeric arguments, so each value is written through
        // every integer field at once.
        TemporalEvent event = makeEvent("e", time, time, time);
        EXPECT_EQ(writtenAlone(event), eventToJson(event).dump()) << time;
    }
}

// Bytes that are no UTF-8 fail as the library's dump() fails, never as broken JSON text.
TEST(EventText, RefusesTextThatIsNotUtf8AsTheLibraryDoes) {
    // The library's type_error message becomes the reference. The ASSERT makes sure the library
    // really did throw before the writer is compared with it.
    for (const std::string bad : {"\xff", "ok\xc3", "\xed\xa0\x80 surrogate"}) {
        std::string library;
        try {
            (void)json(bad).dump();
        } catch (const json::type_error& e) {
            library = e.what();
        }
        ASSERT_FALSE(library.empty());
        std::string ours;
        try {
            (void)writtenAlone(eventWith(bad));
        } catch (const json::type_error& e) {
            ours = e.what();
        }
        // The writer must throw the same exception type with the same message, so a caller can
        // handle both paths in one catch.
        EXPECT_EQ(ours, library);
    }
}

// ---- the bounded text ---------------------------------------------------------------------

TEST(ResultText, KeepsTextUpToTheLimitAndCountsPastIt) {
    // Arguments are a prefix, an optional byte limit and an optional cancel token. The size counts
    // only appended bytes, not the prefix, and a size equal to the limit still passes: 3 + 3 = 6
    // against a limit of 6.
    ResultText within("<", 6, nullptr);
    within.append("abc");
    within.append("def");
    EXPECT_FALSE(within.tooLarge());
    EXPECT_EQ(within.size(), 6u);
    EXPECT_EQ(std::move(within).finish(">"), "<abcdef>");

    // The text goes over the limit at the write (4 + 3 = 7 > 6), yet counting goes on to 4 + 3 + 5
    // = 12, so a refusal can give the full size.
    ResultText over("<", 6, nullptr);
    over.append("abcd");
    over.write([](std::string& text) { text += "efg"; });
    over.append("hijkl");
    EXPECT_TRUE(over.tooLarge());
    EXPECT_EQ(over.size(), 12u);

    // With no limit, even 1 MiB never counts as too large.
    ResultText unbounded("", std::nullopt, nullptr);
    unbounded.append(std::string(1 << 20, 'x'));
    EXPECT_FALSE(unbounded.tooLarge());
    EXPECT_EQ(unbounded.size(), std::size_t{1} << 20);
}

TEST(ResultText, ArrayItemsStopAtTheFirstCheckAfterCancellation) {
    CancelToken token;
    ResultText out("", std::nullopt, &token);
    JsonArrayText array(out);
    int written = 0;
    // Each item runs a writer that appends the next counter value, so written counts only the
    // writers that actually ran.
    const auto write = [&] { array.item([&](std::string& text) { text += std::to_string(++written); }); };
    write();
    write();
    token.cancel();
    EXPECT_THROW(write(), ToolCallCancelled);
    // The check comes before the item's writer, so the third writer never runs.
    EXPECT_EQ(written, 2);
    EXPECT_EQ(out.size(), 4u);  // "[1,2"
}

// ---- callToolText against handleToolCall -------------------------------------------------

class ToolText : public ::testing::Test {
protected:
    TemporalCore core;
    TemporalEngine engine{core};
    // Declaration order matters here: engine and tools are built from core, which is constructed
    // before them.
    LLMToolAdapter tools{core, engine};

    // A small history with causes, versions, projections and a refuted prediction.
    void SetUp() override {
        // Events e0 to e11 each link to the one before, and from e4 on also to the one three back.
        // Types alternate, and the data holds a quote, a newline and a non-ASCII key. A confidence
        // of 1/(i+1) gives doubles such as 1/3 that have no short exact form.
        for (int i = 0; i < 12; ++i) {
            std::vector<std::string> links;
            if (i > 0) links.push_back("e" + std::to_string(i - 1));
            if (i > 3) links.push_back("e" + std::to_string(i - 3));
            TemporalEvent event = makeEvent("e" + std::to_string(i), i * 10, i * 10 + 15, i, links);
            event.type = i % 2 ? "action" : "perception";
            event.data = {{"k", "v\"" + std::to_string(i)}, {"\xc3\xa9t\xc3\xa9", "\n"}};
            event.confidence = 1.0 / (i + 1);
            core.addEvent(event);
        }
        // Adding e4 again gives the store a second version of it.
        core.addEvent(makeEvent("e4", 41, 44, 20, {"e2"}));
        // Two projections share the id "guess" on the plan branch and one sits on "later".
        // Refuting plan then gives why_not and is_refuted something to report.
        core.addProjection(makeEvent("guess", 200, 210, 21, {"e11", "e9"}, "plan"));
        core.addProjection(makeEvent("guess", 205, 215, 22, {"e10"}, "plan"));
        core.addProjection(makeEvent("open", 300, 310, 23, {"e11"}, "later"));
        core.refuteBranch("plan");
    }

    // The reads that grow with the store, with arguments that give each a long answer.
    static std::vector<std::pair<std::string, json>> largeReads() {
        // explain_with adds this event, linked to e11 and e7, only for the length of the call.
        const json mutation = {{"id", "new"},
                               {"valid_from", 500000},
                               {"valid_to", 600000},
                               {"recorded_at", 30000},
                               {"causal_links", {"e11", "e7"}}};
        return {
            {"get_all_events", nullptr},
            {"query_range", {{"start", 0}, {"end", 400000}}},
            {"what_happened_during", {{"start", 20000}, {"end", 90000}, {"branch", "main"}}},
            {"find_related", {{"id", "e0"}, {"relation", "precedes"}}},
            {"get_projections", {{"branch", "plan"}}},
            {"why_not", {{"id", "guess"}}},
            {"get_ancestors", {{"id", "e11"}}},
            {"get_descendants", {{"id", "e0"}}},
            {"get_causes", {{"id", "e11"}}},
            {"get_effects", {{"id", "e3"}}},
            {"explain", {{"id", "e11"}, {"require_completed_before", false}}},
            {"explain_with", {{"target_id", "new"}, {"mutation", mutation}}},
        };
    }

    // Builds the exact failure envelope expected for an oversized result, through the library's
    // dump(), so that the key order matches.
    static std::string tooLarge(const std::string& tool, std::size_t size, std::size_t limit) {
        const std::string message = tool + ": result too large: " + std::to_string(size) + " bytes (limit " +
                                    std::to_string(limit) +
                                    "); narrow the question: a shorter window, an as_of, a branch, or a more "
                                    "specific tool";
        return json({{"ok", false}, {"error", message}}).dump();
    }

    std::string expectedText(const std::string& tool, const json& args) const {
        // The reference is the dumped envelope that handleToolCall returns for the same call.
        return tools.handleToolCall(tool, args).dump();
    }
};

TEST_F(ToolText, EqualsTheDumpOfTheEnvelopeForEveryTool) {
    std::vector<std::pair<std::string, json>> calls = largeReads();
    // Besides the reads that succeed, these include a misspelt relation, a string where a number
    // belongs, an array as arguments, a missing mutation and an unknown tool, so the failure
    // envelopes must match too.
    const std::vector<std::pair<std::string, json>> others = {
        {"get_event", {{"id", "e4"}}},
        {"get_event", {{"id", "ghost"}}},
        {"get_event", {{"id", "e4"}, {"as_of", 5000}}},
        {"explain", {{"id", "e11"}}},
        {"is_refuted", {{"branch", "plan"}}},
        {"get_refuted_branches", nullptr},
        {"get_projections", nullptr},
        {"why_not", {{"id", "e1"}}},
        {"list_tools", nullptr},
        {"find_related", {{"id", "e0"}, {"relation", "Meets"}}},
        {"query_range", {{"start", "yesterday"}, {"end", 0}}},
        {"get_event", json::array()},
        {"explain_with", {{"target_id", "e1"}}},
        {"no_such_tool", nullptr},
    };
    calls.insert(calls.end(), others.begin(), others.end());
    for (const auto& [tool, args] : calls) {
        EXPECT_EQ(tools.callToolText(tool, args), expectedText(tool, args)) << tool << " " << args.dump();
    }
    // Changing calls, each applied once: the text reports what the value would.
    const json added = tools.handleToolCall("add_event", {{"id", "x"}, {"valid_from", 0}, {"valid_to", 1}});
    EXPECT_EQ(tools.callToolText("add_event", {{"id", "y"}, {"valid_from", 0}, {"valid_to", 1}}), added.dump());
    EXPECT_EQ(tools.callToolText("prune_branch", {{"branch", "later"}}), R"({"ok":true,"result":{"status":"pruned"}})");
    // The expected literal puts "error" before "ok", which is the sorted key order that dump()
    // gives.
    EXPECT_EQ(tools.callToolText("prune_branch", {{"branch", "main"}}),
              R"({"error":"prune_branch: the main branch is protected","ok":false})");
    // An empty string from checkInvariants means the store is still consistent after every call
    // above.
    EXPECT_EQ(TemporalCoreTestAccess{core}.checkInvariants(), "");
}

// The limit is on the result's own text: a result of exactly L bytes passes, L + 1 does not,
// and the refusal names the size the result would have had.
TEST_F(ToolText, RefusesAResultOneByteOverTheLimitAndNamesItsSize) {
    for (const auto& [tool, args] : largeReads()) {
        const json envelope = tools.handleToolCall(tool, args);
        ASSERT_EQ(envelope.at("ok"), true) << tool;
        // The limit applies to the dumped result alone, not to the envelope around it.
        const std::size_t size = envelope.at("result").dump().size();
        ASSERT_GT(size, 2u) << tool;  // more than an empty list
        // At a limit of exactly size bytes the full envelope comes back. At size - 1, and at 0,
        // the refusal names the real size together with the limit it exceeded.
        EXPECT_EQ(tools.callToolText(tool, args, {.max_result_bytes = size}), envelope.dump()) << tool;
        EXPECT_EQ(tools.callToolText(tool, args, {.max_result_bytes = size - 1}), tooLarge(tool, size, size - 1))
            << tool;
        EXPECT_EQ(tools.callToolText(tool, args, {.max_result_bytes = 0}), tooLarge(tool, size, 0)) << tool;
    }
    EXPECT_EQ(TemporalCoreTestAccess{core}.checkInvariants(), "");
}

// A change always runs and reports what it did; the limit and the token bound reads only.
TEST_F(ToolText, AChangeIgnoresTheLimitAndACancelledToken) {
    CancelToken token;
    token.cancel();
    // A one-byte limit and an already cancelled token together. Both changes still report success,
    // and "now" is still answered with ok.
    const ToolCallBounds bounds{.max_result_bytes = 1, .cancel = &token};
    EXPECT_EQ(tools.callToolText("add_event", {{"id", "late"}, {"valid_from", 0}, {"valid_to", 1}}, bounds),
              R"({"ok":true,"result":{"status":"added"}})");
    EXPECT_EQ(tools.callToolText("promote_branch", {{"branch", "plan"}}, bounds),
              R"({"ok":true,"result":{"status":"promoted"}})");
    // The event was really stored, not only reported as added.
    EXPECT_TRUE(core.get("late"));
    EXPECT_EQ(json::parse(tools.callToolText("now", nullptr, bounds)).at("ok"), true);
}

TEST_F(ToolText, ACancelledTokenStopsEveryReadAndLeavesTheStoreAsItWas) {
    // Snapshots taken before the cancelled reads, so any change a read makes, including
    // explain_with's added event, would show up afterwards.
    const auto before = core.getAllEvents();
    const StoreSummary summary = core.summary();
    CancelToken token;
    token.cancel();
    std::vector<std::pair<std::string, json>> reads = largeReads();
    reads.emplace_back("get_event", json{{"id", "e1"}});
    reads.emplace_back("list_tools", nullptr);
    for (const auto& [tool, args] : reads) {
        // Every read, even get_event and list_tools, gives the cancelled envelope named after its
        // tool.
        EXPECT_EQ(tools.callToolText(tool, args, {.cancel = &token}),
                  json({{"ok", false}, {"error", tool + ": cancelled"}}).dump());
    }
    EXPECT_EQ(core.getAllEvents(), before);
    EXPECT_EQ(core.summary().ids, summary.ids);
    EXPECT_FALSE(core.lookupEventId("new"));  // explain_with's mutation is gone again
    EXPECT_EQ(TemporalCoreTestAccess{core}.checkInvariants(), "");
}

// Text that is no UTF-8 can be stored from C++; the text path reports it instead of writing
// JSON that no reader accepts, and quotes a caller's bad bytes as U+FFFD.
TEST_F(ToolText, TextThatIsNotUtf8EndsAsAFailureEnvelope) {
    // addEvent accepts an id whose last byte is not UTF-8, so the store now holds text that cannot
    // be written as JSON.
    core.addEvent(makeEvent("bad\xff", 0, 1, 100));
    const json reply = json::parse(tools.callToolText("get_all_events", nullptr));
    EXPECT_EQ(reply.at("ok"), false);
    EXPECT_EQ(reply.at("error"), "get_all_events: the result holds text that is not valid UTF-8");
    // Only the first 19 bytes are compared: the 16 of "unknown tool: no" and the three that stand
    // in for the caller's bad byte.
    EXPECT_EQ(json::parse(tools.callToolText("no\xff", nullptr)).at("error").get<std::string>().substr(0, 19),
              "unknown tool: no\xef\xbf\xbd");
}

}  // namespace
}  // namespace orvelin::detail
