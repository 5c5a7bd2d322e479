// Tokenizing for the text index: NFKC and case folding (utf8proc), words, Snowball stems.
#include "orvelin/core/detail/text_tokenizer.hpp"

#include <libstemmer.h>
#include <utf8proc.h>

#include <cstdlib>
#include <new>

namespace orvelin::detail {

namespace {

sb_stemmer* newEnglishStemmer() {
    // libstemmer returns null when it cannot create the stemmer, and that is reported as an
    // allocation failure.
    sb_stemmer* stemmer = sb_stemmer_new("english", "UTF_8");
    if (stemmer == nullptr) throw std::bad_alloc();
    return stemmer;
}

// A single byte at or above 0x80 sends the whole text to the Unicode path.
bool isAscii(std::string_view text) noexcept {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Only ASCII letters and digits form words, so "don't" gives "don" and "t".
bool isAsciiWordChar(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters and digits start or continue a word; combining marks continue one.
bool isWordChar(utf8proc_int32_t cp) noexcept {
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME: return true;
        default: return false;
    }
}

// utf8proc hands back malloc'ed text.
struct FreeDeleter {
    // Memory returned by utf8proc_map comes from malloc, so it must be released with free.
    void operator()(utf8proc_uint8_t* p) const noexcept { std::free(p); }
};

}  // namespace

void TextTokenizer::StemmerDeleter::operator()(sb_stemmer* stemmer) const noexcept { sb_stemmer_delete(stemmer); }

TextTokenizer::TextTokenizer(bool stemming) {
    if (stemming) stemmer_.reset(newEnglishStemmer());
}

// A stemmer keeps per-call state, so every copy gets its own.
TextTokenizer::TextTokenizer(const TextTokenizer& other) : TextTokenizer(other.stemming()) {}

TextTokenizer& TextTokenizer::operator=(const TextTokenizer& other) {
    // Builds a fresh tokenizer and move-assigns it, so the target gets its own stemmer instead of
    // sharing one.
    if (this != &other) *this = TextTokenizer(other.stemming());
    return *this;
}

void TextTokenizer::tokenize(std::string_view text, std::vector<std::string>& terms) {
    if (isAscii(text)) {
        tokenizeAscii(text, terms);
    } else {
        tokenizeUnicode(text, terms);
    }
}

// For ASCII, NFKC changes nothing and case folding is lowering.
void TextTokenizer::tokenizeAscii(std::string_view text, std::vector<std::string>& terms) {
    // word_ is a member buffer reused across words and calls, to avoid allocating for each word.
    word_.clear();
    for (const char c : text) {
        if (isAsciiWordChar(c)) {
            // For example, "Foo42" becomes the word "foo42".
            word_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        } else if (!word_.empty()) {
            emit(word_, terms);
        }
    }
    // Flushes the word that ran to the end of the text.
    if (!word_.empty()) emit(word_, terms);
}

void TextTokenizer::tokenizeUnicode(std::string_view text, std::vector<std::string>& terms) {
    utf8proc_uint8_t* mapped = nullptr;
    // COMPAT together with COMPOSE gives NFKC, and CASEFOLD folds case during the same pass.
    const auto options =
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
    const utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                                 static_cast<utf8proc_ssize_t>(text.size()), &mapped, options);
    // utf8proc_map reports invalid input with a negative error code instead of a length.
    if (length < 0) {
        // Not UTF-8: only its ASCII words count.
        std::string ascii;
        // Each byte at or above 0x80 becomes a space, so it splits words instead of joining the
        // ASCII letters around it.
        for (const char c : text) ascii.push_back(static_cast<unsigned char>(c) < 0x80 ? c : ' ');
        tokenizeAscii(ascii, terms);
        return;
    }
    // Frees the mapped text on every exit, including an exception thrown from emit.
    const std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(mapped);
    word_.clear();
    const utf8proc_uint8_t* at = mapped;
    const utf8proc_uint8_t* const end = mapped + length;
    while (at < end) {
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(at, end - at, &cp);
        if (n <= 0) break;  // the mapped text is valid UTF-8; never taken
        if (isWordChar(cp)) {
            // The code point's UTF-8 bytes are appended exactly as the mapping produced them.
            word_.append(reinterpret_cast<const char*>(at), static_cast<std::size_t>(n));
        } else if (!word_.empty()) {
            emit(word_, terms);
        }
        at += n;
    }
    if (!word_.empty()) emit(word_, terms);
}

void TextTokenizer::emit(std::string& word, std::vector<std::string>& terms) {
    if (stemmer_) {
        // The stem lives in the stemmer's own buffer and is only valid until its next call, so it
        // is copied into terms at once using sb_stemmer_length.
        const sb_symbol* stem = sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                                                static_cast<int>(word.size()));
        if (stem == nullptr) throw std::bad_alloc();
        terms.emplace_back(reinterpret_cast<const char*>(stem),
                           static_cast<std::size_t>(sb_stemmer_length(stemmer_.get())));
    } else {
        terms.push_back(word);
    }
    // Leaves word empty so the caller can start collecting the next word in the same buffer.
    word.clear();
}

}  // namespace orvelin::detail
