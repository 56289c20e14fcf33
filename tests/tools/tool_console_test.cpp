#include "voxmere/tool_console.hpp"

#include <gtest/gtest.h>

using voxmere::tool_console::Utf8Pieces;

// A stream writes in pieces of its own choosing: a letter cut between two pieces must reach the
// console whole, never as two replacement characters.
TEST(Utf8Pieces, LettersCutBetweenPiecesArriveWhole) {
    const std::string text = "Árvíztűrő 😀 tükörfúrógép";
    const std::u16string expected = u"Árvíztűrő 😀 tükörfúrógép";
    for (std::size_t step = 1; step <= 5; ++step) {
        Utf8Pieces pieces;
        std::u16string got;
        for (std::size_t i = 0; i < text.size(); i += step)
            got += pieces.feed(std::string_view(text).substr(i, step));
        got += pieces.finish();
        EXPECT_EQ(got, expected) << "pieces of " << step;
    }
}

TEST(Utf8Pieces, MalformedBytesBecomeReplacementCharacters) {
    const struct {
        std::string input;
        std::u16string expected;
    } cases[] = {
        {"a\xff"
         "b",
         u"a\uFFFD"
         "b"},  // never a UTF-8 byte
        {"a\x80"
         "b",
         u"a\uFFFD"
         "b"},  // a continuation byte alone
        {"\xc3"
         "a",
         u"\uFFFD"
         "a"},                          // a lead byte without its continuation
        {"\xe2\x82", u"\uFFFD\uFFFD"},  // cut short at the end: each byte, at finish
    };
    for (const auto& c : cases) {
        Utf8Pieces pieces;
        std::u16string got = pieces.feed(c.input);
        got += pieces.finish();
        EXPECT_EQ(got, c.expected);
    }
}
