// Case-insensitive matching over code points, with ICU's simple case mappings.
#include <algorithm>

#include <unicode/uchar.h>

#include "formatting_internal.hpp"
#include "voxmere/text.hpp"

namespace voxmere::formatting::detail {

namespace {

// ICU takes UChar32; values above U+10FFFF cannot come from decoded text, but keep them inert.
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

}  // namespace

char32_t simple_lower(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    if (c > MAX_CODE_POINT) return c;
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

char32_t simple_upper(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
    if (c > MAX_CODE_POINT) return c;
    return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
}

char32_t match_key(char32_t c) noexcept { return simple_upper(simple_lower(c)); }

Pattern::Pattern(std::u32string text) : chars(std::move(text)) {
    lower.reserve(chars.size());
    upper.reserve(chars.size());
    for (char32_t c : chars) {
        lower.push_back(simple_lower(c));
        upper.push_back(simple_upper(c));
    }
    first_key = chars.empty() ? 0 : match_key(chars.front());
}

IndexedText::IndexedText(std::u32string text, Starts starts)
    : text_(std::move(text)), starts_(starts) {}

void IndexedText::replace(std::u32string& text) {
    text_.swap(text);
    built_ = false;
}

void IndexedText::build() const {
    const std::size_t n = text_.size();
    lower_.resize(n);
    upper_.resize(n);
    std::vector<std::pair<char32_t, std::uint32_t>> keyed;
    keyed.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = text_[i];
        lower_[i] = simple_lower(c);
        upper_[i] = simple_upper(c);
        if (starts_ == Starts::anywhere || i == 0 || is_space(text_[i - 1]))
            keyed.emplace_back(simple_upper(lower_[i]), static_cast<std::uint32_t>(i));
    }
    std::sort(keyed.begin(), keyed.end());
    buckets_.clear();
    positions_.clear();
    positions_.reserve(keyed.size());
    for (const auto& [key, pos] : keyed) {
        if (buckets_.empty() || buckets_.back().first != key)
            buckets_.emplace_back(key, static_cast<std::uint32_t>(positions_.size()));
        positions_.push_back(pos);
    }
    built_ = true;
}

std::pair<const std::uint32_t*, const std::uint32_t*> IndexedText::candidates(char32_t key) const {
    if (!built_) build();
    auto it = std::lower_bound(buckets_.begin(), buckets_.end(), key,
                               [](const auto& bucket, char32_t k) { return bucket.first < k; });
    if (it == buckets_.end() || it->first != key) return {nullptr, nullptr};
    const std::uint32_t begin = it->second;
    const std::uint32_t end =
        std::next(it) == buckets_.end() ? static_cast<std::uint32_t>(positions_.size())
                                        : std::next(it)->second;
    return {positions_.data() + begin, positions_.data() + end};
}

bool IndexedText::matches_at(const Pattern& p, std::size_t pos) const noexcept {
    for (std::size_t j = 0; j < p.chars.size(); ++j) {
        if (lower_[pos + j] != p.lower[j] && upper_[pos + j] != p.upper[j]) return false;
    }
    return true;
}

}  // namespace voxmere::formatting::detail
