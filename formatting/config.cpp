// The tables: built-in defaults merged with the user's command file, and the replacement file.

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "formatting_internal.hpp"
#include "voxmere/dictation_formatter.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::formatting {

namespace {

std::string kind_of(const json& v) {
    switch (v.type()) {
        case json::value_t::array:
            return "an array";
        case json::value_t::string:
            return "a string";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::null:
            return "null";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "a number";
        default:
            return "not an object";
    }
}

// A table with a hash index beside it once it is large, so that merging 1,000 user entries stays
// linear while the usual handful costs no hashing at all.
class TableBuilder {
  public:
    explicit TableBuilder(StringTable& table) : table_(table) {}
    // A phrase already present gets the new value in its place; a new one goes at the end.
    void set(std::string key, std::string value) {
        const std::size_t at = find(key);
        if (at == table_.size())
            table_.emplace_back(std::move(key), std::move(value));
        else
            table_[at].second = std::move(value);
    }

  private:
    static constexpr std::size_t HASH_FROM = 32;

    // The key's position, or the table's size when it is new (recorded at that position).
    std::size_t find(const std::string& key) {
        if (table_.size() < HASH_FROM) {
            for (std::size_t i = 0; i < table_.size(); ++i)
                if (table_[i].first == key) return i;
            return table_.size();
        }
        auto key_at = [this](std::size_t i) -> std::string_view { return table_[i].first; };
        if (!indexed_) {
            for (std::size_t i = 0; i < table_.size(); ++i)
                index_.find_or_insert(table_[i].first, i, key_at);
            indexed_ = true;
        }
        return index_.find_or_insert(key, table_.size(), key_at);
    }

    StringTable& table_;
    detail::KeyIndex index_;
    bool indexed_ = false;
};

void merge_member(StringTable& table, const json& file_value, const char* member,
                  const std::filesystem::path& path) {
    const auto it = file_value.find(member);
    if (it == file_value.end()) return;
    if (!it->is_object()) {
        throw Error(ErrorKind::config, path_to_utf8(path) + ": the member \"" + member +
                                           "\" must be a JSON object, but it is " + kind_of(*it));
    }
    // The file's phrases are folded first, so that "Kukac" then "kukac" make one entry in the
    // place of the first, with the value of the second, before they meet the table.
    StringTable folded;
    TableBuilder file_entries(folded);
    for (const auto& [phrase, value] : it->items())
        file_entries.set(_lower_full(phrase), _value_text(value));
    TableBuilder merged(table);
    for (auto& [phrase, value] : folded) merged.set(std::move(phrase), std::move(value));
}

template <std::size_t N>
StringTable copy_table(const std::array<std::pair<std::string_view, std::string_view>, N>& rows) {
    StringTable table;
    table.reserve(N);
    for (const auto& [phrase, value] : rows) table.emplace_back(phrase, value);
    return table;
}

}  // namespace

std::string _lower_full(std::string_view utf8) {
    bool ascii = true;
    for (unsigned char c : utf8) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out(utf8);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // In the case table's range the full mapping is the simple one, apart from the capital I
    // with dot (two characters) and the capital sigma (final form by context); text without those
    // two needs no call into ICU.
    if (is_valid_utf8(utf8)) {
        std::u32string chars;
        utf8_to_utf32_lenient(utf8, chars);
        bool simple = true;
        for (char32_t& c : chars) {
            if (c >= detail::CASE_TABLE_SIZE || c == 0x130 || c == 0x3A3) {
                simple = false;
                break;
            }
            c = detail::simple_lower(c);
        }
        if (simple) return utf32_to_utf8(chars);
    }
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string _value_text(const json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Configs load_configs(const std::filesystem::path& base_dir) {
    Configs configs{copy_table(DEFAULT_COMMANDS), copy_table(DEFAULT_ACTIONS), {}};

    const auto command_path = base_dir / path_from_utf8(COMMAND_FILE_NAME);
    std::string problem;
    const json command_file = _load_json(command_path, &problem);
    if (!problem.empty()) configs.problems.push_back(std::move(problem));
    if (command_file.is_object()) {
        merge_member(configs.commands, command_file, "commands", command_path);
        merge_member(configs.actions, command_file, "actions", command_path);
    }

    problem.clear();
    const json replacement_file =
        _load_json(base_dir / path_from_utf8(REPLACEMENT_FILE_NAME), &problem);
    if (!problem.empty()) configs.problems.push_back(std::move(problem));
    if (replacement_file.is_object()) {
        configs.replacements.reserve(replacement_file.size());
        for (const auto& [key, value] : replacement_file.items())
            configs.replacements.emplace_back(key, value);
    }
    return configs;
}

}  // namespace voxmere::formatting
