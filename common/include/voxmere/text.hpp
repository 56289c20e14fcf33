// Unicode text helpers shared by every module.
//
// Text crosses interfaces as UTF-8 in std::string. The formatter works on code points
// (std::u32string) so that lengths and truncations count characters; UTF-16 appears only at the
// Win32 edge. All functions are pure and safe to call from any thread.
#pragma once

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

// True when s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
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
// becomes U+FFFD.
std::u32string utf8_to_utf32_lenient(std::string_view s);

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
