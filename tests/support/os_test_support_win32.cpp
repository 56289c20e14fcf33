#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "os_test_support.hpp"
#include "voxmere/text.hpp"

namespace fs = std::filesystem;

namespace voxmere::testing {

namespace {

// wchar_t is 16 bits on Windows, so the UTF-16 units copy over one to one and surrogate pairs stay
// intact.
std::wstring wide(std::string_view utf8) {
    const std::u16string u = utf8_to_utf16(utf8);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view w) {
    return utf16_to_utf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

void set_env(const std::string& name, const std::optional<std::string>& utf8_value) {
    // _wputenv_s updates the C runtime's copy and the process's environment block, which
    // GetEnvironmentVariableW reads; an empty value removes the variable there, so an empty
    // value is set in the block alone.
    const std::wstring n = wide(name);
    const std::wstring v = utf8_value ? wide(*utf8_value) : std::wstring();
    if (_wputenv_s(n.c_str(), v.c_str()) != 0)
        throw std::runtime_error("_wputenv_s " + name + " failed");
    // A null pointer deletes the variable, while a pointer to an empty string keeps it with an
    // empty value; this is what separates nullopt from "".
    if (!SetEnvironmentVariableW(n.c_str(), utf8_value ? v.c_str() : nullptr))
        throw_last_error("SetEnvironmentVariableW " + name);
}

std::optional<std::string> get_env(const std::string& name) {
    const std::wstring n = wide(name);
    // Cleared first, so that an old ERROR_ENVVAR_NOT_FOUND cannot make a zero size look like a
    // missing variable.
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    if (size == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::string>("");
    // The size query counts the terminating null but the second call does not: for "abc" size is 4
    // and got is 3, and the resize drops the extra character.
    std::wstring value(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(n.c_str(), value.data(), size);
    value.resize(got);
    return narrow(value);
}

fs::path executable_dir() {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) throw_last_error("GetModuleFileNameW");
        // A path that does not fit is cut and the return value equals the buffer size, so only a
        // smaller n means a whole path. Otherwise the buffer doubles, from 260 to 520 and so on.
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf).parent_path();
        }
        buf.resize(buf.size() * 2);
    }
}

bool read_only_folders_refuse_writes() { return false; }

// Share mode 0 makes every later open for reading fail while this handle is held. The second open
// tests that this really happens, and active_ records the outcome. If the first open fails, the
// constructor returns without throwing and takes no handle.
UnreadableFile::UnreadableFile(const fs::path& file) : file_(file) {
    HANDLE h = CreateFileW(file_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    handle_ = h;
    HANDLE probe = CreateFileW(file_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    active_ = probe == INVALID_HANDLE_VALUE;
    if (!active_) CloseHandle(probe);
}

UnreadableFile::~UnreadableFile() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

namespace {

// FILETIME counts 100 ns steps since 1601-01-01.
constexpr std::int64_t UNIX_EPOCH_AS_FILETIME = 116444736000000000LL;

// Converts nanoseconds since 1970 to 100 ns ticks since 1601, split into two 32-bit halves. The
// division drops what is below one tick: 1234 ns becomes 12 ticks past the epoch, and to_ns gives
// back 1200.
FILETIME to_filetime(std::int64_t ns) {
    const auto ticks = static_cast<std::uint64_t>(ns / 100 + UNIX_EPOCH_AS_FILETIME);
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

std::int64_t to_ns(const FILETIME& t) {
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return (static_cast<std::int64_t>(ticks) - UNIX_EPOCH_AS_FILETIME) * 100;
}

}  // namespace

void set_file_times(const fs::path& file, FileTimes times) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder as well as a file. Full
    // sharing lets the call work beside other handles that share in turn.
    HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last_error("CreateFileW " + path_to_utf8(file));
    const FILETIME accessed = to_filetime(times.accessed_ns);
    const FILETIME written = to_filetime(times.modified_ns);
    // The null argument leaves the creation time as it is.
    const BOOL ok = SetFileTime(h, nullptr, &accessed, &written);
    // Saved before CloseHandle, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok)
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "SetFileTime " + path_to_utf8(file));
}

FileTimes file_times(const fs::path& file) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data))
        throw_last_error("GetFileAttributesExW " + path_to_utf8(file));
    return FileTimes{to_ns(data.ftLastAccessTime), to_ns(data.ftLastWriteTime)};
}

bool make_fifo(const fs::path&) { return false; }

std::optional<fs::path> endless_device() { return std::nullopt; }

std::optional<fs::path> full_device() { return std::nullopt; }

std::optional<bool> run_with_file_size_limit(std::uint64_t, const std::function<void()>&) {
    return std::nullopt;
}

// Failure is reported as false instead of thrown, because Windows may refuse symbolic links to an
// account without the needed privilege.
bool make_symlink(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    return !ec;
}

bool open_files_can_be_replaced() { return false; }

// With false here, why_no_generated_models gives its Linux-only reason before it looks for the
// vocabulary.
bool linux_tools_available() { return false; }

// Shared by the watcher thread and the owner. The title is set before the thread starts and not
// changed afterwards, so it is read without the lock; shown is guarded by mutex.
struct ShownErrors::Os {
    std::wstring title;
    std::mutex mutex;
    std::string shown;
    std::atomic<bool> stop{false};
    std::thread watcher;
};

void ShownErrors::OsDeleter::operator()(Os* os) const {
    os->stop = true;
    // The join must come before the delete, since the thread uses this object through a raw
    // pointer, and destroying a joinable std::thread ends the program.
    if (os->watcher.joinable()) os->watcher.join();
    delete os;
}

namespace {

// Called for each child window of the box; out points to the std::string that gathers the texts,
// separated by spaces. Controls of other classes, such as buttons, are passed over, and so is a
// Static without text. Returning TRUE keeps the enumeration going.
BOOL CALLBACK collect_static_text(HWND child, LPARAM out) {
    wchar_t cls[16] = {};
    GetClassNameW(child, cls, 16);
    if (CompareStringOrdinal(cls, -1, L"Static", -1, TRUE) == CSTR_EQUAL) {
        wchar_t text[2048] = {};
        const int n = GetWindowTextW(child, text, 2048);
        if (n > 0) {
            auto& s = *reinterpret_cast<std::string*>(out);
            if (!s.empty()) s += ' ';
            s += narrow(std::wstring_view(text, static_cast<std::size_t>(n)));
        }
    }
    return TRUE;
}

}  // namespace

ShownErrors::ShownErrors(const std::string& title) : os_(new Os) {
    os_->title = wide(title);
    Os* os = os_.get();
    os_->watcher = std::thread([os] {
        while (!os->stop) {
            // A message box is a dialog of the system's dialog class.
            HWND box = FindWindowW(L"#32770", os->title.c_str());
            if (box == nullptr) {
                Sleep(20);
                continue;
            }
            std::string text;
            EnumChildWindows(box, collect_static_text, reinterpret_cast<LPARAM>(&text));
            {
                // The text is stored before the box is told to close, so code that resumes after
                // its message box can already find it with take().
                std::lock_guard lock(os->mutex);
                os->shown += text + "\n";
            }
            // Acts as a press of OK. The loop below then waits for the window to vanish, so that
            // the same box is not recorded twice.
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            while (!os->stop && IsWindow(box)) Sleep(20);
        }
    });
}

ShownErrors::~ShownErrors() = default;

// Returns the texts gathered since the last call, one line for each box, and leaves the store
// empty.
std::string ShownErrors::take() {
    std::lock_guard lock(os_->mutex);
    return std::exchange(os_->shown, std::string());
}

struct ChildProcess::Os {
    HANDLE process = nullptr;
    HANDLE in = nullptr, out = nullptr, err = nullptr;
};

// Closing the handles neither ends the child nor waits for it; that takes _kill and _wait.
void ChildProcess::OsDeleter::operator()(Os* os) const {
    for (HANDLE h : {os->process, os->in, os->out, os->err})
        if (h != nullptr) CloseHandle(h);
    delete os;
}

namespace {

// One argument as CommandLineToArgvW and the C runtime split it again.
std::wstring quoted(const std::wstring& arg) {
    // Backslashes alone need no quoting, as they are special only before a quote. An empty
    // argument must become "" or it would disappear.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            // Doubled backslashes plus one that escapes the quote itself: a"b becomes "a\"b".
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(arg[i]);
    }
    out.push_back(L'"');
    return out;
}

// Ignores case, as Windows does for variable names, so a change to PATH replaces an inherited
// Path.
bool same_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Copies the inherited entries whose names are not changed, then appends the changes that have a
// value; a change without one thus removes the variable. From A=1 and B=2, removing A and setting
// C to 3 gives B=2, C=3, each ended by a null, and one more null to end the block.
std::wstring environment_block(const ChildProcess::EnvChanges& changes) {
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> wide_changes;
    for (const auto& [name, value] : changes)
        wide_changes.emplace_back(wide(name), value ? std::optional(wide(*value)) : std::nullopt);
    std::wstring block;
    wchar_t* env = GetEnvironmentStringsW();
    for (const wchar_t* e = env; e && *e; e += std::wcslen(e) + 1) {
        const std::wstring_view entry(e);
        // Entries such as "=C:=C:\dir" keep their leading '='.
        const std::size_t eq = entry.find(L'=', 1);
        const std::wstring_view name = entry.substr(0, eq);
        bool changed = false;
        for (const auto& c : wide_changes) changed = changed || same_name(name, c.first);
        if (!changed) block.append(entry).push_back(L'\0');
    }
    if (env) FreeEnvironmentStringsW(env);
    for (const auto& [name, value] : wide_changes)
        if (value) block.append(name + L"=" + *value).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

ChildProcess::Os* ChildProcess::_spawn(const fs::path& program,
                                       const std::vector<std::string>& args,
                                       const EnvChanges& env) {
    std::wstring command = quoted(program.wstring());
    for (const std::string& a : args) command += L" " + quoted(wide(a));
    std::wstring block = environment_block(env);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE pipes[3][2] = {};  // read end, write end of standard input, output, error
    const auto close_all = [&] {
        for (auto& p : pipes)
            for (HANDLE& h : p)
                if (h != nullptr) CloseHandle(h), h = nullptr;
    };
    for (auto& p : pipes)
        if (!CreatePipe(&p[0], &p[1], &inherit, 0)) {
            close_all();
            throw_last_error("CreatePipe");
        }
    // The child inherits only its own ends.
    SetHandleInformation(pipes[0][1], HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(pipes[1][0], HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(pipes[2][0], HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = pipes[0][0];
    si.hStdOutput = pipes[1][1];
    si.hStdError = pipes[2][1];
    PROCESS_INFORMATION pi{};
    // The program is named separately, so the command line only supplies the arguments, and it
    // must be a writable buffer.
    const BOOL ok = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                   nullptr, &si, &pi);
    const DWORD error = GetLastError();
    // The parent drops its copies of the child's ends; with its own write ends open, reading the
    // output would never reach an end. They are then set to null so that close_all skips them.
    CloseHandle(pipes[0][0]);
    CloseHandle(pipes[1][1]);
    CloseHandle(pipes[2][1]);
    pipes[0][0] = pipes[1][1] = pipes[2][1] = nullptr;
    if (!ok) {
        close_all();
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "CreateProcessW " + path_to_utf8(program));
    }
    CloseHandle(pi.hThread);
    return new Os{pi.hProcess, pipes[0][1], pipes[1][0], pipes[2][0]};
}

// Stream 1 is standard output, any other number standard error. Blocks until data arrives and may
// return less than size.
std::size_t ChildProcess::_read(Os& os, int stream, char* buf, std::size_t size) {
    DWORD n = 0;
    if (!ReadFile(stream == 1 ? os.out : os.err, buf, static_cast<DWORD>(size), &n, nullptr))
        return 0;  // ERROR_BROKEN_PIPE: the child closed its end
    return n;
}

void ChildProcess::_write(Os& os, std::string_view bytes) {
    // WriteFile may accept only part of the bytes, so the rest is offered again; zero progress
    // counts as failure, which keeps the loop from spinning.
    while (!bytes.empty()) {
        DWORD n = 0;
        if (os.in == nullptr ||
            !WriteFile(os.in, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) ||
            n == 0)
            throw std::runtime_error("writing to the child failed");
        bytes.remove_prefix(n);
    }
}

void ChildProcess::_close_input(Os& os) {
    if (os.in != nullptr) CloseHandle(os.in);
    // Null makes a second call harmless, keeps the deleter from closing the handle again, and
    // makes a later _write of any bytes throw.
    os.in = nullptr;
}

// Returns without waiting for the end; _wait then gives 137, unless the child had already exited
// with its own code.
void ChildProcess::_kill(Os& os) { TerminateProcess(os.process, 137); }

// Waits without limit, so a child blocked on a full output pipe must have its output read first.
// Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
int ChildProcess::_wait(Os& os) {
    WaitForSingleObject(os.process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(os.process, &code);
    return static_cast<int>(code);
}

}  // namespace voxmere::testing
