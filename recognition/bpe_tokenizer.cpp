// Byte-level BPE: the text's UTF-8 bytes are mapped to printable characters, split into words by
// the GPT-2 pattern, and each word is merged pair by pair in the order of the merge list.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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

// Reads tokenizer.json in one pass. The vocabulary and the merge list, nearly all of the file,
// go straight into the tokenizer's tables instead of into a document first (which took most of
// the start-up time); everything else becomes a small document, in which the two members are
// empty stand-ins of the same type. The outcome is the one of reading the whole document and
// then the two members: the same JSON is accepted, a repeated key counts by its last value, and
// the errors found are the same ones.
class TokenizerJsonReader final : public nlohmann::json_sax<nlohmann::json> {
    using json = nlohmann::json;

  public:
    TokenizerJsonReader(std::unordered_map<std::string, int>& vocab,
                        std::unordered_map<std::string, int>& merge_rank)
        : vocab_(vocab), merge_rank_(merge_rank) {
        vocab_.reserve(1 << 16);
        merge_rank_.reserve(1 << 16);
    }

    json doc;                              // all but the contents of model.vocab and .merges
    std::set<std::string> bad_ids;         // vocabulary entries whose id is not an integer
    std::optional<std::size_t> bad_merge;  // the first merge that is not a pair

    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override {
        return zone() == Zone::Vocab ? vocab_id(static_cast<int>(value)) : scalar(value);
    }
    bool number_unsigned(number_unsigned_t value) override {
        return zone() == Zone::Vocab ? vocab_id(static_cast<int>(value)) : scalar(value);
    }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool binary(binary_t& value) override { return scalar(json::binary(std::move(value))); }
    bool string(string_t& value) override {
        switch (zone()) {
            case Zone::Merges:
                if (!bad_merge) merge_rank_.emplace(std::move(value), static_cast<int>(merges_));
                ++merges_;
                return true;
            case Zone::MergePair:
                if (++pair_size_ == 1)
                    pair_.assign(value);
                else if (pair_size_ == 2)
                    pair_.append(1, ' ').append(value);
                return true;
            default:
                return scalar(std::move(value));
        }
    }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (zone() == Zone::Vocab) {
            token_ = std::move(name);
        } else if (zone() == Zone::Document) {
            Frame& f = frames_.back();
            element_ = &(*f.node)[name];
            if (f.role != Role::None) f.key = name;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // Document: built as a json value; Vocab, Merges: streamed into the tables; MergePair: one
    // merge given as two strings; Skip: inside a value that is already known to be wrong.
    enum class Zone { Document, Vocab, Merges, MergePair, Skip };
    enum class Role { None, Root, Model };  // the objects whose keys lead to the two members
    struct Frame {
        Zone zone;
        json* node = nullptr;
        Role role = Role::None;
        std::string key;
    };

    Zone zone() const { return frames_.empty() ? Zone::Document : frames_.back().zone; }

    // Where the next value of the document goes.
    json* place(json value) {
        if (frames_.empty()) {
            doc = std::move(value);
            return &doc;
        }
        json& parent = *frames_.back().node;
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *element_ = std::move(value);
        return element_;
    }

    bool scalar(json value) {
        switch (zone()) {
            case Zone::Document:
                place(std::move(value));
                break;
            case Zone::Vocab:
                vocab_bad();
                break;
            case Zone::Merges:
                merge_bad(merges_++);
                break;
            case Zone::MergePair:
                pair_bad_ = true;
                break;
            case Zone::Skip:
                break;
        }
        return true;
    }

    bool open(bool object) {
        switch (zone()) {
            case Zone::Document: {
                const Frame* parent = frames_.empty() ? nullptr : &frames_.back();
                Frame f{Zone::Document, place(object ? json::object() : json::array())};
                if (!parent) {
                    f.role = object ? Role::Root : Role::None;
                } else if (object && parent->role == Role::Root && parent->key == "model") {
                    f.role = Role::Model;
                } else if (object && parent->role == Role::Model && parent->key == "vocab") {
                    f = Frame{Zone::Vocab};
                    restart_vocab();
                } else if (!object && parent->role == Role::Model && parent->key == "merges") {
                    f = Frame{Zone::Merges};
                    restart_merges();
                }
                frames_.push_back(std::move(f));
                return true;
            }
            case Zone::Vocab:
                vocab_bad();
                break;
            case Zone::Merges:
                if (!object) {
                    pair_at_ = merges_++;
                    pair_size_ = 0;
                    pair_bad_ = false;
                    frames_.push_back(Frame{Zone::MergePair});
                    return true;
                }
                merge_bad(merges_++);
                break;
            case Zone::MergePair:
                pair_bad_ = true;
                break;
            case Zone::Skip:
                break;
        }
        frames_.push_back(Frame{Zone::Skip});
        return true;
    }

    bool close() {
        const Zone closed = frames_.back().zone;
        frames_.pop_back();
        if (closed == Zone::MergePair) {
            if (pair_bad_ || pair_size_ != 2)
                merge_bad(pair_at_);
            else if (!bad_merge)
                merge_rank_.emplace(std::move(pair_), static_cast<int>(pair_at_));
        }
        return true;
    }

    bool vocab_id(int id) {
        if (!bad_ids.empty()) bad_ids.erase(token_);
        vocab_.insert_or_assign(std::move(token_), id);
        return true;
    }
    void vocab_bad() {
        vocab_.erase(token_);
        bad_ids.insert(std::move(token_));
    }
    void merge_bad(std::size_t at) {
        if (!bad_merge) bad_merge = at;
    }
    void restart_vocab() {
        vocab_.clear();
        bad_ids.clear();
    }
    void restart_merges() {
        merge_rank_.clear();
        merges_ = 0;
        bad_merge.reset();
    }

    std::unordered_map<std::string, int>& vocab_;
    std::unordered_map<std::string, int>& merge_rank_;
    std::vector<Frame> frames_;
    json* element_ = nullptr;  // the member of the innermost document object that a key named
    std::string token_;        // the vocabulary key whose id comes next
    std::size_t merges_ = 0;   // merges seen so far, good or not: the next one's rank
    std::size_t pair_at_ = 0;
    int pair_size_ = 0;
    bool pair_bad_ = false;
    std::string pair_;
};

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
    std::string text;
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(tokenizer_json, ec); !ec)
        text.reserve(static_cast<std::size_t>(size));
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    return from_json(text);
}

BpeTokenizer BpeTokenizer::from_json(std::string_view json_text) {
    BpeTokenizer tok;
    Impl& impl = *tok.impl_;
    TokenizerJsonReader reader(impl.vocab, impl.merge_rank);
    const bool parsed = nlohmann::json::sax_parse(json_text.begin(), json_text.end(), &reader);
    const nlohmann::json& doc = reader.doc;
    if (!parsed || !doc.is_object()) fail("tokenizer.json is not valid JSON");
    const auto model = doc.find("model");
    if (model == doc.end() || !model->is_object()) fail("tokenizer.json has no \"model\"");
    const auto vocab = model->find("vocab");
    const auto merges = model->find("merges");
    if (vocab == model->end() || !vocab->is_object() || merges == model->end() ||
        !merges->is_array())
        fail("tokenizer.json has no BPE vocabulary and merges");

    // The first in the order of the tokens, as a reader of the whole document would see them.
    if (!reader.bad_ids.empty())
        fail("tokenizer.json: the id of \"" + *reader.bad_ids.begin() + "\" is not a number");
    impl.id_to_token.reserve(impl.vocab.size());
    for (const auto& [token, id] : impl.vocab) {
        // Of tokens sharing an id, the first in the order of the tokens decodes it.
        const auto [it, added] = impl.id_to_token.emplace(id, token);
        if (!added && token < it->second) it->second = token;
    }
    if (reader.bad_merge)
        fail("tokenizer.json: merge " + std::to_string(*reader.bad_merge) + " is not a pair");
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
