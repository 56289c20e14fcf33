// Byte-level BPE: the text's UTF-8 bytes are mapped to printable characters, split into words by
// the GPT-2 pattern, and each word is merged pair by pair in the order of the merge list.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"
#include "voxmere/whisper_pipeline.hpp"

namespace voxmere::recognition {

namespace {

// GPT-2's pre-tokenisation. \s is spelled as White_Space so that the set is Unicode's own,
// whatever the regex engine's notion of \s.
constexpr const char* PRE_TOKENIZE_PATTERN =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\p{White_Space}\\p{L}\\p{N}]+"
    "|\\p{White_Space}+(?![^\\p{White_Space}])|\\p{White_Space}+";

[[noreturn]] void fail(const std::string& message) { throw Error("TokenizerError", message); }

// Printable stand-ins for the 256 byte values: printable Latin-1 bytes stand for themselves,
// the others are moved to U+0100 and up, in order.
std::array<char32_t, 256> byte_to_unicode_table() {
    std::array<char32_t, 256> table{};
    std::array<bool, 256> direct{};
    for (int b = 0; b < 256; ++b)
        direct[b] = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    int next = 0;
    for (int b = 0; b < 256; ++b)
        table[b] = direct[b] ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
    return table;
}

}  // namespace

struct BpeTokenizer::Impl {
    std::unordered_map<std::string, int> vocab;
    std::unordered_map<int, std::string> id_to_token;  // vocabulary entries only
    std::unordered_map<std::string, int> added;        // special tokens
    std::unordered_map<std::string, int> merge_rank;   // "first second"
    std::array<std::string, 256> byte_symbol;          // UTF-8 of each byte's stand-in
    std::unordered_map<char32_t, unsigned char> symbol_byte;
    std::unique_ptr<icu::RegexPattern> pattern;

    std::vector<std::string> bpe(std::vector<std::string> word) const {
        std::string key;
        while (word.size() > 1) {
            int best = INT_MAX;
            std::size_t best_at = 0;
            for (std::size_t i = 0; i + 1 < word.size(); ++i) {
                key.assign(word[i]).append(1, ' ').append(word[i + 1]);
                const auto it = merge_rank.find(key);
                if (it != merge_rank.end() && it->second < best) {
                    best = it->second;
                    best_at = i;
                }
            }
            if (best == INT_MAX) break;
            const std::string first = word[best_at], second = word[best_at + 1];
            std::vector<std::string> merged;
            merged.reserve(word.size());
            for (std::size_t i = 0; i < word.size();) {
                if (i + 1 < word.size() && word[i] == first && word[i + 1] == second) {
                    merged.push_back(first + second);
                    i += 2;
                } else {
                    merged.push_back(word[i++]);
                }
            }
            word = std::move(merged);
        }
        return word;
    }
};

BpeTokenizer::BpeTokenizer() : impl_(std::make_unique<Impl>()) {}
BpeTokenizer::BpeTokenizer(BpeTokenizer&&) noexcept = default;
BpeTokenizer& BpeTokenizer::operator=(BpeTokenizer&&) noexcept = default;
BpeTokenizer::~BpeTokenizer() = default;

BpeTokenizer BpeTokenizer::from_file(const std::filesystem::path& tokenizer_json) {
    std::ifstream in(tokenizer_json, std::ios::binary);
    if (!in) fail("cannot read " + path_to_utf8(tokenizer_json));
    std::ostringstream text;
    text << in.rdbuf();
    return from_json(text.str());
}

BpeTokenizer BpeTokenizer::from_json(std::string_view json_text) {
    const auto doc = nlohmann::json::parse(json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) fail("tokenizer.json is not valid JSON");
    const auto model = doc.find("model");
    if (model == doc.end() || !model->is_object()) fail("tokenizer.json has no \"model\"");
    const auto vocab = model->find("vocab");
    const auto merges = model->find("merges");
    if (vocab == model->end() || !vocab->is_object() || merges == model->end() ||
        !merges->is_array())
        fail("tokenizer.json has no BPE vocabulary and merges");

    BpeTokenizer tok;
    Impl& impl = *tok.impl_;
    for (const auto& [token, id] : vocab->items()) {
        if (!id.is_number_integer())
            fail("tokenizer.json: the id of \"" + token + "\" is not a number");
        impl.vocab.emplace(token, id.get<int>());
        impl.id_to_token.emplace(id.get<int>(), token);
    }
    int rank = 0;
    for (const auto& merge : *merges) {
        std::string key;
        if (merge.is_string()) {
            key = merge.get<std::string>();
        } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() &&
                   merge[1].is_string()) {
            key = merge[0].get<std::string>() + " " + merge[1].get<std::string>();
        } else {
            fail("tokenizer.json: merge " + std::to_string(rank) + " is not a pair");
        }
        impl.merge_rank.emplace(std::move(key), rank++);
    }
    if (const auto added = doc.find("added_tokens"); added != doc.end() && added->is_array()) {
        for (const auto& t : *added) {
            if (!t.is_object() || !t.contains("id") || !t.contains("content") ||
                !t["id"].is_number_integer() || !t["content"].is_string())
                fail("tokenizer.json: an added token lacks its id or content");
            const int id = t["id"].get<int>();
            impl.added[t["content"].get<std::string>()] = id;
            impl.id_to_token.erase(id);
        }
    }

    const auto table = byte_to_unicode_table();
    for (int b = 0; b < 256; ++b) {
        append_utf8(impl.byte_symbol[b], table[b]);
        impl.symbol_byte[table[b]] = static_cast<unsigned char>(b);
    }

    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error{};
    impl.pattern.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(PRE_TOKENIZE_PATTERN), 0, parse_error, status));
    if (U_FAILURE(status) || !impl.pattern)
        throw LibraryError("ICU",
                           std::string("cannot compile the word pattern: ") + u_errorName(status));
    return tok;
}

std::vector<int> BpeTokenizer::encode(std::string_view utf8) const {
    if (!is_valid_utf8(utf8)) fail("the text to encode is not valid UTF-8");
    const Impl& impl = *impl_;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(impl.pattern->matcher(text, status));
    if (U_FAILURE(status)) throw LibraryError("ICU", u_errorName(status));

    std::vector<int> ids;
    std::string piece;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        piece.clear();
        text.tempSubStringBetween(start, end).toUTF8String(piece);
        std::vector<std::string> word;
        word.reserve(piece.size());
        for (unsigned char b : piece) word.push_back(impl.byte_symbol[b]);
        for (const std::string& symbol : impl.bpe(std::move(word))) {
            const auto it = impl.vocab.find(symbol);
            if (it == impl.vocab.end()) fail("the vocabulary has no entry for \"" + symbol + "\"");
            ids.push_back(it->second);
        }
    }
    if (U_FAILURE(status)) throw LibraryError("ICU", u_errorName(status));
    return ids;
}

std::string BpeTokenizer::decode(const std::vector<int>& ids) const {
    const Impl& impl = *impl_;
    std::string bytes;
    for (int id : ids) {
        const auto it = impl.id_to_token.find(id);
        if (it == impl.id_to_token.end()) continue;
        for (char32_t c : utf8_to_utf32_lenient(it->second)) {
            const auto b = impl.symbol_byte.find(c);
            if (b != impl.symbol_byte.end()) bytes.push_back(static_cast<char>(b->second));
        }
    }
    // A multi-byte character may be cut between two token lists.
    return is_valid_utf8(bytes) ? bytes : utf32_to_utf8(utf8_to_utf32_lenient(bytes));
}

std::optional<int> BpeTokenizer::token_to_id(std::string_view token) const {
    const std::string key(token);
    if (const auto it = impl_->added.find(key); it != impl_->added.end()) return it->second;
    if (const auto it = impl_->vocab.find(key); it != impl_->vocab.end()) return it->second;
    return std::nullopt;
}

int BpeTokenizer::special(std::string_view token) const {
    if (const auto id = token_to_id(token)) return *id;
    fail("tokenizer.json has no token \"" + std::string(token) + "\"");
}

}  // namespace voxmere::recognition
