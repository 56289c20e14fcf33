/*
 * Builds the exceptions that carry a failure and flattens a caught one into a single line of text.
 * The constructors fix a kind name and a message at throw time. Describing then picks a label from
 * the exception's dynamic type, or from the stored name for an Error, and passes what() through
 * the line-break escaper. Operating-system codes take their text from system_message() through one
 * shared category object.
 */
#include "voxmere/errors.hpp"

#include <filesystem>
#include <new>
#include <ostream>

#include "voxmere/text.hpp"

namespace voxmere {
namespace {

class OsCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "os"; }
    std::string message(int code) const override { return system_message(code); }
};

}  // namespace

const std::error_category& os_category() noexcept {
    // Error categories compare by address, so codes match only if they all refer to this one
    // object. A function-local static is built on first use, and C++ makes that initialisation
    // thread-safe.
    static const OsCategory category;
    return category;
}

OsError::OsError(int code, const std::string& context)
    : std::system_error(code, os_category(), context) {}

OsError::OsError(const std::error_code& code, const std::string& context)
    : std::system_error(code.category() == std::system_category()
                            ? std::error_code(code.value(), os_category())
                            : code,
                        context) {}

void throw_last_os_error(const std::string& context) {
    // Copied out before the exception is built, because fetching the message text and allocating
    // can overwrite the thread's last error.
    const int code = last_os_error();
    throw OsError(code, context);
}

std::string_view error_kind_name(ErrorKind kind) noexcept {
    // There is no default label, so a compiler can warn when a new enumerator lacks a case. The
    // return after the switch serves only values outside the enumeration.
    switch (kind) {
        case ErrorKind::audio:
            return "AudioError";
        case ErrorKind::autostart:
            return "AutostartError";
        case ErrorKind::clipboard:
            return "ClipboardError";
        case ErrorKind::config:
            return "ConfigError";
        case ErrorKind::format:
            return "FormatError";
        case ErrorKind::hook:
            return "HookError";
        case ErrorKind::hotkey:
            return "HotkeyError";
        case ErrorKind::hub:
            return "HubError";
        case ErrorKind::inject:
            return "InjectError";
        case ErrorKind::input:
            return "InputError";
        case ErrorKind::io:
            return "IOError";
        case ErrorKind::model:
            return "ModelError";
        case ErrorKind::model_download:
            return "ModelDownloadError";
        case ErrorKind::notify:
            return "NotifyError";
        case ErrorKind::settings:
            return "SettingsError";
        case ErrorKind::shell:
            return "ShellError";
        case ErrorKind::speech_engine:
            return "SpeechEngineError";
        case ErrorKind::tokenizer:
            return "TokenizerError";
        case ErrorKind::tray:
            return "TrayError";
        case ErrorKind::vad:
            return "VadError";
        case ErrorKind::value:
            return "ValueError";
        case ErrorKind::value_template:
            return "TemplateError";
        case ErrorKind::library:
            return "LibraryError";
    }
    return "Error";
}

std::ostream& operator<<(std::ostream& out, ErrorKind kind) { return out << error_kind_name(kind); }

Error::Error(ErrorKind kind, const std::string& message)
    : Error(kind, std::string(error_kind_name(kind)), message) {}

Error::Error(ErrorKind kind, std::string name, const std::string& message)
    : std::runtime_error(message), kind_(kind), name_(std::move(name)) {}

MissingFilesError::MissingFilesError(ErrorKind kind, const std::string& message,
                                     std::filesystem::path folder, std::vector<std::string> missing,
                                     bool download_failed)
    : Error(kind, message),
      folder_(std::move(folder)),
      missing_(std::move(missing)),
      download_failed_(download_failed) {}

LibraryError::LibraryError(const std::string& library, const std::string& message)
    : Error(ErrorKind::library, library + "Error", message), library_(library) {}

std::string escape_line_breaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Works on code points because a byte test would misfire: 0x85 is U+0085 only after 0xC2, and
    // in U+0145 (C5 85) it is part of a letter. Existing backslashes are not doubled, so the
    // result cannot be reliably turned back into the original.
    for (char32_t c : utf8_to_utf32_lenient(s)) {
        switch (c) {
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\v':
                out += "\\x0b";
                break;
            case U'\f':
                out += "\\x0c";
                break;
            case 0x85:
                out += "\\x85";
                break;
            case 0x2028:
                out += "\\u2028";
                break;
            case 0x2029:
                out += "\\u2029";
                break;
            default:
                append_utf8(out, c);
        }
    }
    return out;
}

std::string describe_error(const std::exception& e) {
    std::string kind;
    // The order matters, derived types before their bases: OsError and filesystem_error are
    // system_errors, system_error and TextError are runtime_errors, and invalid_argument is a
    // logic_error. A base tested earlier would hide the more specific label.
    if (const auto* ours = dynamic_cast<const Error*>(&e)) {
        kind = ours->kind_name();
    } else if (dynamic_cast<const OsError*>(&e)) {
        kind = "OSError";
    } else if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        kind = "FileSystemError";
    } else if (dynamic_cast<const std::system_error*>(&e)) {
        kind = "SystemError";
    } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
        kind = "MemoryError";
    } else if (dynamic_cast<const TextError*>(&e)) {
        kind = "TextError";
    } else if (dynamic_cast<const std::invalid_argument*>(&e)) {
        kind = "ValueError";
    } else if (dynamic_cast<const std::runtime_error*>(&e)) {
        kind = "RuntimeError";
    } else if (dynamic_cast<const std::logic_error*>(&e)) {
        kind = "LogicError";
    } else {
        kind = "Error";
    }
    return kind + ": " + escape_line_breaks(e.what());
}

std::string describe_error(std::exception_ptr e) {
    try {
        // Rethrowing is how the stored exception's type is recovered. A null pointer must not be
        // rethrown, so it yields "Error: " with an empty message.
        if (e) std::rethrow_exception(e);
        return "Error: ";
    } catch (const std::exception& ex) {
        return describe_error(ex);
    } catch (...) {
        return "UnknownError: ";
    }
}

// An empty result is ambiguous: it can mean a null pointer, an exception not derived from
// std::exception, or an empty what().
std::string error_message(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
        return "";
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "";
    }
}

}  // namespace voxmere
