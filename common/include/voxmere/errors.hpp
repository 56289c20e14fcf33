// The error types of the program and the one-line error description.
//
// Operating-system failures are OsError (a std::system_error carrying the Win32 or errno code
// and the system's own message text). Failed library calls (PortAudio, libsndfile, CTranslate2)
// are LibraryError, which names the library. Other failures of our own are Error of an ErrorKind.
// describe_error() turns any caught exception into "Kind: message" on one line.
#pragma once

#include <exception>
#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The kinds of our own failures. The program tells them apart by value; their names
// ("ConfigError", ...) appear only in the error description that the log shows.
enum class ErrorKind {
    audio,           // AudioError: the microphone stream and the recording
    autostart,       // AutostartError: the start-at-login entry
    clipboard,       // ClipboardError
    config,          // ConfigError: the formatter's files
    format,          // FormatError: the formatter's passes
    hook,            // HookError: the keyboard hook
    hotkey,          // HotkeyError: the chosen keys
    hub,             // HubError: the model hub's answers
    inject,          // InjectError: typing and pasting
    input,           // InputError: synthesised input
    io,              // IOError: writing a file
    model,           // ModelError: the speech model's files
    model_download,  // ModelDownloadError
    notify,          // NotifyError: a notification refused
    settings,        // SettingsError: settings.json
    shell,           // ShellError: opening files and folders
    speech_engine,   // SpeechEngineError
    tokenizer,       // TokenizerError
    tray,            // TrayError: the tray icon facility
    vad,             // VadError: the voice filter
    value,           // ValueError: an argument out of range
    value_template,  // TemplateError: a table value's template
    library,         // LibraryError: a failed library call, named "<library>Error"
};

// The kind's name in the error description ("ConfigError"); "LibraryError" for library.
std::string_view error_kind_name(ErrorKind kind) noexcept;
// For test output.
std::ostream& operator<<(std::ostream& out, ErrorKind kind);

// A failure of our own, of one kind.
class Error : public std::runtime_error {
  public:
    Error(ErrorKind kind, const std::string& message);
    ErrorKind kind() const noexcept { return kind_; }
    // The name in the error description: error_kind_name(kind()), or "<library>Error".
    const std::string& kind_name() const noexcept { return name_; }

  protected:
    Error(ErrorKind kind, std::string name, const std::string& message);

  private:
    ErrorKind kind_;
    std::string name_;
};

// Files that the user can put in place by hand are missing (the speech model's): what() is the
// full description for the log; the fields let the tray say it briefly.
class MissingFilesError : public Error {
  public:
    MissingFilesError(ErrorKind kind, const std::string& message, std::filesystem::path folder,
                      std::vector<std::string> missing, bool download_failed);
    const std::filesystem::path& folder() const noexcept { return folder_; }
    const std::vector<std::string>& missing() const noexcept { return missing_; }
    bool download_failed() const noexcept { return download_failed_; }

  private:
    std::filesystem::path folder_;
    std::vector<std::string> missing_;
    bool download_failed_;
};

// A failed call into a library, of kind library; its name reads "<library>Error", for example
// "PortAudioError".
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
