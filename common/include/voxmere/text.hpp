// Unicode text helpers shared by every module.
//
// Text crosses interfaces as UTF-8 in std::string. The formatter works on code points
// (std::u32string) so that lengths and truncations count characters; UTF-16 appears only at the
// Win32 edge. All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace voxmere {

// Raised by the strict decoders for malformed input.
class TextError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The program's one UTF-8 decoder: one step reads the sequence at the start of s.
struct Utf8Step {
    char32_t code_point;  // U+FFFD when the sequence is malformed
    std::size_t length;   // the bytes it read, at least 1
    bool valid;
};

// Well-formed means no overlong forms, no surrogates and nothing above U+10FFFF (the second
// byte's range rules each out). A malformed sequence reads as its maximal subpart: the longest
// start of a well-formed sequence that the bytes begin, or else one byte. s must not be empty.
// Inline because the formatter and the tokenizer decode in their inner loops.
constexpr Utf8Step decode_utf8_step(std::string_view s) noexcept {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t n = 1;
    for (; n < length && n < s.size(); ++n) {
        const auto b = static_cast<unsigned char>(s[n]);
        if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (n != length) return {0xFFFD, n, false};
    return {cp, length, true};
}

// True when s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

// The encoding that a byte-order mark at the start of a file's content names when it is not
// UTF-8 ("UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE"), else empty. Notepad's "Unicode" is
// UTF-16LE; such a file is never valid UTF-8 JSON, and saying why spares the user a guess.
std::string_view foreign_byte_order_mark(std::string_view content) noexcept;

// What is wrong in a JSON text, from nlohmann's parse error text without its prefix:
// "line 3, column 1: syntax error while parsing ...".
std::string json_parse_error_text(std::string_view what);

// Strict conversions: malformed UTF-8 raises TextError.
std::u32string utf8_to_utf32(std::string_view s);
std::u16string utf8_to_utf16(std::string_view s);

// These never fail: a code point that cannot be encoded (a lone surrogate, a value above
// U+10FFFF) becomes U+FFFD.
std::string utf32_to_utf8(std::u32string_view s);
std::u16string utf32_to_utf16(std::u32string_view s);
std::string utf16_to_utf8(std::u16string_view s);
std::u32string utf16_to_utf32(std::u16string_view s);
void append_utf8(std::string& out, char32_t cp);

// Lenient decoding for text from outside (system messages, file names): each malformed byte
// becomes U+FFFD. The second form replaces out's contents and reuses its storage.
std::u32string utf8_to_utf32_lenient(std::string_view s);
void utf8_to_utf32_lenient(std::string_view s, std::u32string& out);

// s unchanged when it is well-formed; else each maximal subpart of a malformed sequence becomes
// one U+FFFD (as Unicode recommends, and as byte-level decoders of model output do).
std::string repair_utf8(std::string_view s);

// The program's one whitespace set: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 (29 characters).
constexpr bool is_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims characters of the whitespace set from both ends.
std::u32string_view trim(std::u32string_view s) noexcept;
// The same for UTF-8 text; malformed UTF-8 raises TextError.
std::string trim_utf8(std::string_view s);

// Paths are built from UTF-8 through char8_t, never through the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view s);
std::string path_to_utf8(const std::filesystem::path& p);

}  // namespace voxmere
