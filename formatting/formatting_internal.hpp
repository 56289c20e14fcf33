// Internals shared by the formatter's source files (and reached by its tests): reading a table
// file, case-insensitive matching over code points and parsed value templates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxmere/dictation_formatter.hpp"

namespace voxmere::formatting {

// The JSON value the file holds, of any kind. An empty object when the file is absent, is not a
// regular file (a folder, a FIFO, a device; never opened, so never blocks), cannot be read, is
// larger than MAX_SETTINGS_FILE_BYTES, is empty, is not valid UTF-8, is not valid JSON or nests
// deeper than 512 levels. A UTF-8 byte-order mark at the start is skipped. Never fails. A member
// name that recurs in an object keeps its first place and takes its last value.
json _load_json(const std::filesystem::path& path) noexcept;
// The same, and when the file is present but its content is unusable (saved as UTF-16 or UTF-32,
// not valid UTF-8, not valid JSON, nested too deeply) sets problem to "<path>: <what is wrong>",
// with the line and column for invalid JSON. An empty or blank file is no problem.
json _load_json(const std::filesystem::path& path, std::string* problem) noexcept;

// The text a table value stands for: a JSON string unchanged, any other value as its compact JSON
// text (1, true, null, [1,2], {"a":1}).
std::string _value_text(const json& value);

// Full Unicode lower-case mapping (root locale), as applied to phrases and to the action test.
std::string _lower_full(std::string_view utf8);

}  // namespace voxmere::formatting

namespace voxmere::formatting::detail {

// Simple (one-to-one) case mappings of one code point, and the match key: characters that compare
// equal always share their key (the upper-case of the lower-case), so it can index candidate
// positions; equality itself is decided by comparing the mappings.
//
// Latin, Greek and Cyrillic letters, which nearly all dictated text consists of, come from a table
// made once from ICU; the rest from ICU directly.
inline constexpr char32_t CASE_TABLE_SIZE = 0x530;
struct CaseTable {
    char32_t lower[CASE_TABLE_SIZE], upper[CASE_TABLE_SIZE], key[CASE_TABLE_SIZE];
};
const CaseTable& case_table() noexcept;
char32_t icu_lower(char32_t c) noexcept;
char32_t icu_upper(char32_t c) noexcept;

inline char32_t simple_lower(char32_t c) noexcept {
    return c < CASE_TABLE_SIZE ? case_table().lower[c] : icu_lower(c);
}
inline char32_t simple_upper(char32_t c) noexcept {
    return c < CASE_TABLE_SIZE ? case_table().upper[c] : icu_upper(c);
}
inline char32_t match_key(char32_t c) noexcept {
    return c < CASE_TABLE_SIZE ? case_table().key[c] : icu_upper(icu_lower(c));
}

// The length in code points that utf8_to_utf32_lenient gives.
std::size_t decoded_length(std::string_view utf8) noexcept;

// A phrase or key prepared for comparison. One object serves pass after pass, so that its
// storage is reused.
struct Pattern {
    std::u32string chars;
    std::vector<char32_t> lower;
    std::vector<char32_t> upper;
    char32_t first_key = 0;

    void assign(std::string_view utf8);
};

// A text prepared for comparison: the match key of every candidate start position, and, once a
// text has been searched often enough for it to pay, an index of those positions by key.
class IndexedText {
  public:
    // Word starts only (the character before is whitespace or the start), or every position.
    enum class Starts { words, anywhere };

    IndexedText(std::u32string text, Starts starts);

    const std::u32string& text() const noexcept { return text_; }
    // Takes text as the new text; text receives the old one (a buffer for the next pass to
    // reuse).
    void replace(std::u32string& text);

    // Calls f(pos) for each candidate start position whose character has the given key, in
    // ascending order.
    template <class F>
    void for_each_candidate(char32_t key, F&& f) const {
        if (searches_ == 0) compute_keys();
        if (++searches_ == INDEX_AFTER_SEARCHES) build_index();
        if (searches_ >= INDEX_AFTER_SEARCHES) {
            auto [first, last] = indexed(key);
            for (; first != last; ++first) f(static_cast<std::size_t>(*first));
        } else {
            for (const auto& [k, pos] : candidates_)
                if (k == key) f(static_cast<std::size_t>(pos));
        }
    }
    // True when the pattern equals the text at pos (the caller checks that it fits).
    bool matches_at(const Pattern& p, std::size_t pos) const noexcept;

  private:
    // A handful of searches are cheaper as plain scans of keys_ than sorting an index.
    static constexpr unsigned INDEX_AFTER_SEARCHES = 8;

    void compute_keys() const;
    void build_index() const;
    std::pair<const std::uint32_t*, const std::uint32_t*> indexed(char32_t key) const;

    std::u32string text_;
    Starts starts_;
    // Computed at the first search of a text: the positions where an occurrence may start, in
    // ascending order, with the key of their character.
    mutable std::vector<std::pair<char32_t, std::uint32_t>> candidates_;
    mutable unsigned searches_ = 0;  // since the text was last replaced
    // Candidate positions sorted by key, then position; buckets_ holds each key and the index of
    // its first position.
    mutable std::vector<std::pair<char32_t, std::uint32_t>> buckets_;
    mutable std::vector<std::uint32_t> positions_;
    mutable std::vector<std::pair<char32_t, std::uint32_t>> keyed_;  // scratch
};

// A parsed value template: its literal text, and the places in it where the whole occurrence
// goes (\g<0>), in ascending order.
struct Template {
    std::u32string text;
    std::vector<std::size_t> occurrence_at;

    void expand(std::u32string& out, std::u32string_view occurrence) const;
};

// Parses value into out (its storage reused). On failure returns false and sets why, for the
// error message.
bool parse_template(std::u32string_view value, Template& out, std::string& why);

// An open-addressing index of the keys of a growing table, by position: the table keeps the keys,
// the index only their places, so no key is copied or allocated again.
class KeyIndex {
  public:
    // The position of key, or fresh (recorded as its position) when it is not there yet.
    // key_at(i) gives the key at position i.
    template <class KeyAt>
    std::size_t find_or_insert(std::string_view key, std::size_t fresh, KeyAt&& key_at) {
        if ((count_ + 1) * 2 > slots_.size()) grow(key_at);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t h = std::hash<std::string_view>{}(key)&mask;; h = (h + 1) & mask) {
            if (slots_[h] == 0) {
                slots_[h] = fresh + 1;
                ++count_;
                return fresh;
            }
            if (key_at(slots_[h] - 1) == key) return slots_[h] - 1;
        }
    }

  private:
    template <class KeyAt>
    void grow(KeyAt& key_at) {
        std::vector<std::size_t> old(std::max<std::size_t>(64, slots_.size() * 2), 0);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t v : old) {
            if (v == 0) continue;
            std::size_t h = std::hash<std::string_view>{}(key_at(v - 1)) & mask;
            while (slots_[h] != 0) h = (h + 1) & mask;
            slots_[h] = v;
        }
    }

    std::vector<std::size_t> slots_;  // 0 = free, else position + 1
    std::size_t count_ = 0;
};

}  // namespace voxmere::formatting::detail
