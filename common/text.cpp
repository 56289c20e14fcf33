/*
 * Converts text between UTF-8, UTF-16 and UTF-32, checks and repairs UTF-8, and adds small helpers
 * for trimming, paths, byte-order marks and JSON parser messages. The converters read UTF-8
 * through decode_utf8, which hands code points to a sink, and write through append_utf8 and
 * append_utf16. Strict conversions throw TextError on malformed UTF-8, while the encoders and the
 * UTF-16 decoder put U+FFFD in place of what they cannot represent. Nothing is kept between calls.
 */
#include "voxmere/text.hpp"

namespace voxmere {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Strict: the first malformed sequence throws. Lenient: each byte that does not begin a
// well-formed sequence becomes U+FFFD.
template <typename Sink>
void decode_utf8(std::string_view s, bool strict, Sink&& sink) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            sink(static_cast<char32_t>(b));
            ++i;
            continue;
        }
        const Utf8Step step = decode_utf8_step(std::string_view(s.data() + i, s.size() - i));
        if (step.valid) {
            sink(step.code_point);
            i += step.length;
        } else {
            if (strict) throw TextError("invalid UTF-8 at byte " + std::to_string(i));
            sink(kReplacement);
            // Skips a single byte, so a good character right after a stray byte survives: FF 41
            // gives U+FFFD, then "A".
            ++i;
        }
    }
}

// Surrogate values and numbers above U+10FFFF have no valid encoding; both append functions turn
// them into U+FFFD.
bool encodable(char32_t cp) noexcept { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

void append_utf16(std::u16string& out, char32_t cp) {
    if (!encodable(cp)) cp = kReplacement;
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // The 20 bits left after the subtraction are split in two: U+1F600 becomes 0xF600, whose
        // halves 0x3D and 0x200 give D83D DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = decode_utf8_step(std::string_view(s.data() + i, s.size() - i));
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string repair_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // A replacement takes three bytes and may stand for one bad byte, so the result can outgrow
    // the input.
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Step step = decode_utf8_step(std::string_view(s.data() + i, s.size() - i));
        if (step.valid)
            out.append(s.substr(i, step.length));
        else
            out.append("\xEF\xBF\xBD");  // U+FFFD
        // This relies on a nonzero length for malformed steps too; otherwise the loop would not
        // advance.
        i += step.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (!encodable(cp)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // For example, U+20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u32string utf8_to_utf32(std::string_view s) {
    std::u32string out;
    // A code point takes at least one byte, so this is enough for the whole result.
    out.reserve(s.size());
    decode_utf8(s, true, [&](char32_t c) { out.push_back(c); });
    return out;
}

std::u32string utf8_to_utf32_lenient(std::string_view s) {
    std::u32string out;
    utf8_to_utf32_lenient(s, out);
    return out;
}

void utf8_to_utf32_lenient(std::string_view s, std::u32string& out) {
    // Old content is dropped rather than appended to, so one buffer can serve many calls.
    out.clear();
    out.reserve(s.size());
    decode_utf8(s, false, [&](char32_t c) { out.push_back(c); });
}

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    decode_utf8(s, true, [&](char32_t c) { append_utf16(out, c); });
    return out;
}

std::string utf32_to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::u16string utf32_to_utf16(std::u32string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf16(out, c);
    return out;
}

std::u32string utf16_to_utf32(std::u16string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t u = s[i];
        // A high surrogate counts only with a low one behind it, and the bounds test comes before
        // that unit is read. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A lone surrogate uses up only itself; the next unit is judged on its own.
            out.push_back(kReplacement);
        } else {
            out.push_back(u);
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view s) { return utf32_to_utf8(utf16_to_utf32(s)); }

// The result points into the caller's characters and must not outlive them; text of spaces alone
// gives an empty view.
std::u32string_view trim(std::u32string_view s) noexcept {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The decoded temporary lives until the end of the full expression, so the view from trim stays
// valid. Malformed input throws TextError.
std::string trim_utf8(std::string_view s) { return utf32_to_utf8(trim(utf8_to_utf32(s))); }

// Going through char8_t tells the path that the bytes are UTF-8, whatever the platform's narrow
// encoding is.
std::filesystem::path path_from_utf8(std::string_view s) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string path_to_utf8(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// The four-byte marks carry an explicit length because a plain literal would end at its first zero
// byte. The result is empty when none of the four marks is found.
std::string_view foreign_byte_order_mark(std::string_view content) noexcept {
    // UTF-32LE's mark begins with UTF-16LE's, so it is tested first.
    if (content.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) return "UTF-32LE";
    if (content.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) return "UTF-32BE";
    if (content.starts_with("\xFF\xFE")) return "UTF-16LE";
    if (content.starts_with("\xFE\xFF")) return "UTF-16BE";
    return {};
}

std::string json_parse_error_text(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at line 3, column 1: syntax error ..."
    constexpr std::string_view at = "parse error at ";
    if (const std::size_t i = what.find(at); i != std::string_view::npos)
        what.remove_prefix(i + at.size());
    else if (const std::size_t j = what.find("] "); what.starts_with("[json.") && j != what.npos)
        what.remove_prefix(j + 2);
    return std::string(what);
}

}  // namespace voxmere
