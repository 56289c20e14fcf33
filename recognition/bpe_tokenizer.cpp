// Byte-level BPE: the text's UTF-8 bytes are mapped to printable characters, split into words by
// the GPT-2 pattern, and each word is merged pair by pair in the order of the merge list.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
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

[[noreturn]] void fail(const std::string& message) { throw Error(ErrorKind::tokenizer, message); }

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

// Strict JSON (RFC 8259, an optional UTF-8 byte order mark first, as nlohmann::json reads it),
// scanned in place and reported event by event to a handler: null(), boolean(b),
// number_integer(int64), number_unsigned(uint64), number_float(double), string(std::string&),
// key(std::string&), start_object(), end_object(), start_array(), end_array(). Returns whether
// the whole text is one valid value. The JSON library's own reader, even event by event, made
// most of the start-up time.
template <class Handler>
class JsonScanner {
  public:
    JsonScanner(std::string_view text, Handler& handler)
        : p_(text.data()), end_(text.data() + text.size()), h_(handler) {}

    bool parse() {
        if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
            if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
                static_cast<unsigned char>(p_[2]) != 0xBF)
                return false;
            p_ += 3;
        }
        std::vector<bool> in_object;  // the open containers, innermost last
        for (;;) {
            // A value.
            skip_blanks();
            if (p_ == end_) return false;
            switch (*p_) {
                case '{':
                    ++p_;
                    h_.start_object();
                    skip_blanks();
                    if (p_ != end_ && *p_ == '}') {
                        ++p_;
                        h_.end_object();
                        break;
                    }
                    if (!member_key()) return false;
                    in_object.push_back(true);
                    continue;
                case '[':
                    ++p_;
                    h_.start_array();
                    skip_blanks();
                    if (p_ != end_ && *p_ == ']') {
                        ++p_;
                        h_.end_array();
                        break;
                    }
                    in_object.push_back(false);
                    continue;
                case '"':
                    if (!string()) return false;
                    h_.string(buffer_);
                    break;
                case 't':
                    if (!literal("true")) return false;
                    h_.boolean(true);
                    break;
                case 'f':
                    if (!literal("false")) return false;
                    h_.boolean(false);
                    break;
                case 'n':
                    if (!literal("null")) return false;
                    h_.null();
                    break;
                default:
                    if (!number()) return false;
            }
            // After a value: the end of the text, or what follows it in its container.
            for (;;) {
                skip_blanks();
                if (in_object.empty()) return p_ == end_;
                if (p_ == end_) return false;
                const char c = *p_++;
                if (c == ',') {
                    if (in_object.back() && (skip_blanks(), !member_key())) return false;
                    break;
                }
                if (c != (in_object.back() ? '}' : ']')) return false;
                in_object.back() ? h_.end_object() : h_.end_array();
                in_object.pop_back();
            }
        }
    }

  private:
    void skip_blanks() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // "key" : (the value follows)
    bool member_key() {
        if (p_ == end_ || *p_ != '"' || !string()) return false;
        h_.key(buffer_);
        skip_blanks();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // The string at p_ (its opening quote) into buffer_: valid UTF-8, no control characters,
    // escapes resolved (a surrogate escape only as the first of a pair).
    bool string() {
        ++p_;
        buffer_.clear();
        for (;;) {
            const char* run = p_;
            while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x20 &&
                   static_cast<unsigned char>(*p_) < 0x80 && *p_ != '"' && *p_ != '\\')
                ++p_;
            buffer_.append(run, p_);
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape()) return false;
            } else if (!utf8_sequence()) {
                return false;
            }
        }
    }

    bool escape() {
        if (++p_ == end_) return false;
        const char c = *p_++;
        switch (c) {
            case '"':
                buffer_ += '"';
                return true;
            case '\\':
                buffer_ += '\\';
                return true;
            case '/':
                buffer_ += '/';
                return true;
            case 'b':
                buffer_ += '\b';
                return true;
            case 'f':
                buffer_ += '\f';
                return true;
            case 'n':
                buffer_ += '\n';
                return true;
            case 'r':
                buffer_ += '\r';
                return true;
            case 't':
                buffer_ += '\t';
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        int unit = hex4();
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        char32_t code = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                   (static_cast<char32_t>(low) - 0xDC00);
        }
        append_utf8(buffer_, code);
        return true;
    }

    int hex4() {
        if (end_ - p_ < 4) return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= c - '0';
            else if (c >= 'a' && c <= 'f')
                value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                value |= c - 'A' + 10;
            else
                return -1;
        }
        return value;
    }

    // One well-formed UTF-8 sequence (the byte at p_ is not ASCII), copied to buffer_.
    bool utf8_sequence() {
        const Utf8Step step =
            decode_utf8_step(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if (!step.valid) return false;
        buffer_.append(p_, step.length);
        p_ += step.length;
        return true;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? : an integer when it fits 64 bits (unsigned
    // without a sign), else a double, which must be finite.
    bool number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const auto digit = [this] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
        if (!digit()) return false;
        if (*p_ == '0')
            ++p_;
        else
            while (digit()) ++p_;
        bool integer = true;
        if (p_ != end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (!digit()) return false;
            while (digit()) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digit()) return false;
            while (digit()) ++p_;
        }
        if (integer) {
            std::uint64_t magnitude = 0;
            bool fits = true;
            for (const char* d = start + (negative ? 1 : 0); d != p_ && fits; ++d) {
                const auto v = static_cast<std::uint64_t>(*d - '0');
                fits = magnitude <= (UINT64_MAX - v) / 10;
                magnitude = magnitude * 10 + v;
            }
            if (fits && !negative) {
                h_.number_unsigned(magnitude);
                return true;
            }
            if (fits && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                h_.number_integer(magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                                      ? INT64_MIN
                                      : -static_cast<std::int64_t>(magnitude));
                return true;
            }
        }
        // As the library reads it: strtod, with the locale's decimal point.
        std::string token(start, p_);
        if (const char* point = std::localeconv()->decimal_point; point && *point)
            std::replace(token.begin(), token.end(), '.', *point);
        const double value = std::strtod(token.c_str(), nullptr);
        if (!std::isfinite(value)) return false;
        h_.number_float(value);
        return true;
    }

    const char* p_;
    const char* end_;
    Handler& h_;
    std::string buffer_;
};

// Reads tokenizer.json in one pass. The vocabulary and the merge list, nearly all of the file,
// go straight into the tokenizer's tables instead of into a document first; everything else
// becomes a small document, in which the two members are empty stand-ins of the same type. The
// outcome is the one of reading the whole document and then the two members: the same JSON is
// accepted, a repeated key counts by its last value, and the errors found are the same ones.
class TokenizerJsonReader {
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

    void null() { scalar(nullptr); }
    void boolean(bool value) { scalar(value); }
    void number_integer(std::int64_t value) { number(value); }
    void number_unsigned(std::uint64_t value) { number(value); }
    void number_float(double value) { scalar(value); }
    void string(std::string& value) {
        switch (zone()) {
            case Zone::Merges:
                if (!bad_merge) merge_rank_.emplace(std::move(value), static_cast<int>(merges_));
                ++merges_;
                break;
            case Zone::MergePair:
                if (++pair_size_ == 1)
                    pair_.assign(value);
                else if (pair_size_ == 2)
                    pair_.append(1, ' ').append(value);
                break;
            default:
                scalar(std::move(value));
        }
    }

    void start_object() { open(true); }
    void start_array() { open(false); }
    void end_object() { close(); }
    void end_array() { close(); }

    void key(std::string& name) {
        if (zone() == Zone::Vocab) {
            token_ = std::move(name);
        } else if (zone() == Zone::Document) {
            Frame& f = frames_.back();
            element_ = &(*f.node)[name];
            if (f.role != Role::None) f.key = name;
        }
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

    // An integer id as the library converts it to int.
    template <class Integer>
    void number(Integer value) {
        if (zone() == Zone::Vocab)
            vocab_id(static_cast<int>(value));
        else
            scalar(value);
    }

    void scalar(json value) {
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
    }

    void open(bool object) {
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
                return;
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
                    return;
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
    }

    void close() {
        const Zone closed = frames_.back().zone;
        frames_.pop_back();
        if (closed == Zone::MergePair) {
            if (pair_bad_ || pair_size_ != 2)
                merge_bad(pair_at_);
            else if (!bad_merge)
                merge_rank_.emplace(std::move(pair_), static_cast<int>(pair_at_));
        }
    }

    void vocab_id(int id) {
        if (!bad_ids.empty()) bad_ids.erase(token_);
        vocab_.insert_or_assign(std::move(token_), id);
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
    const bool parsed = JsonScanner(json_text, reader).parse();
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
    return repair_utf8(bytes);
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
