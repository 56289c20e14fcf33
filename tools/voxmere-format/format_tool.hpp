// The check tool's logic, apart from the process entry point:
//
//   voxmere-format [--base-dir DIR] [--json]
//
// Plain mode reads all of the input as one transcript and prints the text (or "ACTION <name>");
// a configuration or template error goes to err with status 1. --json reads one JSON string per
// line and writes one JSON object per line, flushed at once; a failing line yields
// {"error": "..."} and the run goes on. The two files are read afresh for every transcript.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace voxmere::format_tool {

// args are the command-line arguments after the program name, as UTF-8. default_base_dir is
// called only when --base-dir is not given. Returns the exit status.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err, const std::function<std::filesystem::path()>& default_base_dir);

}  // namespace voxmere::format_tool
