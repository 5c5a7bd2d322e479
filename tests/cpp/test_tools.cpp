// The JSON codec of the tool adapter: timestamp text and nanoseconds, relation names and the
// event object. The dispatcher itself is tested from Python.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/json_codec.hpp"

namespace orvelin::detail {
namespace {

using nlohmann::json;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

TimePoint micros(std::int64_t count) { return timePointFromMicros(count); }

// 2024-01-02T03:04:05Z in seconds since the epoch.
constexpr std::int64_t kJan2 = 1'704'164'645;

std::int64_t parsedMicros(const json& value) { return toMicros(parseTimestamp(value)); }

// The message of the std::runtime_error that `fn` throws ("" if it throws nothing).
template <typename Fn>
std::string runtimeErrorOf(Fn&& fn) {
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The what() of the JSON library exception that `fn` throws ("" if it throws nothing).
template <typename Fn>
std::string jsonErrorOf(Fn&& fn) {
    try {
        fn();
    } catch (const json::exception& e) {
        return e.what();
    }
    return "";
}

// The timestamp recipe of the platform: gmtime_r, strftime and snprintf.
std::string platformFormat(std::int64_t count) {
    std::int64_t seconds = count / 1'000'000;
    std::int64_t rest = count % 1'000'000;
    if (rest < 0) {
        --seconds;
        rest += 1'000'000;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03ldZ", date, static_cast<long>(rest / 1000));
    return text;
}

// ---- formatTimestamp --------------------------------------------------------------------

struct FormatCase {
    std::int64_t micros;
    const char* text;
};

class FormatTimestamp : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTimestamp, WritesTheExpectedText) {
    EXPECT_EQ(formatTimestamp(micros(GetParam().micros)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatTimestamp,
    ::testing::Values(
        FormatCase{0, "1970-01-01T00:00:00.000Z"},
        FormatCase{999, "1970-01-01T00:00:00.000Z"},
        FormatCase{1000, "1970-01-01T00:00:00.001Z"},
        FormatCase{-1, "1969-12-31T23:59:59.999Z"},
        FormatCase{-500'000, "1969-12-31T23:59:59.500Z"},
        FormatCase{-1'000'000, "1969-12-31T23:59:59.000Z"},
        FormatCase{-1'000'001, "1969-12-31T23:59:58.999Z"},
        FormatCase{1'709'294'400'250'700, "2024-03-01T12:00:00.250Z"},
        FormatCase{1'709'164'800'000'000, "2024-02-29T00:00:00.000Z"},
        FormatCase{253'402'300'799'999'999, "9999-12-31T23:59:59.999Z"},
        FormatCase{-30'610'224'000'000'000, "1000-01-01T00:00:00.000Z"},
        // Years below 1000 keep four digits.
        FormatCase{-30'610'224'000'000'001, "0999-12-31T23:59:59.999Z"},
        FormatCase{-59'011'459'200'000'000, "0100-01-01T00:00:00.000Z"},
        FormatCase{-62'135'596'800'000'000, "0001-01-01T00:00:00.000Z"},
        FormatCase{-62'167'219'200'000'000, "0000-01-01T00:00:00.000Z"},
        // Outside 0..9999 the year is written in plain decimal.
        FormatCase{253'402'300'800'000'000, "10000-01-01T00:00:00.000Z"},
        FormatCase{-62'167'219'200'000'001, "-1-12-31T23:59:59.999Z"},
        FormatCase{kInt64Max, "294247-01-10T04:00:54.775Z"},
        FormatCase{kInt64Min, "-290308-12-21T19:59:05.224Z"}));

TEST(FormatTimestampRecipe, MatchesTheRecipeForFourDigitYears) {
    // Years 1000..9999, both sides of the epoch, microsecond grain.
    constexpr std::int64_t lowest = -30'610'224'000'000'000;
    constexpr std::int64_t highest = 253'402'300'799'999'999;
    std::mt19937_64 random(20240102);
    std::uniform_int_distribution<std::int64_t> anywhere(lowest, highest);
    std::uniform_int_distribution<std::int64_t> near_epoch(-5'000'000'000'000, 5'000'000'000'000);
    for (int i = 0; i < 20'000; ++i) {
        const std::int64_t count = i % 2 == 0 ? anywhere(random) : near_epoch(random);
        ASSERT_EQ(formatTimestamp(micros(count)), platformFormat(count)) << count;
    }
    for (std::int64_t count : {lowest, highest, std::int64_t{0}, std::int64_t{-1}}) {
        EXPECT_EQ(formatTimestamp(micros(count)), platformFormat(count)) << count;
    }
}

TEST(FormatTimestampRecipe, EveryFormattedTimeReadsBackToTheMillisecond) {
    constexpr std::int64_t lowest = -62'167'219'200'000'000;  // 0000-01-01
    constexpr std::int64_t highest = 253'402'300'799'999'999;  // 9999-12-31
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> anywhere(lowest, highest);
    for (int i = 0; i < 20'000; ++i) {
        const std::int64_t count = anywhere(random);
        const std::int64_t millis_floor = count - ((count % 1000) + 1000) % 1000;
        ASSERT_EQ(parsedMicros(formatTimestamp(micros(count))), millis_floor) << count;
    }
}

// ---- timestampNanos ---------------------------------------------------------------------

TEST(TimestampNanos, IsMicrosTimesAThousandWhileItFits) {
    EXPECT_EQ(timestampNanos(micros(0)), 0);
    EXPECT_EQ(timestampNanos(micros(-1)), -1000);
    EXPECT_EQ(timestampNanos(micros(1'700'000'000'123'456)), 1'700'000'000'123'456'000);
    EXPECT_EQ(timestampNanos(micros(kInt64Max / 1000)), kInt64Max / 1000 * 1000);
    EXPECT_EQ(timestampNanos(micros(kInt64Min / 1000)), kInt64Min / 1000 * 1000);
}

TEST(TimestampNanos, SaturatesAtTheNearestLimit) {
    EXPECT_EQ(timestampNanos(micros(kInt64Max / 1000 + 1)), kInt64Max);
    EXPECT_EQ(timestampNanos(micros(kInt64Max)), kInt64Max);
    EXPECT_EQ(timestampNanos(micros(kInt64Min / 1000 - 1)), kInt64Min);
    EXPECT_EQ(timestampNanos(micros(kInt64Min)), kInt64Min);
}

// ---- parseTimestamp: text ----------------------------------------------------------------

struct ParseCase {
    const char* text;
    std::int64_t micros;
};

class ParseTimestampText : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTimestampText, ReadsTheInstant) { EXPECT_EQ(parsedMicros(GetParam().text), GetParam().micros); }

constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kJan2Micros = kJan2 * kSecond;

INSTANTIATE_TEST_SUITE_P(
    Zones, ParseTimestampText,
    ::testing::Values(ParseCase{"2024-01-02T03:04:05", kJan2Micros},
                      ParseCase{"2024-01-02T03:04:05Z", kJan2Micros},
                      ParseCase{"2024-01-02T03:04:05z", kJan2Micros},
                      ParseCase{"2024-01-02T05:04:05+02:00", kJan2Micros},
                      ParseCase{"2024-01-02T05:04:05+0200", kJan2Micros},
                      ParseCase{"2024-01-02T05:04:05+02", kJan2Micros},
                      ParseCase{"2024-01-02T03:04:05+00:00", kJan2Micros},
                      ParseCase{"2024-01-02T03:04:05-00:00", kJan2Micros},
                      ParseCase{"2024-01-01T21:34:05-05:30", kJan2Micros},
                      ParseCase{"2024-01-01T21:34:05-0530", kJan2Micros},
                      ParseCase{"2024-01-02T03:04:05+02:00", kJan2Micros - 2 * 3600 * kSecond},
                      ParseCase{"2024-01-02T03:04:05.250+02:00", kJan2Micros - 2 * 3600 * kSecond + 250'000},
                      ParseCase{"2024-01-02T03:04:05+23:59", kJan2Micros - (23 * 3600 + 59 * 60) * kSecond},
                      ParseCase{"2024-01-02T03:04:05-23:59", kJan2Micros + (23 * 3600 + 59 * 60) * kSecond},
                      // An offset can carry the instant across the epoch.
                      ParseCase{"1970-01-01T00:30:00+01:00", -1800 * kSecond}));

INSTANTIATE_TEST_SUITE_P(
    Fractions, ParseTimestampText,
    ::testing::Values(ParseCase{"2024-01-02T03:04:05.5Z", kJan2Micros + 500'000},
                      ParseCase{"2024-01-02T03:04:05.05Z", kJan2Micros + 50'000},
                      ParseCase{"2024-01-02T03:04:05.123Z", kJan2Micros + 123'000},
                      ParseCase{"2024-01-02T03:04:05.123999Z", kJan2Micros + 123'000},
                      ParseCase{"2024-01-02T03:04:05.999999999999999999999", kJan2Micros + 999'000},
                      ParseCase{"2024-01-02T03:04:05.Z", kJan2Micros},
                      ParseCase{"2024-01-02T03:04:05.", kJan2Micros},
                      ParseCase{"2024-01-02T03:04:05.+01:00", kJan2Micros - 3600 * kSecond},
                      ParseCase{"1969-12-31T23:59:59.500Z", -500'000},
                      ParseCase{"1969-12-31T23:59:59.999Z", -1000},
                      ParseCase{"1970-01-01T00:00:00.000Z", 0}));

// The date and time fields follow the platform reader's field rules and are normalised.
INSTANTIATE_TEST_SUITE_P(
    Calendar, ParseTimestampText,
    ::testing::Values(ParseCase{"2024-02-29T00:00:00Z", 1'709'164'800 * kSecond},
                      ParseCase{"2024-02-30T00:00:00Z", 1'709'251'200 * kSecond},  // March 1
                      ParseCase{"2023-02-31T00:00:00Z", 1'677'801'600 * kSecond},  // March 3
                      ParseCase{"2024-01-02T03:04:60Z", kJan2Micros + 55 * kSecond},
                      ParseCase{"2024-1-2T3:4:5Z", kJan2Micros},
                      ParseCase{"2024-01- 2T03:04:05", kJan2Micros},
                      ParseCase{" 2024-01-02T03:04:05", kJan2Micros},
                      ParseCase{"0999-12-31T23:59:59.999Z", -30'610'224'000'001'000},
                      ParseCase{"0000-01-01T00:00:00Z", -62'167'219'200 * kSecond},
                      ParseCase{"9999-12-31T23:59:59.999Z", 253'402'300'799'999'000}));

class ParseTimestampBadText : public ::testing::TestWithParam<std::string> {};

TEST_P(ParseTimestampBadText, FailsNamingTheWholeText) {
    const std::string text = GetParam();
    // what() is a C string, so a message is cut at an embedded NUL.
    EXPECT_EQ(runtimeErrorOf([&] { parseTimestamp(text); }), "bad ISO timestamp: " + std::string(text.c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    DateAndTime, ParseTimestampBadText,
    ::testing::Values("2024-01-02 03:04:05", "2024-01-02", "", "T", "2024-01-02T03:04", "2024-13-02T03:04:05",
                      "2024-00-02T03:04:05", "2024-01-00T03:04:05", "2024-01-32T03:04:05", "2024-01-02T24:00:00",
                      "2024-01-02T03:60:05", "2024-01-02T03:04:62", "2024-01-02t03:04:05", "12024-01-02T03:04:05",
                      "-001-01-01T00:00:00", "+2024-01-02T03:04:05", "2024/01/02T03:04:05", "now"));

INSTANTIATE_TEST_SUITE_P(
    Trailing, ParseTimestampBadText,
    ::testing::Values("2024-01-02T03:04:05 ", "2024-01-02T03:04:05Z ", "2024-01-02T03:04:05ZZ",
                      "2024-01-02T03:04:05 UTC", "2024-01-02T03:04:05GMT", "2024-01-02T03:04:05.123 Z",
                      "2024-01-02T03:04:05.123456789junk", "2024-01-02T03:04:05,5Z", "2024-01-02T03:04:056",
                      std::string("2024-01-02T03:04:05\0Z", 21), std::string("2024-01-02T03:04:05Z\0", 21)));

INSTANTIATE_TEST_SUITE_P(
    Offsets, ParseTimestampBadText,
    ::testing::Values("2024-01-02T03:04:05+", "2024-01-02T03:04:05-", "2024-01-02T03:04:05+2",
                      "2024-01-02T03:04:05+2:00", "2024-01-02T03:04:05+020", "2024-01-02T03:04:05+02:0",
                      "2024-01-02T03:04:05+02:", "2024-01-02T03:04:05+02:000", "2024-01-02T03:04:05+02:00:00",
                      "2024-01-02T03:04:05+02:00Z", "2024-01-02T03:04:05+24:00", "2024-01-02T03:04:05+99",
                      "2024-01-02T03:04:05+02:60", "2024-01-02T03:04:05-0960", "2024-01-02T03:04:05+02-00",
                      "2024-01-02T03:04:05+ 2:00", "2024-01-02T03:04:05Z+02:00", "2024-01-02T03:04:05 +02:00"));

// The date part reads exactly what strptime("%Y-%m-%dT%H:%M:%S") followed by timegm reads.
TEST(ParseTimestampText, AgreesWithThePlatformReaderOnTheDatePart) {
    const std::vector<std::string> pieces = {"0",  "1",  "2",  "9",  "00", "01", "12", "13", "19", "23", "24", "29",
                                             "30", "31", "32", "59", "60", "61", "62", "99", "2024", "0999",
                                             "9999", "10000", " 7", "\t4", "", "-3", "+3", "1 "};
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    int accepted = 0;
    for (int i = 0; i < 50'000; ++i) {
        const std::string text = pieces[pick(random)] + "-" + pieces[pick(random)] + "-" + pieces[pick(random)] +
                                 "T" + pieces[pick(random)] + ":" + pieces[pick(random)] + ":" + pieces[pick(random)];
        std::tm tm{};
        const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
        if (rest == nullptr) {
            ASSERT_EQ(runtimeErrorOf([&] { parseTimestamp(text); }), "bad ISO timestamp: " + text);
        } else if (*rest == '\0') {
            ++accepted;
            ASSERT_EQ(parsedMicros(text), static_cast<std::int64_t>(timegm(&tm)) * kSecond) << text;
        }
    }
    EXPECT_GT(accepted, 100);  // the corpus does reach the accepting paths
}

// ---- parseTimestamp: integers and other types -------------------------------------------

TEST(ParseTimestampNanos, DividesByAThousandTowardZero) {
    EXPECT_EQ(parsedMicros(1'700'000'000'123'456'789), 1'700'000'000'123'456);
    EXPECT_EQ(parsedMicros(1999), 1);
    EXPECT_EQ(parsedMicros(-1500), -1);
    EXPECT_EQ(parsedMicros(-999), 0);
    EXPECT_EQ(parsedMicros(0), 0);
    EXPECT_EQ(parsedMicros(kInt64Max), kInt64Max / 1000);
    EXPECT_EQ(parsedMicros(kInt64Min), kInt64Min / 1000);
}

TEST(ParseTimestampNanos, ReadsUnsignedIntegersAboveTheSignedRangeExactly) {
    const json above = std::uint64_t{9'223'372'036'854'775'808u};
    ASSERT_TRUE(above.is_number_unsigned());
    EXPECT_EQ(parsedMicros(above), 9'223'372'036'854'775);
    EXPECT_EQ(parsedMicros(json(std::numeric_limits<std::uint64_t>::max())), 18'446'744'073'709'551);
    EXPECT_EQ(parsedMicros(json::parse("1700000000123456789")), 1'700'000'000'123'456);
}

TEST(ParseTimestampNanos, RefusesEveryOtherJsonType) {
    for (const json& value : {json(1.5e18), json(1000.0), json(1.7e18), json(true), json(nullptr), json::object(),
                              json::array(), json::array({1}), json::parse("-0.0")}) {
        EXPECT_EQ(runtimeErrorOf([&] { parseTimestamp(value); }), "timestamp must be ISO string or int64 nanoseconds")
            << value.dump();
    }
}

// ---- parseAllenRelation -----------------------------------------------------------------

TEST(ParseAllenRelation, MapsEverySnakeCaseName) {
    const std::vector<std::string> names = {"precedes", "meets",    "overlaps", "finished_by",   "contains",
                                            "starts",   "equals",   "started_by", "during",      "finishes",
                                            "overlapped_by", "met_by", "preceded_by"};
    for (std::size_t value = 0; value < names.size(); ++value) {
        EXPECT_EQ(static_cast<std::size_t>(parseAllenRelation(names[value])), value) << names[value];
    }
}

TEST(ParseAllenRelation, RefusesAnyOtherName) {
    for (const std::string name : {"Precedes", "PRECEDES", "", "met by", "metby", "precedes ", "FinishedBy"}) {
        EXPECT_EQ(runtimeErrorOf([&] { parseAllenRelation(name); }), "unknown Allen relation: " + name);
    }
}

// ---- eventToJson ------------------------------------------------------------------------

TemporalEvent sampleEvent() {
    TemporalEvent event;
    event.id = "door-opened";
    event.valid_from = micros(1'709'294'400'250'700);
    event.valid_to = micros(-1);
    event.recorded_at = micros(kInt64Max);
    event.type = "perception";
    event.data = {{"where", "hall"}, {"by", "cat"}};
    event.causal_links = {"b", "a", "b"};
    event.branch_id = "guess";
    event.confidence = 0.25;
    return event;
}

TEST(EventToJson, WritesAllTwelveMembersInKeyOrder) {
    const json j = eventToJson(sampleEvent());
    EXPECT_EQ(j.dump(),
              R"({"branch_id":"guess","causal_links":["b","a","b"],"confidence":0.25,)"
              R"("data":{"by":"cat","where":"hall"},"id":"door-opened",)"
              R"("recorded_at":"294247-01-10T04:00:54.775Z","recorded_at_ns":9223372036854775807,)"
              R"("type":"perception","valid_from":"2024-03-01T12:00:00.250Z",)"
              R"("valid_from_ns":1709294400250700000,"valid_to":"1969-12-31T23:59:59.999Z","valid_to_ns":-1000})");
}

TEST(EventToJson, WritesEmptyMembersAndAFloatingConfidence) {
    const json j = eventToJson(TemporalEvent{});
    EXPECT_EQ(j.size(), 12u);
    EXPECT_EQ(j.at("type"), "");
    EXPECT_TRUE(j.at("data").is_object() && j.at("data").empty());
    EXPECT_TRUE(j.at("causal_links").is_array() && j.at("causal_links").empty());
    EXPECT_EQ(j.at("branch_id"), "main");
    EXPECT_TRUE(j.at("confidence").is_number_float());
    EXPECT_EQ(j.at("confidence").get<double>(), 1.0);
    EXPECT_EQ(j.at("valid_from"), "1970-01-01T00:00:00.000Z");
    EXPECT_TRUE(j.at("valid_from_ns").is_number_integer());
    EXPECT_EQ(j.at("valid_from_ns"), 0);
}

// ---- eventFromJson ----------------------------------------------------------------------

TEST(EventFromJson, FillsDefaultsForAMinimalObject) {
    const TimePoint before = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    const TemporalEvent event = eventFromJson(json{{"id", "e"}, {"valid_from", 0}, {"valid_to", 1000}});
    const TimePoint after = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    EXPECT_EQ(event.id, "e");
    EXPECT_EQ(toMicros(event.valid_from), 0);
    EXPECT_EQ(toMicros(event.valid_to), 1);
    EXPECT_EQ(event.type, "");
    EXPECT_TRUE(event.data.empty());
    EXPECT_TRUE(event.causal_links.empty());
    EXPECT_EQ(event.branch_id, "main");
    EXPECT_EQ(event.confidence, 1.0);
    EXPECT_GE(event.recorded_at, before);
    EXPECT_LE(event.recorded_at, after);
}

TEST(EventFromJson, ReadsEveryMemberAndIgnoresTheRest) {
    const json j = json::parse(R"({
        "id": "x", "valid_from": "2024-01-02T03:04:05Z", "valid_to": "2024-01-02T05:04:05+02:00",
        "recorded_at": 5000, "type": "action", "data": {"k": "v", "a": "b"},
        "causal_links": ["p", "q", "p"], "branch_id": "plan", "confidence": 0.5,
        "valid_from_ns": 123, "unknown": [1, 2]})");
    const TemporalEvent event = eventFromJson(j);
    EXPECT_EQ(event.id, "x");
    EXPECT_EQ(toMicros(event.valid_from), kJan2Micros);
    EXPECT_EQ(toMicros(event.valid_to), kJan2Micros);
    EXPECT_EQ(toMicros(event.recorded_at), 5);
    EXPECT_EQ(event.type, "action");
    EXPECT_EQ(event.data, (std::map<std::string, std::string>{{"a", "b"}, {"k", "v"}}));
    EXPECT_EQ(event.causal_links, (std::vector<std::string>{"p", "q", "p"}));
    EXPECT_EQ(event.branch_id, "plan");
    EXPECT_EQ(event.confidence, 0.5);
}

TEST(EventFromJson, RoundTripKeepsFieldsButDropsSubMilliseconds) {
    const TemporalEvent original = [] {
        TemporalEvent e = sampleEvent();
        e.recorded_at = micros(1'700'000'000'123'456);
        return e;
    }();
    const TemporalEvent back = eventFromJson(eventToJson(original));
    EXPECT_EQ(back.id, original.id);
    EXPECT_EQ(toMicros(back.valid_from), 1'709'294'400'250'000);
    EXPECT_EQ(toMicros(back.valid_to), -1000);
    EXPECT_EQ(toMicros(back.recorded_at), 1'700'000'000'123'000);
    EXPECT_EQ(back.type, original.type);
    EXPECT_EQ(back.data, original.data);
    EXPECT_EQ(back.causal_links, original.causal_links);
    EXPECT_EQ(back.branch_id, original.branch_id);
    EXPECT_EQ(back.confidence, original.confidence);
}

TEST(EventFromJson, ReadsLinksInTheLibrarysIterationOrder) {
    const auto links = [](const json& value) {
        return eventFromJson(json{{"id", "e"}, {"valid_from", 0}, {"valid_to", 0}, {"causal_links", value}}).causal_links;
    };
    EXPECT_EQ(links("e1"), std::vector<std::string>{"e1"});
    EXPECT_TRUE(links(nullptr).empty());
    EXPECT_TRUE(links(json::array()).empty());
    EXPECT_EQ(links(json{{"z", "first"}, {"a", "second"}}), (std::vector<std::string>{"second", "first"}));
}

TEST(EventFromJson, IgnoresDataThatIsNoObject) {
    for (const json& data : {json::array({"a", "b"}), json(nullptr), json("text"), json(3)}) {
        const TemporalEvent event =
            eventFromJson(json{{"id", "e"}, {"valid_from", 0}, {"valid_to", 0}, {"data", data}});
        EXPECT_TRUE(event.data.empty()) << data.dump();
    }
}

TEST(EventFromJson, AcceptsEveryKindOfJsonNumberAsConfidence) {
    const auto confidence = [](const json& value) {
        return eventFromJson(json{{"id", "e"}, {"valid_from", 0}, {"valid_to", 0}, {"confidence", value}}).confidence;
    };
    EXPECT_EQ(confidence(1), 1.0);
    EXPECT_EQ(confidence(-2), -2.0);
    EXPECT_EQ(confidence(std::uint64_t{3}), 3.0);
    EXPECT_EQ(confidence(1.5), 1.5);
}

struct BadEventCase {
    const char* json_text;
    const char* message;
};

class EventFromJsonErrors : public ::testing::TestWithParam<BadEventCase> {};

TEST_P(EventFromJsonErrors, ReportsTheFirstFailingMember) {
    const json j = json::parse(GetParam().json_text);
    std::string message;
    try {
        eventFromJson(j);
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_EQ(message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventFromJsonErrors,
    ::testing::Values(
        BadEventCase{R"("text")", "[json.exception.type_error.304] cannot use at() with string"},
        BadEventCase{R"(null)", "[json.exception.type_error.304] cannot use at() with null"},
        BadEventCase{R"([1])", "[json.exception.type_error.304] cannot use at() with array"},
        BadEventCase{R"({})", "[json.exception.out_of_range.403] key 'id' not found"},
        BadEventCase{R"({"id": 5})", "[json.exception.type_error.302] type must be string, but is number"},
        BadEventCase{R"({"id": "e"})", "[json.exception.out_of_range.403] key 'valid_from' not found"},
        BadEventCase{R"({"id": "e", "valid_from": 0})", "[json.exception.out_of_range.403] key 'valid_to' not found"},
        BadEventCase{R"({"id": "e", "valid_from": 1.0, "valid_to": "x"})",
                     "timestamp must be ISO string or int64 nanoseconds"},
        BadEventCase{R"({"id": "e", "valid_from": 0, "valid_to": "2024-01-02"})", "bad ISO timestamp: 2024-01-02"},
        BadEventCase{R"({"id": "e", "valid_from": 0, "valid_to": 0, "recorded_at": null, "type": 1})",
                     "timestamp must be ISO string or int64 nanoseconds"},
        BadEventCase{R"({"id": "e", "valid_from": 0, "valid_to": 0, "type": null, "data": {"k": 1}})",
                     "[json.exception.type_error.302] type must be string, but is null"},
        BadEventCase{R"({"id": "e", "valid_from": 0, "valid_to": 0, "data": {"k": 1}, "causal_links": 1})",
                     "[json.exception.type_error.302] type must be string, but is number"},
        BadEventCase{R"({"id": "e", "valid_from": 0, "valid_to": 0, "causal_links": true})",
                     "[json.exception.type_error.302] type must be string, but is boolean"},
        BadEventCase{R"({"id": "e", "valid_from": 0, "valid_to": 0, "causal_links": ["a", null]})",
                     "[json.exception.type_error.302] type must be string, but is null"},
        BadEventCase{R"({"id": "e", "valid_from": 0, "valid_to": 0, "branch_id": ["b"], "confidence": "x"})",
                     "[json.exception.type_error.302] type must be string, but is array"},
        BadEventCase{R"({"id": "e", "valid_from": 0, "valid_to": 0, "confidence": true})",
                     "[json.exception.type_error.302] type must be number, but is boolean"},
        BadEventCase{R"({"id": "e", "valid_from": 0, "valid_to": 0, "confidence": "0.5"})",
                     "[json.exception.type_error.302] type must be number, but is string"},
        BadEventCase{R"({"id": "e", "valid_from": 0, "valid_to": 0, "confidence": null})",
                     "[json.exception.type_error.302] type must be number, but is null"}));

}  // namespace
}  // namespace orvelin::detail
