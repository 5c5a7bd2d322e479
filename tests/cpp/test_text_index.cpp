// The text index's parts: the tokenizer's normalisation, words and stems, and the posting
// lists' encoding through appends, take-backs and renumbering.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orvelin/core/detail/event_storage.hpp"
#include "orvelin/core/detail/text_index.hpp"
#include "orvelin/core/detail/text_tokenizer.hpp"

namespace orvelin::detail {
namespace {

// Each case gives its own test name, whether stemming is on, the input text, and the exact list of
// terms expected in order; the lambda at the end of the instantiation turns the name into the
// test's suffix.
struct TokenizeCase {
    const char* name;
    bool stemming;
    std::string text;
    std::vector<std::string> terms;
};

class Tokenize : public ::testing::TestWithParam<TokenizeCase> {};

// The tokenizer writes into a vector the caller owns, so a fresh empty vector per case lets the
// whole list, order included, be compared at once.
TEST_P(Tokenize, GivesTheTerms) {
    TextTokenizer tokenizer(GetParam().stemming);
    std::vector<std::string> terms;
    tokenizer.tokenize(GetParam().text, terms);
    EXPECT_EQ(terms, GetParam().terms);
}

// The two "taxi-booked" cases show that splitting at punctuation happens before stemming: "booked"
// stays whole without stemming and becomes "book" with it. The last case shows that text made only
// of separators gives no terms, even with stemming on.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tokenize,
    ::testing::Values(
        TokenizeCase{"IdSplitsAtPunctuation", false, "taxi-booked", {"taxi", "booked"}},
        TokenizeCase{"StemsEnglish", true, "taxi-booked Running cars", {"taxi", "book", "run", "car"}},
        TokenizeCase{"FoldsCase", false, "BERLIN Berlin", {"berlin", "berlin"}},
        TokenizeCase{"EverySeparatorSplits", false, "a_b.c/d's  e\t7x", {"a", "b", "c", "d", "s", "e", "7x"}},
        TokenizeCase{"FoldsSharpS", false, "Straße", {"strasse"}},
        TokenizeCase{"NormalisesCompatibilityForms",
                     false,
                     "\xef\xac\x81le \xef\xbc\xa6\xef\xbd\x95\xef\xbd\x8c\xef\xbd\x8c",
                     {"file", "full"}},
        TokenizeCase{"ComposesAccents", false, "cafe\xcc\x81 caf\xc3\xa9", {"caf\xc3\xa9", "caf\xc3\xa9"}},
        TokenizeCase{"KeepsOtherScripts",
                     false,
                     "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0, \xe6\x9d\xb1\xe4\xba\xac",
                     {"\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "\xe6\x9d\xb1\xe4\xba\xac"}},
        TokenizeCase{"ReadsOnlyTheAsciiWordsOfBrokenText",
                     false,
                     "ab\xff"
                     "cd ef",
                     {"ab", "cd", "ef"}},
        TokenizeCase{"EmptyAndPunctuationGiveNothing", true, " -- !? ", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy and the original must give the same terms for the same word, and stemming() reports the
// flag each tokenizer was built with.
TEST(TextTokenizer, CopiesKeepTheirOwnStemmer) {
    TextTokenizer original(true);
    TextTokenizer copy = original;
    std::vector<std::string> a;
    std::vector<std::string> b;
    original.tokenize("jumping", a);
    copy.tokenize("jumping", b);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(copy.stemming());
    EXPECT_FALSE(TextTokenizer(false).stemming());
}

// A store's records, just enough for the text index: id, type and data values.
struct Records {
    EventStorage storage;
    // Interns the id, the type and each data key into the storage's dictionaries, pushes one
    // record with an empty second argument, and returns the new record's position, which is the
    // number the text index posts under.
    std::uint32_t add(const std::string& id, const std::string& type, const std::map<std::string, std::string>& data) {
        RecordColumns::Fixed fixed;
        fixed.id = storage.event_ids.intern(id);
        fixed.type = storage.types.intern(type);
        std::vector<DataEntry> entries;
        for (const auto& [key, value] : data) entries.push_back({storage.keys.intern(key), value});
        storage.records.push(fixed, {}, entries);
        return static_cast<std::uint32_t>(storage.records.size() - 1);
    }
};

// Walks one term's posting list with a Cursor and collects each (position, frequency) pair in
// decoded order. A term with no list gives an empty vector.
std::vector<std::pair<std::uint32_t, std::uint32_t>> postingsOf(const TextIndex& index, const std::string& term) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    const TextIndex::Postings* postings = index.find(term);
    if (postings == nullptr) return entries;
    for (TextIndex::Cursor cursor(*postings); cursor.more();) {
        std::uint32_t p = 0;
        std::uint32_t frequency = 0;
        cursor.next(p, frequency);
        entries.emplace_back(p, frequency);
    }
    return entries;
}

// The type, the id and the data values are tokenised, and the data keys are not. In record 0,
// "red" occurs twice in the text, so its frequency is 2; "car" is counted once from the text and
// once from the id "car-1".
TEST(TextIndex, PostsPositionsWithCountsAndLengths) {
    Records records;
    TextIndex index(false);
    index.append(records.storage, records.add("car-1", "note", {{"text", "red car, red door"}}));
    index.append(records.storage, records.add("bike", "note", {{"a", "blue"}, {"b", "red"}}));
    using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(postingsOf(index, "red"), (Entries{{0, 2}, {1, 1}}));
    EXPECT_EQ(postingsOf(index, "car"), (Entries{{0, 2}}));  // the data and the id
    EXPECT_EQ(postingsOf(index, "note"), (Entries{{0, 1}, {1, 1}}));
    EXPECT_EQ(index.find("text"), nullptr);  // keys are not searchable
    EXPECT_EQ(index.lengthOf(0), 7U);        // note, red, car, red, door, car, 1
    EXPECT_EQ(index.lengthOf(1), 4U);
    // The total length is the sum of the record lengths: 7 for record 0 plus 4 for record 1 (note,
    // bike, blue, red) gives 11.
    EXPECT_EQ(index.totalLength(), 11U);
}

// Gaps above 127 take more than one byte; far apart positions must still decode.
TEST(TextIndex, DecodesLongGaps) {
    Records records;
    TextIndex index(false);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    // Positions run from 0 to 39999, and "rare" falls on every 9973rd one (0, 9973, 19946, 29919,
    // 39892). Gaps of 9973 need several bytes. "common" has gaps of 1, and a gap of 2 across each
    // rare slot.
    for (std::uint32_t i = 0; i < 40000; ++i) {
        const bool rare = i % 9973 == 0;
        index.append(records.storage, records.add("e" + std::to_string(i), rare ? "rare" : "common", {}));
        if (rare) expected.emplace_back(i, 1);
    }
    EXPECT_EQ(postingsOf(index, "rare"), expected);
    // Every record that is not rare is common, so the common list holds 40000 minus the five rare
    // positions.
    EXPECT_EQ(postingsOf(index, "common").size(), 40000 - expected.size());
}

TEST(TextIndex, TakingBackTheLastAppendRestoresTheIndex) {
    Records records;
    TextIndex index(true);
    index.append(records.storage, records.add("a", "booking", {{"city", "Berlin"}}));
    // The copy taken after one append is the reference. After takeBackLast the index must equal it
    // in everything sameAs compares, so "unseen", a word only the second record holds, must leave
    // the vocabulary.
    const TextIndex before = index;
    index.append(records.storage, records.add("b", "booking", {{"city", "Paris unseen"}}));
    EXPECT_NE(index.find("unseen"), nullptr);
    index.takeBackLast();
    // The storage is cut back by a separate call, so that it again holds only the one record the
    // index still covers.
    records.storage.records.truncate(1);
    EXPECT_TRUE(index.sameAs(before));
    EXPECT_EQ(index.find("unseen"), nullptr);
    EXPECT_EQ(index.size(), 1U);
}

TEST(TextIndex, RemapDropsAndRenumbersLikeARebuild) {
    Records records;
    TextIndex index(true);
    // The 300 records cycle through 50 ids and seven data words. Every third position (0, 3, 6,
    // ...) gets the type "gone" and the rest get "kept".
    for (int i = 0; i < 300; ++i) {
        index.append(records.storage, records.add("id" + std::to_string(i % 50), i % 3 == 0 ? "gone" : "kept",
                                                  {{"v", "word" + std::to_string(i % 7)}}));
    }
    std::vector<std::uint32_t> new_position(300);
    std::uint32_t next = 0;
    constexpr std::uint32_t kGone = 0xffffffffU;
    // Each old position maps to its place among the kept records, or to kGone. For example,
    // positions 0 to 4 map to gone, 0, 1, gone, 2, which leaves 200 kept records numbered 0 to
    // 199.
    for (std::uint32_t p = 0; p < 300; ++p) new_position[p] = p % 3 == 0 ? kGone : next++;
    // The storage is compacted with the same rule, so that a rebuild from it numbers the records
    // exactly as the remapped index does.
    records.storage.records.compact([&](std::size_t p) { return new_position[p] != kGone; });
    index.remap(new_position, kGone);
    TextIndex fresh(true);
    fresh.rebuild(records.storage);
    // Comparing against a fresh rebuild shows that remap reaches the same postings, lengths and
    // vocabulary as indexing the kept records from scratch.
    EXPECT_TRUE(index.sameAs(fresh));
    EXPECT_EQ(index.find("gone"), nullptr);  // a word no kept version holds leaves the vocabulary
}

}  // namespace
}  // namespace orvelin::detail
