#include "voxmere/text.hpp"
#include "voxmere/tool_console.hpp"

namespace voxmere::tool_console {

namespace {

// How many bytes the sequence led by b has; 1 for a byte that cannot lead one.
std::size_t sequence_length(unsigned char b) {
    if (b >= 0xF0 && b <= 0xF4) return 4;
    if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
    if (b >= 0xC2) return 2;
    return 1;
}

}  // namespace

std::u16string Utf8Pieces::feed(std::string_view bytes) {
    pending_.append(bytes);
    // Only the last sequence can be cut short: find where it starts (at most three bytes back).
    std::size_t whole = pending_.size();
    for (std::size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
        const auto b = static_cast<unsigned char>(pending_[pending_.size() - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        if (sequence_length(b) > back) whole = pending_.size() - back;
        break;
    }
    const std::u16string out =
        utf32_to_utf16(utf8_to_utf32_lenient(std::string_view(pending_).substr(0, whole)));
    pending_.erase(0, whole);
    return out;
}

std::u16string Utf8Pieces::finish() {
    const std::u16string out = utf32_to_utf16(utf8_to_utf32_lenient(pending_));
    pending_.clear();
    return out;
}

}  // namespace voxmere::tool_console
