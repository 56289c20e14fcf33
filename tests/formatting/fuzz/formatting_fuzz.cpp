// Fuzzes postprocess with the contents of both settings files and the transcript.
//
// Input: <command file> 0xFF <replacement file> 0xFF <transcript>. (0xFF never occurs in UTF-8, so
// a file that holds one would be ignored anyway.) A missing part leaves that file absent.
// Every input is formatted twice and must give the same result; a result must keep the
// FormatResult invariants; the only exceptions allowed out are the formatter's own errors.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "voxmere/dictation_formatter.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace fs = std::filesystem;
namespace fmt = voxmere::formatting;

namespace {

const fs::path& folder() {
    static const fs::path dir = [] {
        fs::path p = fs::temp_directory_path() / ("vx-fuzz-" + std::to_string(getpid()));
        fs::create_directories(p);
        return p;
    }();
    return dir;
}

void put(const fs::path& p, std::string_view content, bool present) {
    std::error_code ec;
    if (!present) {
        fs::remove(p, ec);
        return;
    }
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

std::string format_once(std::string_view transcript) {
    try {
        const fmt::FormatResult r = fmt::postprocess(transcript, folder());
        if (r.action && (r.action->empty() || !r.text.empty())) fail("bad action result", r.text);
        if (!voxmere::is_valid_utf8(r.text)) fail("invalid UTF-8 out", r.text);
        const std::u32string cps = voxmere::utf8_to_utf32(r.text);
        if (!cps.empty() && (voxmere::is_space(cps.front()) || voxmere::is_space(cps.back())))
            fail("untrimmed text", r.text);
        return "T" + r.text + '\0' + (r.action ? "A" + *r.action : "N");
    } catch (const voxmere::Error& e) {
        if (e.kind() != voxmere::ErrorKind::config &&
            e.kind() != voxmere::ErrorKind::value_template &&
            e.kind() != voxmere::ErrorKind::format)
            fail("unexpected error kind", e.kind_name());
        return "E" + e.kind_name() + ": " + e.what();
    } catch (const std::exception& e) {
        fail("unexpected exception", e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\xFF');
    const std::size_t second =
        first == std::string_view::npos ? first : input.find('\xFF', first + 1);
    const std::string_view commands = input.substr(0, first);
    const std::string_view replacements = first == std::string_view::npos
                                              ? std::string_view{}
                                              : input.substr(first + 1, second - first - 1);
    const std::string_view transcript =
        second == std::string_view::npos ? std::string_view{} : input.substr(second + 1);
    put(folder() / "command_words_hu.json", commands, true);
    put(folder() / "replacements.json", replacements, first != std::string_view::npos);

    const std::string a = format_once(transcript);
    const std::string b = format_once(transcript);
    if (a != b) fail("nondeterministic", a + " / " + b);
    return 0;
}
