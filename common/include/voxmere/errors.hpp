// The error types of the program and the one-line error description.
//
// Operating-system failures are OsError (a std::system_error carrying the Win32 or errno code
// and the system's own message text). Failed library calls (PortAudio, libsndfile, CTranslate2)
// are LibraryError, which names the library. Other failures of our own are Error with a kind
// name. describe_error() turns any caught exception into "Kind: message" on one line.
#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace voxmere {

// The category of OsError codes: Win32 error codes on Windows, errno values elsewhere. Its
// message() is the system's text for the code, as UTF-8, without a trailing line break.
const std::error_category& os_category() noexcept;

// The system's message text for an error code of os_category(), as UTF-8.
std::string system_message(int code);

class OsError : public std::system_error {
  public:
    // what() reads "<context>: <system message>".
    OsError(int code, const std::string& context);
    // A failure the standard library reported (std::filesystem): a code of the system's
    // category becomes an os_category() code; any other (mingw-w64's library reports errno
    // values in the generic category) keeps its category and that category's message.
    OsError(const std::error_code& code, const std::string& context);
    int os_code() const noexcept { return code().value(); }
};

// The calling thread's last OS error code: GetLastError() on Windows, errno elsewhere. Read it
// straight after the failing call.
int last_os_error() noexcept;

// Throws OsError with last_os_error() read at once.
[[noreturn]] void throw_last_os_error(const std::string& context);

// A failure of our own, with a kind name for the error description (for example "ConfigError").
class Error : public std::runtime_error {
  public:
    Error(std::string kind, const std::string& message);
    const std::string& kind() const noexcept { return kind_; }

  private:
    std::string kind_;
};

// Files that the user can put in place by hand are missing (the speech model's): what() is the
// full description for the log; the fields let the tray say it briefly.
class MissingFilesError : public Error {
  public:
    MissingFilesError(std::string kind, const std::string& message, std::filesystem::path folder,
                      std::vector<std::string> missing, bool download_failed);
    const std::filesystem::path& folder() const noexcept { return folder_; }
    const std::vector<std::string>& missing() const noexcept { return missing_; }
    bool download_failed() const noexcept { return download_failed_; }

  private:
    std::filesystem::path folder_;
    std::vector<std::string> missing_;
    bool download_failed_;
};

// A failed call into a library; the kind reads "<library>Error", for example "PortAudioError".
class LibraryError : public Error {
  public:
    LibraryError(const std::string& library, const std::string& message);
    const std::string& library() const noexcept { return library_; }

  private:
    std::string library_;
};

// "Kind: message", with every line break in the message escaped (\r, \n, ...) so that the
// description stays on one line.
std::string describe_error(const std::exception& e);
std::string describe_error(std::exception_ptr e);
// The error's message alone, unchanged (possibly empty, possibly several lines).
std::string error_message(std::exception_ptr e);
// Escapes line breaks (CR, LF, VT, FF, U+0085, U+2028, U+2029) in UTF-8 text.
std::string escape_line_breaks(std::string_view s);

}  // namespace voxmere
