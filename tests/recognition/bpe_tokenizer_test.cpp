// The byte-level BPE tokenizer: exact agreement with GPT-2's published encoder (same algorithm,
// the npm package gpt-3-encoder installed during the test) on generated texts, decoding
// round trips, and the special-token and error paths on a tiny vocabulary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "test_support.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/whisper_pipeline.hpp"

using namespace voxmere::recognition;
using voxmere::testing::TempDir;

namespace {

// Texts built from pieces that exercise the word pattern: accented Hungarian, digits,
// punctuation runs, contractions, runs of blanks and line breaks, and emoji (outside the BMP,
// with modifiers and flags). U+0085 and U+FEFF are left out: the reference's regex engine and
// Unicode disagree on whether they are blanks.
std::vector<std::string> generated_texts(std::size_t count) {
    // clang-format off
    const std::vector<std::string> pieces = {
        "Szia", "szia", "Hogy vagy", "árvíztűrő", "tükörfúrógép", "ÁRVÍZTŰRŐ", "Kördi Ábel",
        "Netkapu", "KVR", "VELK", "őszülő", "Űrállomás", "diktálás", "Gyakori szavak", "köszönöm",
        "123", "2024", "3.14", "1 000 000", "٣٤", "½", "0x7f", "12:30", "-5",
        ",", ".", "?", "!", "...", "?!", "—", "–", "„idézet”", "(zárójel)", "[x]", "{y}", "@#$%",
        "'s", "'re", "'ll", "'d", "'t", "'m", "'ve", "don't", "it's", "'",
        " ", "  ", "   ", "\t", "\n", "\n\n", " \n ", "\r\n", "\u00a0", "\u3000", " \t ",
        "😀", "👍🏽", "🇭🇺", "❤️", "👨‍👩‍👧", "🙂🙂", "𝄞",
        "hello", "World", "naïve", "café", "Straße", "Ωmega", "日本語", "中文", "한국어", "עברית",
        "Ελληνικά", "русский", "ﬁ", "e\u0301", "A\u030a",
    };
    // clang-format on
    std::mt19937 rng(20240517);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 12);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        std::string t;
        for (int n = length(rng); n > 0; --n) {
            t += pieces[pick(rng)];
            if (rng() % 3 == 0) t += ' ';
        }
        texts.push_back(std::move(t));
    }
    return texts;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

TEST(BpeTokenizer, EncodesExactlyLikeGpt2sPublishedEncoder) {
    TempDir dir("vx-bpe");
    const std::string prefix = dir.path().string();
    // The reference must be there: a missing npm or registry is a failure, never a skip.
    ASSERT_EQ(run("npm install --prefix '" + prefix +
                  "' gpt-3-encoder --no-audit --no-fund --silent >'" + prefix + "/npm.log' 2>&1"),
              0)
        << "npm could not install gpt-3-encoder:\n"
        << voxmere::testing::read_file(dir / "npm.log");

    const std::vector<std::string> texts = generated_texts(3000);
    voxmere::testing::write_file(dir / "texts.json", nlohmann::json(texts).dump());
    ASSERT_EQ(run(std::string(VOXMERE_NODE) + " " + VOXMERE_GPT2_REFERENCE + " '" + prefix +
                  "/node_modules/gpt-3-encoder' '" + prefix + "/texts.json' '" + prefix +
                  "/tokenizer.json' '" + prefix + "/ids.json'"),
              0);
    const auto expected = nlohmann::json::parse(voxmere::testing::read_file(dir / "ids.json"));
    ASSERT_EQ(expected.size(), texts.size());

    const BpeTokenizer tok = BpeTokenizer::from_file(dir / "tokenizer.json");
    std::size_t mismatches = 0, total_ids = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::vector<int> ids = tok.encode(texts[i]);
        total_ids += ids.size();
        if (ids != expected[i].get<std::vector<int>>() && ++mismatches <= 5)
            ADD_FAILURE() << "encoding differs for " << nlohmann::json(texts[i]).dump()
                          << "\n ours: " << nlohmann::json(ids).dump()
                          << "\n reference: " << expected[i].dump();
        if (tok.decode(ids) != texts[i] && ++mismatches <= 5)
            ADD_FAILURE() << "no round trip for " << nlohmann::json(texts[i]).dump();
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(total_ids, texts.size() * 5);
    EXPECT_EQ(tok.special("<|endoftext|>"), 50256);
    EXPECT_EQ(tok.decode({50256}), "");
}

namespace {

// A vocabulary small enough to read: the stand-ins for "a", "b", "Ġ" (space), a few merges in
// both file shapes, and Whisper-style special tokens.
const char* TINY = R"({
  "added_tokens": [
    {"id": 10, "content": "<|endoftext|>", "special": true},
    {"id": 11, "content": "<|startoftranscript|>", "special": true},
    {"id": 12, "content": "<|0.00|>", "special": true}
  ],
  "model": {
    "type": "BPE",
    "vocab": {"a": 0, "b": 1, "Ġ": 2, "ab": 3, "Ġab": 4, "aa": 5, "Ã": 6, "¡": 7, "Ã¡": 8},
    "merges": ["a b", ["Ġ", "ab"], "a a", "Ã ¡"]
  }
})";

}  // namespace

TEST(BpeTokenizer, MergesInRankOrderAndLooksUpSpecialTokens) {
    const BpeTokenizer tok = BpeTokenizer::from_json(TINY);
    // "a b" ranks before "a a": "aab" becomes a + ab, not aa + b.
    EXPECT_EQ(tok.encode("aab"), (std::vector<int>{0, 3}));
    EXPECT_EQ(tok.encode(" ab"), (std::vector<int>{4}));
    EXPECT_EQ(tok.encode("aaaa"), (std::vector<int>{5, 5}));
    EXPECT_EQ(tok.encode("á"), (std::vector<int>{8}));  // U+00E1 is the bytes C3 A1
    EXPECT_EQ(tok.special("<|startoftranscript|>"), 11);
    EXPECT_EQ(tok.token_to_id("<|0.00|>"), 12);
    EXPECT_EQ(tok.token_to_id("<|hu|>"), std::nullopt);
    EXPECT_THROW(tok.special("<|hu|>"), voxmere::Error);
    // Special and unknown ids are left out; a character cut in half becomes U+FFFD.
    EXPECT_EQ(tok.decode({11, 4, 12, 999, 0}), " aba");
    EXPECT_EQ(tok.decode({6}), "\xEF\xBF\xBD");
}

TEST(BpeTokenizer, RejectsBrokenFilesWithATokenizerError) {
    for (const char* bad : {"not json", "{}", R"({"model": {"vocab": {}, "merges": [1]}})",
                            R"({"model": {"vocab": {"a": "x"}, "merges": []}})"}) {
        SCOPED_TRACE(bad);
        try {
            BpeTokenizer::from_json(bad);
            ADD_FAILURE() << "accepted";
        } catch (const voxmere::Error& e) {
            EXPECT_EQ(e.kind(), "TokenizerError");
        }
    }
    EXPECT_THROW(BpeTokenizer::from_file("/nonexistent/tokenizer.json"), voxmere::Error);
    // A symbol that the vocabulary lacks cannot be encoded.
    EXPECT_THROW(BpeTokenizer::from_json(TINY).encode("c"), voxmere::Error);
}
