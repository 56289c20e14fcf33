/*
 * Runs the dictation formatter on text from a stream, either on the whole input at once or line by
 * line as JSON. run settles the arguments and the base folder first, then hands over to run_plain
 * or run_json, and both pass each transcript to postprocess together with that folder. A formatter
 * error ends a plain run with status 1, while in the JSON mode it becomes that line's reply and
 * the status stays 0.
 */
#include "format_tool.hpp"

#include <iostream>
#include <iterator>
#include <optional>

#include "voxmere/dictation_formatter.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::format_tool {

namespace {

using formatting::json;

constexpr const char* USAGE =
    "usage: voxmere-format [--base-dir DIR] [--json]\n"
    "  Formats a transcript with the command and replacement files of DIR (default: the\n"
    "  program's base folder) and prints the text, or ACTION <name>.\n"
    "  --json  one JSON string per input line; one JSON object per output line:\n"
    "          {\"text\": \"...\", \"action\": null}, {\"text\": \"\", \"action\": \"UNDO\"} or\n"
    "          {\"error\": \"...\"}\n";

std::string json_text(const std::string& s) {
    // Indent -1 keeps the dump on one line, with line breaks inside the text escaped; malformed
    // UTF-8 is replaced by U+FFFD, where the default handler would throw.
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string result_line(const formatting::FormatResult& r) {
    return "{\"text\": " + json_text(r.text) +
           ", \"action\": " + (r.action ? json_text(*r.action) : std::string("null")) + "}";
}

std::string error_line(const std::string& description) {
    return "{\"error\": " + json_text(description) + "}";
}

formatting::FormatResult format_line(const std::string& line, std::size_t number,
                                     const std::filesystem::path& base_dir) {
    // With exceptions off, parse returns a discarded value for bad input. An empty line is bad
    // input too, while 42 parses and fails the string check below.
    json input = json::parse(line, nullptr, false);
    if (input.is_discarded())
        throw Error(ErrorKind::input, "line " + std::to_string(number) + " is not valid JSON");
    if (!input.is_string())
        throw Error(ErrorKind::input, "line " + std::to_string(number) + " is not a JSON string");
    return formatting::postprocess(input.get_ref<const std::string&>(), base_dir);
}

int run_json(std::istream& in, std::ostream& out, const std::filesystem::path& base_dir) {
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        // The reply is built in full before anything is written, so a failure while formatting
        // cannot leave half an object on the line.
        std::string reply;
        try {
            reply = result_line(format_line(line, number, base_dir));
        } catch (const std::exception& e) {
            reply = error_line(describe_error(e));
        } catch (...) {
            reply = error_line("Error: unknown failure");
        }
        // A caller may wait for this reply before it sends the next line, so it must not stay in
        // the buffer.
        out << reply << '\n' << std::flush;
    }
    return 0;
}

int run_plain(std::istream& in, std::ostream& out, std::ostream& err,
              const std::filesystem::path& base_dir) {
    const std::string transcript{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
    try {
        const auto r = formatting::postprocess(transcript, base_dir);
        if (r.action)
            out << "ACTION " << *r.action << '\n';
        else
            out << r.text << '\n';
        out.flush();
        return 0;
    } catch (const std::exception& e) {
        err << "voxmere-format: " << describe_error(e) << '\n';
        return 1;
    }
}

}  // namespace

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err, const std::function<std::filesystem::path()>& default_base_dir) {
    bool json_mode = false;
    std::optional<std::filesystem::path> base_dir;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json") {
            json_mode = true;
        } else if (a == "--base-dir" && i + 1 < args.size()) {
            base_dir = path_from_utf8(args[++i]);
        } else if (a.starts_with("--base-dir=")) {
            // The prefix is 11 characters long: "--base-dir=data" leaves "data".
            base_dir = path_from_utf8(std::string_view(a).substr(11));
        } else if (a == "--help" || a == "-h") {
            out << USAGE;
            return 0;
        } else {
            // A final --base-dir with no value after it also ends up here, hence the two messages.
            err << "voxmere-format: "
                << (a == "--base-dir" ? "--base-dir needs a folder" : "unknown argument: " + a)
                << '\n'
                << USAGE;
            return 2;
        }
    }
    try {
        if (!base_dir) base_dir = default_base_dir();
    } catch (const std::exception& e) {
        err << "voxmere-format: " << describe_error(e) << '\n';
        return 1;
    }
    return json_mode ? run_json(in, out, *base_dir) : run_plain(in, out, err, *base_dir);
}

}  // namespace voxmere::format_tool
