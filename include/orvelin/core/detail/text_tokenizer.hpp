// TextTokenizer: turns text into the terms of the text index.
//
// Unicode-aware: the text is normalised (NFKC) and case folded with utf8proc, split into
// words (maximal runs of letters, digits and combining marks; everything else separates),
// and each word is reduced to its Snowball English stem with libstemmer. Pure ASCII text
// takes a shortcut with the same result. Stemming can be switched off, so that a caller can
// compare the word sets with another engine's plain tokenizer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sb_stemmer;

namespace orvelin::detail {

class TextTokenizer {
public:
    // A tokenizer that stems words (the default) or keeps them as folded.
    explicit TextTokenizer(bool stemming = true);
    TextTokenizer(const TextTokenizer& other);
    TextTokenizer& operator=(const TextTokenizer& other);
    TextTokenizer(TextTokenizer&&) noexcept = default;
    TextTokenizer& operator=(TextTokenizer&&) noexcept = default;
    ~TextTokenizer() = default;

    // True when words are reduced to their stems.
    bool stemming() const noexcept { return stemmer_ != nullptr; }
    // Appends the terms of `text` to `terms`, in the order of their words.
    void tokenize(std::string_view text, std::vector<std::string>& terms);

private:
    struct StemmerDeleter {
        void operator()(sb_stemmer* stemmer) const noexcept;
    };
    void tokenizeAscii(std::string_view text, std::vector<std::string>& terms);
    void tokenizeUnicode(std::string_view text, std::vector<std::string>& terms);
    void emit(std::string& word, std::vector<std::string>& terms);

    std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer_;
    std::string word_;  // scratch: the word being collected
};

}  // namespace orvelin::detail
