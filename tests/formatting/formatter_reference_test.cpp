// The command and replacement passes against a plain reference: one left-to-right scan per
// phrase or key, character by character, with no candidate index. Random tables over a small
// alphabet of case variants and whitespace kinds, large enough for the index to be used.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "voxmere/dictation_formatter.hpp"
#include "voxmere/text.hpp"

namespace fmt = voxmere::formatting;
using voxmere::is_space;

namespace {

bool same_char(char32_t a, char32_t b) {
    return a == b || u_tolower(static_cast<UChar32>(a)) == u_tolower(static_cast<UChar32>(b)) ||
           u_toupper(static_cast<UChar32>(a)) == u_toupper(static_cast<UChar32>(b));
}

bool equal_at(const std::u32string& text, std::size_t pos, const std::u32string& pattern) {
    if (pos + pattern.size() > text.size()) return false;
    for (std::size_t j = 0; j < pattern.size(); ++j)
        if (!same_char(text[pos + j], pattern[j])) return false;
    return true;
}

// Values hold no backslash apart from "\g<0>", which stands for the occurrence.
std::u32string expand(const std::u32string& value, std::u32string_view occurrence) {
    static const std::u32string whole = U"\\g<0>";
    std::u32string out;
    for (std::size_t i = 0; i < value.size();) {
        if (value.compare(i, whole.size(), whole) == 0) {
            out.append(occurrence);
            i += whole.size();
        } else {
            out.push_back(value[i++]);
        }
    }
    return out;
}

template <class Table>
std::vector<std::size_t> longest_first(const Table& table) {
    std::vector<std::size_t> order(table.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return voxmere::utf8_to_utf32(table[a].first).size() >
               voxmere::utf8_to_utf32(table[b].first).size();
    });
    return order;
}

std::u32string trimmed(const std::u32string& s) { return std::u32string(voxmere::trim(s)); }

std::string reference_commands(const std::string& text, const fmt::CommandTable& commands) {
    std::u32string w = U" " + trimmed(voxmere::utf8_to_utf32(text)) + U" ";
    for (std::size_t index : longest_first(commands)) {
        const std::u32string phrase = voxmere::utf8_to_utf32(commands[index].first);
        const std::u32string value = voxmere::utf8_to_utf32(commands[index].second);
        const std::size_t len = phrase.size();
        if (len == 0) continue;  // an empty phrase is ignored
        std::u32string out;
        std::size_t i = 0;
        while (i < w.size()) {
            const bool before = i == 0 || is_space(w[i - 1]);
            const bool after = i + len >= w.size() || is_space(w[i + len]);
            if (before && i + len <= w.size() && after && equal_at(w, i, phrase)) {
                out += expand(value, std::u32string_view(w).substr(i, len));
                i += len;
                continue;
            }
            out.push_back(w[i]);
            ++i;
        }
        w = out;
    }
    return voxmere::utf32_to_utf8(trimmed(w));
}

std::string reference_replacements(const std::string& text, const fmt::ReplacementTable& table) {
    std::u32string w = voxmere::utf8_to_utf32(text);
    for (std::size_t index : longest_first(table)) {
        const std::u32string key = voxmere::utf8_to_utf32(table[index].first);
        if (key.empty()) continue;
        const std::u32string value = voxmere::utf8_to_utf32(table[index].second.get<std::string>());
        std::u32string out;
        for (std::size_t i = 0; i < w.size();) {
            if (equal_at(w, i, key)) {
                out += expand(value, std::u32string_view(w).substr(i, key.size()));
                i += key.size();
            } else {
                out.push_back(w[i++]);
            }
        }
        w = out;
    }
    return voxmere::utf32_to_utf8(w);
}

// Case variants that only the lower-or-upper rule equates, several whitespace kinds, marks.
const std::vector<std::u32string> ALPHABET = {
    U"a", U"A", U"i", U"I", U"ı", U"İ", U"s", U"S",  U"ſ",  U"k",      U"K",      U"\u212A", U"é",
    U"É", U"σ", U"ς", U"Σ", U" ", U" ", U" ", U"\t", U"\n", U"\u00A0", U"\u3000", U".",      U","};

std::string random_text(std::mt19937& rng, std::size_t max_length) {
    std::uniform_int_distribution<std::size_t> length(0, max_length);
    std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
    std::u32string s;
    for (std::size_t n = length(rng); n > 0; --n) s += ALPHABET[pick(rng)];
    return voxmere::utf32_to_utf8(s);
}

std::string random_value(std::mt19937& rng) {
    std::string v = random_text(rng, 3);
    if (rng() % 4 == 0) v += "\\g<0>";
    if (rng() % 8 == 0) v = "\\g<0>" + v;
    return v;
}

}  // namespace

// Guards the candidate index (word starts, match keys, the switch to a sorted index after a few
// searches): it must find exactly the occurrences a plain scan finds.
TEST(ReferenceComparison, CommandAndReplacementPassesAgreeWithAPlainScan) {
    std::mt19937 rng(20240601);
    for (int round = 0; round < 3000; ++round) {
        fmt::CommandTable commands;
        fmt::ReplacementTable replacements;
        const std::size_t entries = 1 + rng() % 24;
        for (std::size_t e = 0; e < entries; ++e) {
            // Short phrases over a small alphabet, so that many of them occur.
            const std::string phrase = random_text(rng, 3);
            if (std::none_of(commands.begin(), commands.end(),
                             [&](const auto& row) { return row.first == phrase; }))
                commands.emplace_back(phrase, random_value(rng));
            const std::string key = random_text(rng, 2);
            if (std::none_of(replacements.begin(), replacements.end(),
                             [&](const auto& row) { return row.first == key; }))
                replacements.emplace_back(key, random_value(rng));
        }
        const std::string text = random_text(rng, 40);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + text);
        ASSERT_EQ(fmt::apply_commands(text, commands, {}).text, reference_commands(text, commands));
        ASSERT_EQ(fmt::apply_replacements(text, replacements),
                  reference_replacements(text, replacements));
    }
}
