// The formatter pipeline: action test, spoken commands, replacements, spacing.
//
// Each phrase (longest first) and each replacement key makes one left-to-right pass over the
// text, and later passes see what earlier ones inserted, so the passes cannot be merged. What
// keeps 1,000-entry tables cheap is that a pass never scans: the text keeps an index of its
// candidate start positions by case key, rebuilt only after a pass changed the text, and a pass
// visits just the positions whose character can begin its phrase.
#include <algorithm>
#include <numeric>

#include "formatting_internal.hpp"
#include "voxmere/dictation_formatter.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::formatting {

namespace {

using detail::IndexedText;
using detail::Pattern;
using detail::Template;

bool is_mark(char32_t c) {
    return c == U',' || c == U'.' || c == U';' || c == U':' || c == U'!' || c == U'?';
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::u32string decode(std::string_view utf8) {
    std::u32string out;
    utf8_to_utf32_lenient(utf8, out);
    return out;
}

// Parses one table value into t, reusing its storage; names the entry when the value is invalid.
void parse_or_throw(const std::string& value, const char* what, const std::string& name,
                    std::u32string& scratch, Template& t) {
    std::string why;
    utf8_to_utf32_lenient(value, scratch);
    if (!detail::parse_template(scratch, t, why))
        throw Error(ErrorKind::value_template, std::string("the ") + what + " \"" + name +
                                                   "\" is not a valid template: " + why);
}

// Where a pass stops the text from growing without bound; names the entry in the error.
struct Growth {
    std::size_t limit;
    const char* what;

    void check(const std::u32string& text, const std::string& name) const {
        if (text.size() > limit)
            throw Error(ErrorKind::format, "the text grew beyond " + std::to_string(limit) +
                                               " characters while applying the " + what + " \"" +
                                               name + "\"");
    }
};

// Indices of the entries ordered by key length in code points, longest first, ties in table
// order.
template <class Table>
std::vector<std::size_t> by_length(const Table& table) {
    std::vector<std::pair<std::size_t, std::size_t>> keyed;  // length, index
    keyed.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i)
        keyed.emplace_back(detail::decoded_length(table[i].first), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::size_t> order;
    order.reserve(keyed.size());
    for (const auto& [length, index] : keyed) order.push_back(index);
    return order;
}

bool space_or_end(const std::u32string& w, std::size_t i) {
    return i >= w.size() || is_space(w[i]);
}

// One command pass: every whitespace-delimited occurrence of the phrase, judged against the text
// as it stood at the start of the pass. Returns false when nothing matched.
bool command_pass(const IndexedText& indexed, const Pattern& phrase, const Template& output,
                  std::u32string& out, const Growth& growth, const std::string& name) {
    const std::u32string& w = indexed.text();
    const std::size_t n = w.size();
    const std::size_t len = phrase.chars.size();
    std::size_t copied = 0;
    bool any = false;
    auto take = [&](std::size_t pos) {
        out.append(w, copied, pos - copied);
        output.expand(out, std::u32string_view(w).substr(pos, len));
        growth.check(out, name);
        copied = pos + len;
        any = true;
    };
    indexed.for_each_candidate(phrase.first_key, [&](std::size_t pos) {
        if (pos < copied || pos + len > n) return;
        if (!space_or_end(w, pos + len) || !indexed.matches_at(phrase, pos)) return;
        if (!any) out.clear();
        take(pos);
    });
    if (any) {
        out.append(w, copied, n - copied);
        growth.check(out, name);
    }
    return any;
}

bool replacement_pass(const IndexedText& indexed, const Pattern& key, const Template& value,
                      std::u32string& out, const Growth& growth, const std::string& name) {
    const std::u32string& w = indexed.text();
    const std::size_t n = w.size();
    const std::size_t len = key.chars.size();
    std::size_t copied = 0;
    bool any = false;
    indexed.for_each_candidate(key.first_key, [&](std::size_t pos) {
        if (pos < copied || pos + len > n || !indexed.matches_at(key, pos)) return;
        if (!any) out.clear();
        out.append(w, copied, pos - copied);
        value.expand(out, std::u32string_view(w).substr(pos, len));
        growth.check(out, name);
        copied = pos + len;
        any = true;
    });
    if (any) {
        out.append(w, copied, n - copied);
        growth.check(out, name);
    }
    return any;
}

// The pipeline's steps over code points; the public functions wrap them in UTF-8.

// The action name, or nullopt with the command passes' text in text_out.
std::optional<std::string> _commands(std::u32string_view input, const CommandTable& commands,
                                     const ActionTable& actions, std::u32string& text_out) {
    const std::u32string_view utterance = trim(input);

    // The full lower-case mapping never shortens a text, so an utterance longer than every action
    // phrase needs no mapping at all.
    std::size_t longest_action = 0;
    for (const auto& row : actions)
        longest_action = std::max(longest_action, detail::decoded_length(row.first));
    if (utterance.size() <= longest_action) {
        const std::string folded = _lower_full(utf32_to_utf8(utterance));
        // An empty phrase is no phrase: it would make every empty utterance an action.
        for (const auto& [phrase, name] : actions)
            if (!phrase.empty() && phrase == folded) return name;
    }

    std::u32string working;
    working.reserve(utterance.size() + 2);
    working.push_back(U' ');
    working.append(utterance);
    working.push_back(U' ');
    const Growth growth{std::max(MAX_TEXT_LENGTH, working.size()), "command"};
    IndexedText indexed(std::move(working), IndexedText::Starts::words);

    std::u32string next, scratch;
    Pattern pattern;
    Template parsed;
    for (std::size_t index : by_length(commands)) {
        const auto& [phrase, output] = commands[index];
        // Skipped like an empty replacement key: it would occur at every word boundary.
        if (phrase.empty()) continue;
        parse_or_throw(output, "output of the command", phrase, scratch, parsed);
        pattern.assign(phrase);
        if (command_pass(indexed, pattern, parsed, next, growth, phrase)) indexed.replace(next);
    }
    text_out.assign(trim(indexed.text()));
    return std::nullopt;
}

std::u32string _replacements(std::u32string text, const ReplacementTable& replacements) {
    IndexedText indexed(std::move(text), IndexedText::Starts::anywhere);
    const Growth growth{std::max(MAX_TEXT_LENGTH, indexed.text().size()), "replacement"};
    std::u32string next, scratch;
    Pattern pattern;
    Template parsed;
    for (std::size_t index : by_length(replacements)) {
        const auto& [key, value] = replacements[index];
        if (key.empty()) continue;
        parse_or_throw(value.is_string() ? value.get_ref<const std::string&>() : _value_text(value),
                       "value of the replacement", key, scratch, parsed);
        pattern.assign(key);
        if (replacement_pass(indexed, pattern, parsed, next, growth, key)) indexed.replace(next);
    }
    indexed.replace(next);
    return next;
}

std::string _spacing(std::u32string_view s) {
    // Steps 1 and 2 only shorten the text, so they run in place over one copy.
    std::u32string a(s);

    // 1. Whitespace directly before a mark goes.
    std::size_t w = 0;
    for (std::size_t i = 0; i < a.size();) {
        if (is_space(a[i])) {
            std::size_t j = i;
            while (j < a.size() && is_space(a[j])) ++j;
            if (j == a.size() || !is_mark(a[j]))
                for (std::size_t k = i; k < j; ++k) a[w++] = a[k];
            i = j;
        } else {
            a[w++] = a[i++];
        }
    }
    a.resize(w);

    // 2. A run of spaces and tabs becomes one tab when it holds a tab (the tab command must
    //    survive, also right after a line break: an indented line), else one space, or nothing
    //    when it touches a line feed, so that no line begins or ends with a space.
    w = 0;
    for (std::size_t i = 0; i < a.size();) {
        if (a[i] == U' ' || a[i] == U'\t') {
            std::size_t j = i;
            bool tab = false;
            for (; j < a.size() && (a[j] == U' ' || a[j] == U'\t'); ++j) tab = tab || a[j] == U'\t';
            const bool at_line_feed =
                (w > 0 && a[w - 1] == U'\n') || (j < a.size() && a[j] == U'\n');
            if (tab)
                a[w++] = U'\t';
            else if (!at_line_feed)
                a[w++] = U' ';
            i = j;
        } else {
            a[w++] = a[i++];
        }
    }
    a.resize(w);

    // 3. A mark touching the next character gets a space, unless that character is a mark too
    //    ("...", "?!") or the mark stands between two digits ("3,5", "10:30", "1.000").
    std::u32string c;
    c.reserve(a.size() + a.size() / 4);
    for (std::size_t i = 0; i < a.size(); ++i) {
        c.push_back(a[i]);
        if (!is_mark(a[i]) || i + 1 == a.size()) continue;
        const char32_t next = a[i + 1];
        if (is_space(next) || is_mark(next)) continue;
        if (i > 0 && is_digit(a[i - 1]) && is_digit(next)) continue;
        c.push_back(U' ');
    }

    // 4. Both ends trimmed.
    return utf32_to_utf8(trim(c));
}

}  // namespace

FormatResult apply_commands(std::optional<std::string_view> text, const CommandTable& commands,
                            const ActionTable& actions) {
    std::u32string out;
    if (auto action = _commands(decode(text.value_or(std::string_view{})), commands, actions, out))
        return FormatResult{std::string(), std::move(*action)};
    return FormatResult{utf32_to_utf8(out), std::nullopt};
}

std::string apply_replacements(std::string_view text, const ReplacementTable& replacements) {
    return utf32_to_utf8(_replacements(decode(text), replacements));
}

std::string normalize_spacing(std::string_view text) { return _spacing(decode(text)); }

namespace {

// A template's error says which file to fix: the built-in tables hold none, so an invalid
// template always comes from the user's file.
template <class Step>
auto from_file(std::string_view file_name, Step step) {
    try {
        return step();
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::value_template) throw;
        throw Error(e.kind(), std::string(file_name) + ": " + e.what());
    }
}

}  // namespace

FormatResult postprocess(std::string_view text, const std::filesystem::path& base_dir,
                         std::vector<std::string>* problems) {
    Configs configs = load_configs(base_dir);
    if (problems != nullptr) *problems = std::move(configs.problems);
    std::u32string commanded;
    // An empty action name (only a user's table can give one) goes on with its empty text
    // through the replacements, so that an invalid replacement template is reported here too.
    if (auto action = from_file(
            COMMAND_FILE_NAME,
            [&] { return _commands(decode(text), configs.commands, configs.actions, commanded); });
        action && !action->empty())
        return FormatResult{std::string(), std::move(*action)};
    std::u32string replaced = from_file(REPLACEMENT_FILE_NAME, [&] {
        return _replacements(std::move(commanded), configs.replacements);
    });
    return FormatResult{_spacing(replaced), std::nullopt};
}

}  // namespace voxmere::formatting
