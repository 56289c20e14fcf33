#include "voxmere/settings_file.hpp"

#include <fstream>
#include <string_view>

namespace voxmere {

std::optional<std::string> read_settings_file(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    // Four system calls for a small file (open, two reads, close): the formatter reads its two
    // files on every dictation, and they are a good part of its cost. No size is asked first; the
    // bound is checked as the bytes come.
    std::filebuf in;
    if (!in.open(file, std::ios::in | std::ios::binary)) return std::nullopt;
    std::string out;
    char chunk[16384];
    std::size_t total = 0;
    std::streamsize n;
    do {
        n = in.sgetn(chunk, sizeof chunk);  // short only at the end of the file
        if (n < 0) return std::nullopt;
        std::string_view piece(chunk, static_cast<std::size_t>(n));
        if (total == 0 && piece.starts_with("\xEF\xBB\xBF")) piece.remove_prefix(3);
        total += static_cast<std::size_t>(n);
        if (total > MAX_SETTINGS_FILE_BYTES) return std::nullopt;
        out.append(piece);
    } while (n == static_cast<std::streamsize>(sizeof chunk));
    return out;
}

}  // namespace voxmere
