#include "voxmere/text.hpp"

#include <gtest/gtest.h>

using namespace voxmere;

TEST(Whitespace, SetHasExactlyTheTwentyNineCharacters) {
    // Guards against a set that drifts from the one used for every trim in the program.
    const std::u32string expected =
        U"\u0009\u000A\u000B\u000C\u000D\u001C\u001D\u001E\u001F\u0020\u0085\u00A0\u1680"
        U"\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029"
        U"\u202F\u205F\u3000";
    std::u32string found;
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        if (is_space(c)) found.push_back(c);
    EXPECT_EQ(found, expected);
    EXPECT_EQ(found.size(), 29u);
    // Look-alikes that are not in the set.
    for (char32_t c : {U'\u200B', U'\uFEFF', U'\u180E', U'\u0000'}) EXPECT_FALSE(is_space(c));
}

TEST(Whitespace, TrimRemovesOnlyTheSetFromBothEnds) {
    EXPECT_EQ(trim(U"\u3000\u001C a b\u00A0\u2029"), U"a b");
    EXPECT_EQ(trim(U"\u200Bx\u200B"), U"\u200Bx\u200B");
    EXPECT_EQ(trim(U" \t\n"), U"");
    EXPECT_EQ(trim_utf8("\xE2\x80\xAF"
                        "Kördi\x20"),
              "Kördi");
}

TEST(Utf, RoundTripsAcrossThePlanes) {
    const std::string s = "Árvíztűrő tükörfúrógép \xF0\x9F\x98\x80 \xEF\xBF\xBF \x7F";
    const std::u32string u32 = utf8_to_utf32(s);
    const std::u16string u16 = utf8_to_utf16(s);
    EXPECT_EQ(utf32_to_utf8(u32), s);
    EXPECT_EQ(utf16_to_utf8(u16), s);
    EXPECT_EQ(utf32_to_utf16(u32), u16);
    EXPECT_EQ(utf16_to_utf32(u16), u32);
    // U+1F600 is a surrogate pair in UTF-16.
    EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(Utf, MalformedInputIsRejectedOrReplaced) {
    const char* bad[] = {"\xC0\xAF",          // overlong
                         "\xED\xA0\x80",      // surrogate
                         "\xF4\x90\x80\x80",  // above U+10FFFF
                         "\xE2\x82",          // truncated
                         "\x80",
                         "\xFF"};
    for (const char* s : bad) {
        EXPECT_FALSE(is_valid_utf8(s)) << s;
        EXPECT_THROW(utf8_to_utf32(s), TextError);
        EXPECT_EQ(utf8_to_utf32_lenient(s).find(U'\uFFFD'), 0u);
    }
    // A lone surrogate in UTF-16 becomes U+FFFD instead of invalid UTF-8.
    EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', 0xD800, u'b'}),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Utf, RepairAndLenientDecodingReplaceDifferently) {
    // Unicode's own example: repair gives one U+FFFD per maximal subpart (a cut F1 80 80, a cut
    // E1 80, a lone C2, stray continuation bytes); lenient decoding one per malformed byte.
    const std::string bad =
        "a\xF1\x80\x80\xE1\x80\xC2"
        "b\x80"
        "c\x80\xBF"
        "d";
    const std::string R = "\xEF\xBF\xBD";
    EXPECT_EQ(repair_utf8(bad), "a" + R + R + R + "b" + R + "c" + R + R + "d");
    EXPECT_EQ(utf8_to_utf32_lenient(bad),
              U"a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd");
    EXPECT_EQ(repair_utf8("K\xC3\xB6rdi \xF4\x8F\xBF\xBF"), "K\xC3\xB6rdi \xF4\x8F\xBF\xBF");
    // The reusing form replaces what the buffer held.
    std::u32string out = U"old";
    utf8_to_utf32_lenient("\xC3\xA9", out);
    EXPECT_EQ(out, U"\u00E9");
}

TEST(Utf, PathsComeFromUtf8NotTheAnsiCodePage) {
    const std::string name = "Kördi Ábel";
    EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);
    EXPECT_TRUE(path_from_utf8(name).u8string() == u8"Kördi Ábel");
}
