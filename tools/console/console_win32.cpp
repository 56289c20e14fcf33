/*
 * Carries UTF-8 between the standard streams and a Windows console, and leaves bytes alone where a
 * stream is a pipe or a file. Output passes through Utf8Pieces, which holds back an unfinished
 * character, and on to WriteConsoleW; input comes from ReadConsoleW, is joined into whole
 * characters and is kept as UTF-8 for the stream to read. Both buffers carry state between calls,
 * so replacing one midway could lose half a character.
 */
#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>

#include "voxmere/text.hpp"
#include "voxmere/tool_console.hpp"

namespace voxmere::tool_console {
namespace {

bool is_console(HANDLE h) {
    // GetConsoleMode fails for a pipe or a file, and that is the test; the mode itself goes
    // unused.
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Unbuffered: every piece goes to the console at once, as the tools' answers must.
class ConsoleWriter : public std::streambuf {
  public:
    explicit ConsoleWriter(HANDLE h) : handle_(h) {}

  protected:
    int_type overflow(int_type c) override {
        // With eof there is no character to write, and the answer must differ from eof, which
        // would mean failure.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        // A lone lead byte counts as written although nothing shows yet: for "ő" the byte C5
        // yields no text, then 91 yields U+0151.
        return write(std::string_view(&ch, 1)) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return write(std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
    }

  private:
    bool write(std::string_view bytes) {
        const std::u16string text = pieces_.feed(bytes);
        std::size_t done = 0;
        while (done < text.size()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 8192));
            // Zero units written counts as a failure too, or the loop might never end.
            if (!WriteConsoleW(handle_, reinterpret_cast<const wchar_t*>(text.data() + done), chunk,
                               &written, nullptr) ||
                written == 0)
                return false;
            done += written;
        }
        return true;
    }

    HANDLE handle_;
    Utf8Pieces pieces_;
};

// Lines typed into the console, as UTF-8 with "\n" line ends; Ctrl+Z at the start of a line
// ends the input, as it does for a program that reads bytes.
class ConsoleReader : public std::streambuf {
  public:
    explicit ConsoleReader(HANDLE h) : handle_(h) {}

  protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        buffer_.clear();
        // A read can yield no bytes, such as half a surrogate pair alone; the loop then reads
        // again, because an empty buffer is reported as the end of input.
        while (buffer_.empty() && !ended_) {
            wchar_t wide[1024];
            DWORD got = 0;
            if (!ReadConsoleW(handle_, wide, 1024, &got, nullptr) || got == 0) {
                ended_ = true;
                break;
            }
            // At least one unit has arrived, so text is not empty below and back() is valid.
            std::u16string text = pending_high_;
            pending_high_.clear();
            text.append(reinterpret_cast<const char16_t*>(wide), got);
            // A surrogate pair split between two reads waits for its second half.
            if (text.back() >= 0xD800 && text.back() <= 0xDBFF) {
                pending_high_ = text.substr(text.size() - 1);
                text.pop_back();
            }
            if (text.starts_with(u"\x1a")) {
                ended_ = true;
                break;
            }
            // A typed "a", CR, LF becomes the bytes 61 0A.
            for (char32_t c : utf16_to_utf32_lenient(text))
                if (c != U'\r') append_utf8(buffer_, c);
        }
        if (buffer_.empty()) return traits_type::eof();
        // The read pointers point into buffer_, so it may change only after they have met, which
        // the first line of underflow checks.
        setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
        return traits_type::to_int_type(*gptr());
    }

  private:
    static std::u32string utf16_to_utf32_lenient(std::u16string_view s) {
        std::u32string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char16_t c = s[i];
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
                s[i + 1] <= 0xDFFF) {
                // For D83D DE00: 0x10000 + 0xF400 + 0x200 = 0x1F600.
                out += static_cast<char32_t>(0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
                ++i;
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                out += U'\uFFFD';
            } else {
                out += c;
            }
        }
        return out;
    }

    HANDLE handle_;
    std::string buffer_;
    std::u16string pending_high_;
    // Once set it stays set, so later calls report the end without asking the console again.
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<std::streambuf> make_console_writer(void* console_handle) {
    return std::make_unique<ConsoleWriter>(static_cast<HANDLE>(console_handle));
}

std::unique_ptr<std::streambuf> make_console_reader(void* console_handle) {
    return std::make_unique<ConsoleReader>(static_cast<HANDLE>(console_handle));
}

void use_utf8_standard_streams() {
    // The buffers live until the process ends: the standard streams flush at exit, after
    // every static object of ours may be gone.
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (is_console(in))
        std::cin.rdbuf(new ConsoleReader(in));
    else
        _setmode(_fileno(stdin), _O_BINARY);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (is_console(out))
        std::cout.rdbuf(new ConsoleWriter(out));
    else
        _setmode(_fileno(stdout), _O_BINARY);
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (is_console(err))
        std::cerr.rdbuf(new ConsoleWriter(err));
    else
        _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace voxmere::tool_console
