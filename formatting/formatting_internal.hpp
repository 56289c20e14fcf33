// Internals shared by the formatter's source files: case-insensitive matching over code points
// and parsed value templates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxmere::formatting::detail {

// Simple (one-to-one) case mappings of one code point.
char32_t simple_lower(char32_t c) noexcept;
char32_t simple_upper(char32_t c) noexcept;
// Characters that compare equal always share this key (the upper-case of the lower-case), so it
// can index candidate positions; equality itself is decided by chars_equal.
char32_t match_key(char32_t c) noexcept;

// A phrase or key prepared for comparison.
struct Pattern {
    std::u32string chars;
    std::vector<char32_t> lower;
    std::vector<char32_t> upper;
    char32_t first_key = 0;

    explicit Pattern(std::u32string text);
};

// A text prepared for comparison, with an index of its candidate start positions by match key.
class IndexedText {
public:
    // Word starts only (the character before is whitespace or the start), or every position.
    enum class Starts { words, anywhere };

    IndexedText(std::u32string text, Starts starts);

    const std::u32string& text() const noexcept { return text_; }
    // Takes text as the new text; text receives the old one (a buffer for the next pass to
    // reuse). The index is rebuilt when it is next asked for, so a last change costs nothing.
    void replace(std::u32string& text);

    // Candidate start positions (ascending) whose character has the pattern's first key.
    std::pair<const std::uint32_t*, const std::uint32_t*> candidates(char32_t key) const;
    // True when the pattern equals the text at pos (the caller checks that it fits; pos came
    // from candidates()).
    bool matches_at(const Pattern& p, std::size_t pos) const noexcept;

private:
    void build() const;

    std::u32string text_;
    mutable bool built_ = false;
    Starts starts_;
    mutable std::vector<char32_t> lower_;
    mutable std::vector<char32_t> upper_;
    // Candidate positions sorted by key, then position; buckets_ holds each key and the index of
    // its first position.
    mutable std::vector<std::pair<char32_t, std::uint32_t>> buckets_;
    mutable std::vector<std::uint32_t> positions_;
};

// A parsed value template: literal runs and references to the whole occurrence.
struct Template {
    struct Piece {
        bool whole_match = false;
        std::u32string literal;
    };
    std::vector<Piece> pieces;

    void expand(std::u32string& out, std::u32string_view occurrence) const;
};

// Parses value; on failure returns nullopt and sets why (for the error message).
std::optional<Template> parse_template(std::u32string_view value, std::string& why);

}  // namespace voxmere::formatting::detail
