// dictation_formatter: turns the recognised text of one dictation into the text to type or an
// action name.
//
//   FormatResult r = postprocess(transcript, BASE_DIR);
//   if (r.action) act_on(*r.action_kind()); else if (!r.text.empty()) type(r.text);
//
// The tables come from the built-in defaults plus two JSON files in the base folder
// (command_words_hu.json and replacements.json), which are read again on every call so that an
// edit takes effect with the next dictation. Nothing is cached and no function keeps state, so
// any thread may call any function at any time; only postprocess and load_configs touch files
// (they only read them).
//
// Text is UTF-8 throughout. Malformed UTF-8 in a transcript is read with each bad byte taken as
// U+FFFD. Lengths and the ordering of phrases count code points.
//
// Case-insensitive comparison goes character by character: two characters are equal when their
// simple lower-case mappings are equal or their simple upper-case mappings are equal, which also
// equates the variant letters (dotless i, long s, final sigma, the Kelvin sign, ...).
//
// Values in the tables are templates: "\\" is a backslash, "\n" "\t" "\r" "\f" "\v" "\a" "\b"
// are control characters, "\0", "\0o", "\0oo" and "\ooo" (first digit 1-3) are octal codes,
// "\g<0>" is the occurrence being replaced, a backslash before any other character that is not
// an ASCII letter or digit stays as written, and everything else after a backslash (another
// letter or digit, another form of \g, a trailing backslash) is an error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxmere::formatting {

// The actions a dictation can carry out instead of typing. The tables may name any action;
// a name other than "UNDO" and "BACKSPACE" is unknown and does nothing.
enum class Action : std::uint8_t { undo, backspace, unknown };

// Either an action (text empty, action set and not empty) or text to type (possibly empty).
struct FormatResult {
    std::string text;
    // The action's name as the tables give it; what the log and the tools show.
    std::optional<std::string> action;

    // What the action asks for, or nothing when there is no action.
    std::optional<Action> action_kind() const noexcept {
        if (!action) return std::nullopt;
        if (*action == "UNDO") return Action::undo;
        if (*action == "BACKSPACE") return Action::backspace;
        return Action::unknown;
    }

    friend bool operator==(const FormatResult&, const FormatResult&) = default;
};

using json = nlohmann::ordered_json;

// Ordered maps that keep first-appearance order; keys are unique within a table built by
// load_configs. A plain vector, because the tables are small and walked in order.
using StringTable = std::vector<std::pair<std::string, std::string>>;
using CommandTable = StringTable;  // phrase (lower case) -> output template
using ActionTable = StringTable;   // phrase (lower case) -> action name
// Text to find (case kept, as in the file) -> the file's value, turned into text when applied.
using ReplacementTable = std::vector<std::pair<std::string, json>>;

inline constexpr std::string_view COMMAND_FILE_NAME = "command_words_hu.json";
inline constexpr std::string_view REPLACEMENT_FILE_NAME = "replacements.json";

// The built-in tables, in the order that decides ties between phrases of equal length.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 13> DEFAULT_COMMANDS{{
    {"vessző", ","},
    {"pont", "."},
    {"kérdőjel", "?"},
    {"felkiáltójel", "!"},
    {"kettőspont", ":"},
    {"pontosvessző", ";"},
    {"idézőjel", "\""},
    {"zárójel nyit", "("},
    {"zárójel zár", ")"},
    {"kötőjel", "-"},
    {"új sor", "\n"},
    {"új bekezdés", "\n\n"},
    {"tabulátor", "\t"},
}};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> DEFAULT_ACTIONS{{
    {"visszavonás", "UNDO"},
    {"undo", "UNDO"},
    {"töröld", "BACKSPACE"},
    {"vissza", "BACKSPACE"},
}};

// A guard against tables whose values keep multiplying the text (each phrase or key is applied
// once, but a value may contain what a later one matches): a text that grows beyond this many code
// points (or beyond its own length, when it was longer to begin with) fails the call with
// Error(ErrorKind::format, ...) instead of exhausting memory.
inline constexpr std::size_t MAX_TEXT_LENGTH = 1'000'000;

struct Configs {
    CommandTable commands;
    ActionTable actions;
    ReplacementTable replacements;
    // The files that were present but unusable (saved as UTF-16 or UTF-32, not valid UTF-8, not
    // valid JSON, nested too deeply), one line each with the path and what is wrong; their
    // tables stay as though the file were absent.
    std::vector<std::string> problems;
};

// The built-in tables merged with base_dir/command_words_hu.json, and the replacement table from
// base_dir/replacements.json. A file that is absent, not a regular file, unreadable, larger than
// MAX_SETTINGS_FILE_BYTES (settings_file.hpp), empty, not valid UTF-8 or not valid JSON counts as
// absent; a UTF-8 byte-order mark is skipped; a member name that recurs keeps its first place and
// takes its last value. Throws Error(ErrorKind::config, ...) naming the file and the member when
// the command file's "commands" or "actions" member is present but is not an object.
Configs load_configs(const std::filesystem::path& base_dir);

// The action for a whole utterance, or the text with spoken command phrases replaced by their
// outputs (trimmed). An absent text counts as empty. Empty phrases in either table are skipped.
// Throws Error(ErrorKind::value_template, ...) naming the phrase when an output is an invalid
// template, whether or not the phrase occurs.
FormatResult apply_commands(std::optional<std::string_view> text, const CommandTable& commands,
                            const ActionTable& actions);

// The text with every key replaced by its value, case-insensitively, anywhere (not trimmed).
// Throws Error(ErrorKind::value_template, ...) naming the key when a value is an invalid template.
std::string apply_replacements(std::string_view text, const ReplacementTable& replacements);

// Whitespace before the marks , . ; : ! ? removed; a run of spaces and tabs made one tab when it
// holds a tab, else one space, or removed when it is next to a line feed; one space put after a
// mark that touches the next character, unless that is a mark too or the mark stands between two
// digits ("3,5", "10:30"); the ends trimmed. Never fails.
std::string normalize_spacing(std::string_view text);

// load_configs, then apply_commands, then (unless an action was found) apply_replacements and
// normalize_spacing. Throws what load_configs and the templates throw, before any result exists;
// a template's error names the file it comes from. When problems is given, it receives the
// configs' problems, also when the call throws.
FormatResult postprocess(std::string_view text, const std::filesystem::path& base_dir,
                         std::vector<std::string>* problems = nullptr);

}  // namespace voxmere::formatting
