// The text index: posting lists of delta-encoded positions, kept in step with the records.
#include "orvelin/core/detail/text_index.hpp"

#include <algorithm>

namespace orvelin::detail {

namespace {

// Writes value as LEB128, seven bits per byte from the low end, with the high bit set on every
// byte but the last. For example, 300 becomes 0xAC then 0x02. A 32-bit value takes at most five
// bytes.
void putVarint(std::vector<std::uint8_t>& out, std::uint32_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// Reads one LEB128 number and leaves `at` just past its last byte. The caller must point it at a
// whole encoding, since nothing here checks for the end of the buffer.
std::uint32_t getVarint(const std::uint8_t*& at) noexcept {
    std::uint32_t value = 0;
    for (int shift = 0;; shift += 7) {
        const std::uint8_t byte = *at++;
        value |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return value;
    }
}

}  // namespace

// The first entry of a list holds its position whole, and each later entry holds the gap from the
// one before, so started_ decides whether to add. Each position is followed by its frequency. For
// example, positions 5 and 8 are stored as 5, f, 3, f.
void TextIndex::Cursor::next(std::uint32_t& position, std::uint32_t& frequency) noexcept {
    const std::uint32_t gap = getVarint(at_);
    position_ = started_ ? position_ + gap : gap;
    started_ = true;
    position = position_;
    frequency = getVarint(at_);
}

const TextIndex::Postings* TextIndex::find(std::string_view term) const noexcept {
    const auto number = terms_.find(term);
    if (!number) return nullptr;
    return &postings_[*number];
}

// Keeps each term once, in order of first appearance, so a word repeated in a query is scored only
// once.
std::vector<std::string> TextIndex::termsOf(std::string_view text) {
    std::vector<std::string> terms;
    tokenizer_.tokenize(text, terms);
    std::vector<std::string> distinct;
    for (std::string& term : terms) {
        if (std::find(distinct.begin(), distinct.end(), term) == distinct.end()) distinct.push_back(std::move(term));
    }
    return distinct;
}

// Fills scratch_ with the terms of version p: its type name, each data value (not the keys), then
// its event id name. The buffer is reused across calls.
void TextIndex::collectTerms(const EventStorage& storage, std::uint32_t p) {
    const RecordColumns& r = storage.records;
    scratch_.clear();
    tokenizer_.tokenize(storage.types.name(r.type[p]), scratch_);
    for (DataCursor cursor = r.dataOf(p); cursor.more();) tokenizer_.tokenize(cursor.next().value, scratch_);
    tokenizer_.tokenize(storage.event_ids.name(r.id[p]), scratch_);
}

// The gap p - list.last is unsigned, so p must be greater than every position already in the
// index. Appends therefore go in position order.
void TextIndex::append(const EventStorage& storage, std::uint32_t p) {
    collectTerms(storage, p);
    // Equal terms sit together after sorting; each run is one posting with its count.
    std::sort(scratch_.begin(), scratch_.end());
    // touched_ gets one slot per term occurrence, which is at least the number of runs. This means
    // the push_back in enter never has to allocate.
    touched_.clear();
    touched_.reserve(scratch_.size());
    // Any term first interned by this append gets a number at or above this mark, so undoing
    // truncates the table back to it.
    terms_before_ = terms_.next();
    // The length is pushed before anything can throw, so the catch always has exactly this entry
    // for takeBack to pop.
    lengths_.push_back(static_cast<std::uint32_t>(scratch_.size()));
    total_length_ += scratch_.size();
    try {
        for (std::size_t i = 0; i < scratch_.size();) {
            // For sorted scratch [a, a, b], the first run is a with frequency 2 and the second is
            // b with frequency 1.
            std::size_t j = i + 1;
            while (j < scratch_.size() && scratch_[j] == scratch_[i]) ++j;
            const std::uint32_t term = terms_.intern(scratch_[i]);
            // A newly interned term gets a fresh number one past the others, so postings_ grows to
            // hold its list.
            if (term >= postings_.size()) postings_.resize(term + 1);
            enter(term, p, static_cast<std::uint32_t>(j - i));
            i = j;
        }
    } catch (...) {
        takeBackLast();  // out of memory half way: nothing of the version stays
        throw;
    }
}

// Only the room can fail to come; once it is there, the entry and its undo record go in.
void TextIndex::enter(std::uint32_t term, std::uint32_t p, std::uint32_t frequency) {
    // A 32-bit LEB128 number takes at most five bytes. Reserving this much room first means
    // putVarint cannot reallocate, so nothing after the reserve can fail.
    constexpr std::size_t kLongestEntry = 10;  // two LEB128 numbers of 32 bits
    Postings& list = postings_[term];
    if (list.bytes.capacity() < list.bytes.size() + kLongestEntry) {
        // Doubling keeps the cost of appends amortised. The max covers an empty list, whose
        // capacity of 0 would otherwise double to 0.
        list.bytes.reserve(std::max(2 * list.bytes.capacity(), list.bytes.size() + kLongestEntry));
    }
    // Saves the list's byte length and last position as they were before the entry, so takeBack
    // can cut the entry off and restore them.
    touched_.push_back({term, list.bytes.size(), list.last});
    // The first entry is decided by count == 0 rather than by last, because last starts at 0 and 0
    // is a real position.
    putVarint(list.bytes, list.count == 0 ? p : p - list.last);
    putVarint(list.bytes, frequency);
    list.last = p;
    ++list.count;
}

void TextIndex::takeBackLast() noexcept {
    // Only valid while the append being undone is still the newest one, because takeBack pops
    // lengths_.back().
    Undo undo = lastAppend();
    takeBack(undo);
}

TextIndex::Undo TextIndex::lastAppend() noexcept {
    // Moves the undo record out. The clear makes touched_ empty again whatever state the move left
    // it in.
    Undo undo{std::move(touched_), terms_before_};
    touched_.clear();
    return undo;
}

// Each touched list loses exactly the one entry this append gave it. Terms numbered from
// terms_before on were new in this append, so their lists held nothing else and are dropped whole.
void TextIndex::takeBack(Undo& undo) noexcept {
    for (const Touched& t : undo.touched) {
        Postings& list = postings_[t.term];
        list.bytes.resize(t.bytes);
        list.last = t.last;
        --list.count;
    }
    undo.touched.clear();
    terms_.truncate(undo.terms_before);
    postings_.resize(undo.terms_before);
    total_length_ -= lengths_.back();
    lengths_.pop_back();
}

// new_position maps each old position to its new one, or to `gone` for dropped versions. Kept
// versions must keep their relative order, so the gaps stay unsigned. For example, with positions
// 2, 5, 7, where 5 is gone and 2→1, 7→4, the list becomes 1 then gap 3.
void TextIndex::remap(const std::vector<std::uint32_t>& new_position, std::uint32_t gone) {
    std::vector<std::uint8_t> bytes;
    for (Postings& list : postings_) {
        Postings kept;
        for (Cursor cursor(list); cursor.more();) {
            std::uint32_t p = 0;
            std::uint32_t frequency = 0;
            cursor.next(p, frequency);
            if (new_position[p] == gone) continue;
            putVarint(kept.bytes, kept.count == 0 ? new_position[p] : new_position[p] - kept.last);
            putVarint(kept.bytes, frequency);
            kept.last = new_position[p];
            ++kept.count;
        }
        kept.bytes.shrink_to_fit();
        list = std::move(kept);
    }
    std::size_t out = 0;
    total_length_ = 0;
    // Compacts lengths_ in place. out never passes p, so no length is overwritten before it is
    // read.
    for (std::size_t p = 0; p < lengths_.size(); ++p) {
        if (new_position[p] == gone) continue;
        lengths_[out++] = lengths_[p];
        total_length_ += lengths_[p];
    }
    lengths_.resize(out);
    // Positions have been renumbered, so an undo record made earlier would point at the wrong
    // bytes.
    touched_.clear();
    dropUnusedTerms();
}

void TextIndex::dropUnusedTerms() {
    // A word no kept version holds leaves the table too: after an erasure, not even the
    // vocabulary may still tell what the erased text said.
    std::vector<std::uint32_t> new_number(postings_.size(), NameTable::kGone);
    std::uint32_t next = 0;
    for (std::uint32_t term = 0; term < postings_.size(); ++term) {
        if (postings_[term].count == 0) continue;
        new_number[term] = next;
        if (next != term) postings_[next] = std::move(postings_[term]);
        ++next;
    }
    // If no term was dropped, the numbering is unchanged and the name table is left alone.
    if (next == postings_.size()) return;
    terms_.renumber(new_number);
    postings_.resize(next);
}

void TextIndex::clear() noexcept {
    terms_.truncate(0);
    postings_.clear();
    lengths_.clear();
    total_length_ = 0;
    touched_.clear();
}

// Appends every record in position order, which keeps each list's gaps non-negative. Clearing
// touched_ afterwards means no part of the rebuild can later be taken back as a single append.
void TextIndex::rebuild(const EventStorage& storage) {
    clear();
    for (std::size_t p = 0; p < storage.records.size(); ++p) append(storage, static_cast<std::uint32_t>(p));
    touched_.clear();
}

// Compares lists by term text, not by term number, because two indexes built in different orders
// can number the same words differently. Terms with an empty list are ignored on both sides, and
// checking both directions catches a term present in only one index.
bool TextIndex::sameAs(const TextIndex& other) const {
    if (lengths_ != other.lengths_ || total_length_ != other.total_length_) return false;
    auto covers = [](const TextIndex& a, const TextIndex& b) {
        for (std::uint32_t term = 0; term < a.terms_.next(); ++term) {
            const Postings& mine = a.postings_[term];
            if (mine.count == 0) continue;
            const Postings* theirs = b.find(a.terms_.name(term));
            if (theirs == nullptr || theirs->bytes != mine.bytes || theirs->count != mine.count ||
                theirs->last != mine.last) {
                return false;
            }
        }
        return true;
    };
    return covers(*this, other) && covers(other, *this);
}

// Counts allocated capacity rather than used size. It covers the posting lists and the length
// table only.
std::size_t TextIndex::memoryBytes() const noexcept {
    std::size_t bytes = postings_.capacity() * sizeof(Postings) + lengths_.capacity() * sizeof(std::uint32_t);
    for (const Postings& list : postings_) bytes += list.bytes.capacity();
    return bytes;
}

}  // namespace orvelin::detail
