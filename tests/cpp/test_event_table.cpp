// The Arrow export of events tables, read here as a consumer would: through the C structs
// alone. Run under AddressSanitizer, these show that every way of releasing (early, late,
// children first, never reading) frees everything.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core_test_access.hpp"
#include "orvelin/engine/event_table.hpp"

namespace orvelin {
namespace {

// The rows tests depend on these exact versions: cause carries a type and two data entries (one
// non-ASCII), effect has two versions recorded at 2 and 3 (the first links to cause twice), and
// guess lies on what-if, which is then refuted.
TemporalCore sampleStore() {
    TemporalCore core;
    TemporalEvent cause = makeEvent("cause", 0, 5, 1);
    cause.type = "perception";
    cause.data = {{"k", "v"}, {"z", "ü"}};
    core.addEvent(cause);
    core.addEvent(makeEvent("effect", 10, 20, 2, {"cause", "cause"}));
    core.addEvent(makeEvent("effect", 10, 30, 3, {"cause"}));
    core.addEvent(makeEvent("guess", 40, 50, 4, {}, "what-if"));
    core.refuteBranch("what-if");
    return core;
}

// The text of row `row` of a utf8 array.
std::string_view textAt(const ArrowArray& array, std::int64_t row) {
    // In the Arrow utf8 layout, buffers[1] holds length + 1 int32 offsets and buffers[2] the
    // characters, so row r spans offsets[r] up to offsets[r + 1]. The validity buffer is not
    // consulted.
    const auto* offsets = static_cast<const std::int32_t*>(array.buffers[1]);
    const auto* chars = static_cast<const char*>(array.buffers[2]);
    return {chars + offsets[row], static_cast<std::size_t>(offsets[row + 1] - offsets[row])};
}

// Reads every row of child column `child` as text; the rows tests use column 0, the id.
std::vector<std::string> column(const ArrowArray& batch, int child) {
    std::vector<std::string> texts;
    for (std::int64_t row = 0; row < batch.length; ++row) texts.emplace_back(textAt(*batch.children[child], row));
    return texts;
}

// The next batch of `stream`, which the test releases.
ArrowArray nextBatch(ArrowArrayStream& stream) {
    // Zero-initialised, so that the end of the stream shows as a null release.
    ArrowArray batch{};
    // get_next returns 0 both for a batch and at the end of the stream; only release tells the two
    // apart.
    EXPECT_EQ(stream.get_next(&stream, &batch), 0);
    return batch;
}

// One parameterised case: the query and the ids it must return in order. The name becomes the
// test's suffix.
struct RowsCase {
    const char* name;
    EventTableQuery query;
    std::vector<std::string> ids;
};

class EventTableRows : public testing::TestWithParam<RowsCase> {};

TEST_P(EventTableRows, HoldTheVersionsAsked) {
    const TemporalCore core = sampleStore();
    ArrowArrayStream stream{};
    EventTable::build(core, GetParam().query).exportStream(&stream);
    ArrowArray batch = nextBatch(stream);
    EXPECT_EQ(column(batch, 0), GetParam().ids);
    batch.release(&batch);
    stream.release(&stream);
}

// Expected rows: the default query returns current versions without the refuted guess, All adds
// effect's older version, Stored also includes the refuted guess, and as of 2 µs sees only
// effect's first version. The 25..60 window meets effect's 10..30 version alone.
INSTANTIATE_TEST_SUITE_P(
    Versions, EventTableRows,
    testing::Values(RowsCase{"current", {}, {"cause", "effect"}},
                    RowsCase{"all", {.versions = TableVersions::All}, {"cause", "effect", "effect"}},
                    RowsCase{"stored", {.versions = TableVersions::Stored}, {"cause", "effect", "effect", "guess"}},
                    RowsCase{"refuted_branch", {.branch = "what-if"}, {"guess"}},
                    RowsCase{"as_of", {.as_of = timePointFromMicros(2)}, {"cause", "effect"}},
                    RowsCase{
                        "window", {.window = TimeWindow(timePointFromMicros(25), timePointFromMicros(60))}, {"effect"}},
                    RowsCase{"unknown_branch", {.branch = "nowhere"}, {}}),
    [](const testing::TestParamInfo<RowsCase>& info) { return std::string(info.param.name); });

// Stored versions cannot be combined with a branch filter, so build refuses with invalid_argument.
TEST(EventTable, StoredVersionsTakeNoFilter) {
    const TemporalCore core = sampleStore();
    EXPECT_THROW(EventTable::build(core, {.branch = "main", .versions = TableVersions::Stored}), std::invalid_argument);
}

// The store is pruned and then destroyed before anything is read, so the exported stream must hold
// its own copy of the rows.
TEST(EventTable, StaysValidAfterTheStoreIsGone) {
    ArrowArrayStream stream{};
    {
        TemporalCore core = sampleStore();
        const EventTable table = EventTable::build(core, {.versions = TableVersions::Stored});
        core.pruneBranch("main");
        table.exportStream(&stream);
    }
    ArrowArray batch = nextBatch(stream);
    ASSERT_EQ(batch.n_children, 10);
    EXPECT_EQ(column(batch, 0), (std::vector<std::string>{"cause", "effect", "effect", "guess"}));
    // data of the first row: map -> entries struct -> key, value
    const ArrowArray& entries = *batch.children[7]->children[0];
    EXPECT_EQ(textAt(*entries.children[1], 1), "ü");
    // Column 9 holds uint64 positions; the fourth row, guess, reads 3.
    const auto* positions = static_cast<const std::uint64_t*>(batch.children[9]->buffers[1]);
    EXPECT_EQ(positions[3], 3u);
    batch.release(&batch);
    stream.release(&stream);
}

TEST(EventTable, EndsAfterOneBatch) {
    const TemporalCore core = sampleStore();
    ArrowArrayStream stream{};
    EventTable::build(core, {}).exportStream(&stream);
    ArrowArray batch = nextBatch(stream);
    ASSERT_NE(batch.release, nullptr);
    // After the single batch, get_next signals the end by leaving release null.
    ArrowArray end = nextBatch(stream);
    EXPECT_EQ(end.release, nullptr);
    // A null last error means no failure occurred on this stream.
    EXPECT_EQ(stream.get_last_error(&stream), nullptr);
    stream.release(&stream);  // before the batch: the batch holds its own share
    // Releasing marks the stream released by setting its release member to null, as the Arrow C
    // interface requires.
    EXPECT_EQ(stream.release, nullptr);
    EXPECT_EQ(column(batch, 0), (std::vector<std::string>{"cause", "effect"}));
    batch.release(&batch);
}

// Two release paths that leave no leak under AddressSanitizer: a stream that is never read, and a
// schema taken from a stream and released after that stream.
TEST(EventTable, ReleasedEarlyFreesEverything) {
    const TemporalCore core = sampleStore();
    ArrowArrayStream unread{};
    EventTable::build(core, {}).exportStream(&unread);
    unread.release(&unread);

    ArrowArrayStream schema_only{};
    EventTable::build(core, {}).exportStream(&schema_only);
    ArrowSchema schema{};
    ASSERT_EQ(schema_only.get_schema(&schema_only, &schema), 0);
    schema_only.release(&schema_only);
    schema.release(&schema);
}

TEST(EventTable, ChildrenMovedOutOutliveTheirParents) {
    const TemporalCore core = sampleStore();
    ArrowArrayStream stream{};
    EventTable::build(core, {.versions = TableVersions::All}).exportStream(&stream);
    ArrowArray batch = nextBatch(stream);
    stream.release(&stream);
    // A consumer moves the type column out, then releases the batch first.
    ArrowArray type{};
    // Moving a child: copy its struct and null the original's release, so that the parent's
    // release skips it.
    std::memcpy(&type, batch.children[2], sizeof type);
    batch.children[2]->release = nullptr;
    batch.release(&batch);
    // The type column is dictionary-encoded: row 0 (cause) maps to "perception" and row 1 (effect,
    // which has no type) maps to the empty string.
    ASSERT_NE(type.dictionary, nullptr);
    const auto* indices = static_cast<const std::int32_t*>(type.buffers[1]);
    EXPECT_EQ(textAt(*type.dictionary, indices[0]), "perception");
    EXPECT_EQ(textAt(*type.dictionary, indices[1]), "");
    type.release(&type);

    ArrowSchema schema{};
    EventTable::exportSchema(&schema);
    ArrowSchema data{};
    // The same move for schema child 7, the data map, which must survive its released parent
    // schema.
    std::memcpy(&data, schema.children[7], sizeof data);
    schema.children[7]->release = nullptr;
    schema.release(&schema);
    EXPECT_STREQ(data.format, "+m");
    // The flags report that map keys are sorted.
    EXPECT_EQ(data.flags, ARROW_FLAG_MAP_KEYS_SORTED);
    EXPECT_STREQ(data.children[0]->children[1]->name, "value");
    data.release(&data);
}

TEST(EventTable, SchemaIsFixed) {
    ArrowSchema schema{};
    EventTable::exportSchema(&schema);
    std::vector<std::string> fields;
    // Each field is joined as name:format so the whole layout is checked in one comparison: u is
    // utf8, i int32, tsu:UTC microsecond timestamps in UTC, g double, +m map, +l list, and L
    // uint64.
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        fields.push_back(std::string(schema.children[i]->name) + ":" + schema.children[i]->format);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"id:u", "branch_id:i", "type:i", "valid_from:tsu:UTC",
                                                "valid_to:tsu:UTC", "recorded_at:tsu:UTC", "confidence:g", "data:+m",
                                                "causal_links:+l", "position:L"}));
    // branch_id is dictionary-encoded too: int32 indices into a utf8 dictionary.
    EXPECT_STREQ(schema.children[1]->dictionary->format, "u");
    schema.release(&schema);
}

}  // namespace
}  // namespace orvelin
