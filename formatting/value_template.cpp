// Value templates: the small escape language of command outputs and replacement values.
#include "formatting_internal.hpp"
#include "voxmere/text.hpp"

namespace voxmere::formatting::detail {

namespace {

// The character that a backslash and e stand for, or 0 when e is no single-character escape.
constexpr char32_t single_escape(char32_t e) {
    switch (e) {
        case U'\\':
            return U'\\';
        case U'n':
            return U'\n';
        case U't':
            return U'\t';
        case U'r':
            return U'\r';
        case U'f':
            return U'\f';
        case U'v':
            return U'\v';
        case U'a':
            return U'\a';
        case U'b':
            return U'\b';
        default:
            // Zero can serve as "no escape" because \0 is not handled here: parse_template reads
            // it as an octal code.
            return 0;
    }
}

bool is_octal(char32_t c) { return c >= '0' && c <= '7'; }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string at(std::size_t pos) { return " at position " + std::to_string(pos); }

// "\" and the characters, as UTF-8.
std::string escape(std::u32string_view chars) {
    std::string out(1, '\\');
    out += utf32_to_utf8(chars);
    return out;
}

}  // namespace

// Copies text piece by piece and puts occurrence in at each recorded offset. The offsets must not
// decrease, which parse_template ensures by only appending to text. The value a\g<0>b\g<0> is
// stored as text "ab" with offsets 1 and 2, so the occurrence "X" gives "aXbX".
void Template::expand(std::u32string& out, std::u32string_view occurrence) const {
    std::size_t done = 0;
    for (std::size_t at : occurrence_at) {
        out.append(text, done, at - done);
        out.append(occurrence);
        done = at;
    }
    out.append(text, done, std::u32string::npos);
}

// Scans v once, left to right. On false, why is set and t keeps what was parsed before the bad
// escape, so its content must not be used. Positions in messages are zero-based indexes into v and
// point at the backslash.
bool parse_template(std::u32string_view v, Template& t, std::string& why) {
    t.text.clear();
    t.occurrence_at.clear();
    std::u32string& literal = t.text;
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = v[i];
        if (c != U'\\') {
            literal.push_back(c);
            continue;
        }
        if (i + 1 == n) {
            why = "a backslash ends the value" + at(i);
            return false;
        }
        const char32_t e = v[i + 1];
        // Has to come before the letter check below, which would otherwise reject \n, \t and the
        // rest as unknown.
        if (const char32_t escaped = single_escape(e); escaped != 0) {
            literal.push_back(escaped);
            ++i;
            continue;
        }
        if (e == U'0') {
            // \0 takes up to two more octal digits.
            char32_t code = 0;
            std::size_t j = i + 2;
            // At most three digits count, the leading 0 included: \0123 gives code 10 (octal 012)
            // followed by a literal 3.
            for (; j < n && j < i + 4 && is_octal(v[j]); ++j) code = code * 8 + (v[j] - U'0');
            literal.push_back(code);
            i = j - 1;
            continue;
        }
        if (is_digit(e)) {
            if (i + 3 < n && is_octal(e) && is_octal(v[i + 2]) && is_octal(v[i + 3])) {
                // Three octal digits starting with 4 or more make at least 256, one above the
                // limit of 255 (\377).
                if (e > U'3') {
                    why =
                        "the octal code " + escape(v.substr(i + 1, 3)) + " is above \\377" + at(i);
                    return false;
                }
                // For \101 this is (1 * 8 + 0) * 8 + 1 = 65, the letter A.
                literal.push_back(((e - U'0') * 8 + (v[i + 2] - U'0')) * 8 + (v[i + 3] - U'0'));
                i += 3;
                continue;
            }
            // Takes the whole run of digits so that the message names it in full, as \12 and not
            // \1.
            std::size_t j = i + 1;
            while (j < n && is_digit(v[j])) ++j;
            why = escape(v.substr(i + 1, j - i - 1)) + " refers to a group, and there are none" +
                  at(i);
            return false;
        }
        if (e == U'g') {
            // Since i + 1 < n, the start i + 2 is at most n and substr cannot throw; a value that
            // ends early yields a shorter piece, which does not match.
            if (v.substr(i + 2, 3) == U"<0>") {
                // The offset counts characters of the parsed text, not of v. Two \g<0> in a row
                // record the same offset twice, and expand then inserts the occurrence twice.
                t.occurrence_at.push_back(literal.size());
                i += 4;
                continue;
            }
            why = "\\g is only valid as \\g<0> (the whole occurrence)" + at(i);
            return false;
        }
        if (is_ascii_letter(e)) {
            why = "unknown escape " + escape(std::u32string_view(&e, 1)) + at(i);
            return false;
        }
        // Any other character after a backslash stays as written, backslash included.
        literal.push_back(U'\\');
        literal.push_back(e);
        ++i;
    }
    return true;
}

}  // namespace voxmere::formatting::detail
