// TextIndex: the words of every stored version, for search.
//
// A version's searchable text is its type, its data values and its id (split at
// punctuation). Each distinct term (see TextTokenizer) has one posting list: the positions
// of the versions holding it, ascending, each stored as the LEB128 gap to the previous one
// followed by the term's count in that version, all in one byte vector per term, with no
// object per posting. Per position the index keeps the number of terms (for BM25's length
// normalisation), and in total their sum. Versions are entered in position order, as the
// store appends them; the last one can be taken back (a hypothetical append), and a prune
// renumbers the positions that stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvelin/core/detail/event_storage.hpp"
#include "orvelin/core/detail/name_table.hpp"
#include "orvelin/core/detail/text_tokenizer.hpp"

namespace orvelin::detail {

class TextIndex {
public:
    // One term's postings, in the encoding above.
    struct Postings {
        std::vector<std::uint8_t> bytes;
        std::uint32_t last = 0;   // position of the last entry
        std::uint32_t count = 0;  // number of entries
    };

    // Walks one posting list.
    class Cursor {
    public:
        explicit Cursor(const Postings& postings) noexcept
            : at_(postings.bytes.data()), end_(postings.bytes.data() + postings.bytes.size()) {}
        // True while entries are left.
        bool more() const noexcept { return at_ != end_; }
        // The next entry's position and the term's count there (more() must hold).
        void next(std::uint32_t& position, std::uint32_t& frequency) noexcept;

    private:
        const std::uint8_t* at_;
        const std::uint8_t* end_;
        std::uint32_t position_ = 0;
        bool started_ = false;
    };

    // An empty index whose tokenizer stems words or not.
    explicit TextIndex(bool stemming = true) : tokenizer_(stemming) {}

    // True when words are reduced to their stems.
    bool stemming() const noexcept { return tokenizer_.stemming(); }
    // Number of versions entered.
    std::size_t size() const noexcept { return lengths_.size(); }
    // Sum of the term counts of every version.
    std::uint64_t totalLength() const noexcept { return total_length_; }
    // The number of terms of the version at position p.
    std::uint32_t lengthOf(std::uint32_t p) const noexcept { return lengths_[p]; }
    // The postings of a term, or null when no version ever held it.
    const Postings* find(std::string_view term) const noexcept;
    // The distinct terms of `text`, as the index spells them, in order of first appearance.
    std::vector<std::string> termsOf(std::string_view text);

    // What one append changed in one posting list.
    struct Touched {
        std::uint32_t term = 0;
        std::size_t bytes = 0;
        std::uint32_t last = 0;
    };
    // What one append changed, kept by a caller that appends again before taking it back.
    struct Undo {
        std::vector<Touched> touched;
        std::uint32_t terms_before = 0;
    };

    // Enters the version at position size() of `storage`. Remembers what it changed until
    // the next call, for takeBackLast() or lastAppend().
    void append(const EventStorage& storage, std::uint32_t p);
    // Removes the version entered by the last append() again (never after a renumbering).
    void takeBackLast() noexcept;
    // Hands over the record of the last append, for takeBack() after later appends.
    Undo lastAppend() noexcept;
    // Removes the version `undo` recorded; every append after it must be taken back first.
    void takeBack(Undo& undo) noexcept;
    // After a prune or an erasure: keeps the positions whose new_position is not `gone`,
    // renumbered, and the terms that some kept position still holds.
    void remap(const std::vector<std::uint32_t>& new_position, std::uint32_t gone);
    // Forgets every version and term (keeps the tokenizer's choice).
    void clear() noexcept;
    // Builds the index anew from all of `storage`'s records.
    void rebuild(const EventStorage& storage);
    // True when both hold the same postings for every term and the same lengths; terms
    // without postings (left by a prune) do not count.
    bool sameAs(const TextIndex& other) const;
    // Bytes held by the postings, the term table and the lengths (capacity, roughly).
    std::size_t memoryBytes() const noexcept;

private:
    // Drops the terms with no posting left, renumbering the others densely.
    void dropUnusedTerms();

    void collectTerms(const EventStorage& storage, std::uint32_t p);
    void enter(std::uint32_t term, std::uint32_t p, std::uint32_t frequency);

    TextTokenizer tokenizer_;
    NameTable terms_{0};
    std::vector<Postings> postings_;      // by term number
    std::vector<std::uint32_t> lengths_;  // by position
    std::uint64_t total_length_ = 0;
    // The last append's changes, for takeBackLast().
    std::vector<Touched> touched_;
    std::uint32_t terms_before_ = 0;
    // Scratch of append(): the version's terms.
    std::vector<std::string> scratch_;
};

}  // namespace orvelin::detail
