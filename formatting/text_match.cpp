// Case-insensitive matching over code points, with ICU's simple case mappings.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "formatting_internal.hpp"
#include "voxmere/text.hpp"

namespace voxmere::formatting::detail {

namespace {

// ICU takes UChar32; values above U+10FFFF cannot come from decoded text, but keep them inert.
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

}  // namespace

// Built once, on first use, in a function-local static, which C++ initialises under a guard, so
// threads may make the first call together. Code points from CASE_TABLE_SIZE up are not in the
// table and must go through icu_lower and icu_upper.
const CaseTable& case_table() noexcept {
    static const CaseTable table = [] {
        CaseTable t{};
        for (char32_t c = 0; c < CASE_TABLE_SIZE; ++c) {
            t.lower[c] = icu_lower(c);
            t.upper[c] = icu_upper(c);
        }
        // The key is the uppercase of the lowercase, so characters with the same lowercase always
        // share a key: K and the Kelvin sign U+212A both go through k to K. Calling icu_upper
        // instead of indexing t.upper also covers a lowercase that lies outside the table.
        for (char32_t c = 0; c < CASE_TABLE_SIZE; ++c) t.key[c] = icu_upper(t.lower[c]);
        return t;
    }();
    return table;
}

char32_t icu_lower(char32_t c) noexcept {
    if (c > MAX_CODE_POINT) return c;
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

char32_t icu_upper(char32_t c) noexcept {
    if (c > MAX_CODE_POINT) return c;
    return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}

std::size_t decoded_length(std::string_view utf8) noexcept {
    if (!is_valid_utf8(utf8)) return utf8_to_utf32_lenient(utf8).size();
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx, so counting the others counts code points: é is
    // C3 A9, where C3 counts and A9 does not, giving 1. This holds for valid UTF-8 only, hence the
    // decoding above for the rest.
    for (unsigned char b : utf8) n += (b & 0xC0) != 0x80;
    return n;
}

// Keeps lower and upper parallel to chars, index by index, because matches_at reads all three at
// the same position. An empty pattern gets first_key 0.
void Pattern::assign(std::string_view utf8) {
    utf8_to_utf32_lenient(utf8, chars);
    const CaseTable& t = case_table();
    lower.resize(chars.size());
    upper.resize(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        lower[i] = c < CASE_TABLE_SIZE ? t.lower[c] : icu_lower(c);
        upper[i] = c < CASE_TABLE_SIZE ? t.upper[c] : icu_upper(c);
    }
    first_key = chars.empty() ? 0 : match_key(chars.front());
}

IndexedText::IndexedText(std::u32string text, Starts starts)
    : text_(std::move(text)), starts_(starts) {}

// Swaps rather than copies, so the caller's string receives the old text. candidates_ and the
// index still describe that old text until compute_keys and build_index run again.
void IndexedText::replace(std::u32string& text) {
    text_.swap(text);
    searches_ = 0;
}

void IndexedText::compute_keys() const {
    const std::size_t n = text_.size();
    const CaseTable& t = case_table();
    auto key = [&t](char32_t c) {
        return c < CASE_TABLE_SIZE ? t.key[c] : icu_upper(icu_lower(c));
    };
    candidates_.clear();
    if (starts_ == Starts::anywhere) {
        candidates_.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            candidates_[i] = {key(text_[i]), static_cast<std::uint32_t>(i)};
    } else {
        bool at_start = true;
        for (std::size_t i = 0; i < n; ++i) {
            const char32_t c = text_[i];
            // Position 0 and each position after a space are candidates, even when they hold a
            // space: " ab c" gives 0, 1 and 4.
            if (at_start) candidates_.emplace_back(key(c), static_cast<std::uint32_t>(i));
            at_start = is_space(c);
        }
    }
}

// Needs compute_keys first. Sorting a copy leaves candidates_ in text order and puts equal keys
// together with rising positions. Keys A, B, A give positions_ {0, 2, 1} and buckets_ {A, 0}, {B,
// 2}, where the number is the key's first offset in positions_.
void IndexedText::build_index() const {
    keyed_.assign(candidates_.begin(), candidates_.end());
    std::sort(keyed_.begin(), keyed_.end());
    buckets_.clear();
    positions_.clear();
    for (const auto& [key, pos] : keyed_) {
        if (buckets_.empty() || buckets_.back().first != key)
            buckets_.emplace_back(key, static_cast<std::uint32_t>(positions_.size()));
        positions_.push_back(pos);
    }
}

std::pair<const std::uint32_t*, const std::uint32_t*> IndexedText::indexed(char32_t key) const {
    auto it = std::lower_bound(buckets_.begin(), buckets_.end(), key,
                               [](const auto& bucket, char32_t k) { return bucket.first < k; });
    if (it == buckets_.end() || it->first != key) return {nullptr, nullptr};
    const std::uint32_t begin = it->second;
    // A bucket ends where the next one begins, and the last ends with positions_. The pointers
    // returned hold only until the index is rebuilt.
    const std::uint32_t end = std::next(it) == buckets_.end()
                                  ? static_cast<std::uint32_t>(positions_.size())
                                  : std::next(it)->second;
    return {positions_.data() + begin, positions_.data() + end};
}

// Does no bounds check: pos plus the pattern's length must not exceed the text's length. An empty
// pattern matches.
bool IndexedText::matches_at(const Pattern& p, std::size_t pos) const noexcept {
    for (std::size_t j = 0; j < p.chars.size(); ++j) {
        const char32_t c = text_[pos + j];
        // One agreement of the three is enough. Final sigma ς and σ differ in lowercase but share
        // the uppercase Σ, so they match.
        if (c != p.chars[j] && simple_lower(c) != p.lower[j] && simple_upper(c) != p.upper[j])
            return false;
    }
    return true;
}

}  // namespace voxmere::formatting::detail
