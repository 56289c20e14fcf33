// What the portable suites need from the operating system, with one implementation per system
// (os_test_support_linux.cpp, os_test_support_win32.cpp), so that the same tests build and run
// natively and, cross-built, under Wine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace voxmere::testing {

// Sets a variable of this process's environment (UTF-8), or removes it for nullopt, where the
// program's own readers see it (getenv on Linux; the wide environment on Windows).
void set_env(const std::string& name, const std::optional<std::string>& utf8_value);
std::optional<std::string> get_env(const std::string& name);

// Sets a variable for the lifetime of the object and puts the old value back afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& utf8_value)
        : name_(std::move(name)), old_(get_env(name_)) {
        set_env(name_, utf8_value);
    }
    ~ScopedEnv() { set_env(name_, old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// The folder of the running test program.
std::filesystem::path executable_dir();

// Whether taking the write permission away from a folder stops this process from creating files
// in it. Not for root on Linux, and never on Windows, where a folder's read-only attribute does
// not stop writes.
bool read_only_folders_refuse_writes();

// Keeps a file unreadable for this process while it lives: no read permission on Linux (which
// root ignores), an open handle that shares nothing on Windows (as another program that holds
// the file would). active() tells whether the file really cannot be read now.
class UnreadableFile {
  public:
    explicit UnreadableFile(const std::filesystem::path& file);
    ~UnreadableFile();
    UnreadableFile(const UnreadableFile&) = delete;
    UnreadableFile& operator=(const UnreadableFile&) = delete;
    bool active() const { return active_; }

  private:
    std::filesystem::path file_;
    void* handle_ = nullptr;
    bool active_ = false;
};

// A file's access and modification times in nanoseconds since 1970-01-01 UTC. Windows keeps
// them in steps of 100 ns.
struct FileTimes {
    std::int64_t accessed_ns = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileTimes&) const = default;
};
void set_file_times(const std::filesystem::path& file, FileTimes times);
FileTimes file_times(const std::filesystem::path& file);

// Makes a FIFO (a named pipe in the file system) at `path`; false where the system has none
// (Windows: its named pipes live outside the file system).
bool make_fifo(const std::filesystem::path& path);

// A device that reads without end (/dev/zero), and one on which every write fails for want of
// space (/dev/full), where the system has them in its file system.
std::optional<std::filesystem::path> endless_device();
std::optional<std::filesystem::path> full_device();

// Runs fn in a child process in which no file may grow beyond `bytes` (writes past it fail, as
// on a full disk). True when fn returned there, false when it failed; nullopt where the system
// has no such limit (Windows), so nothing ran.
std::optional<bool> run_with_file_size_limit(std::uint64_t bytes, const std::function<void()>& fn);

// Makes a symbolic link; false where this process may not (Windows allows it only to
// administrators and in developer mode).
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// Whether a file can be replaced by a rename while another handle has it open for reading:
// always on Linux; Windows refuses.
bool open_files_can_be_replaced();

// Whether the Linux tools that some reference computations start (python3 with NumPy, node,
// espeak-ng) can run from this test program: not from a Windows build.
bool linux_tools_available();

// What a program shows its user when it cannot start, caught while this object lives: what it
// writes to standard error on Linux; on Windows the text of each message box with this title,
// which is then answered with OK so that the program goes on.
class ShownErrors {
  public:
    explicit ShownErrors(const std::string& title);
    ~ShownErrors();
    ShownErrors(const ShownErrors&) = delete;
    ShownErrors& operator=(const ShownErrors&) = delete;

    // Everything shown since the last call (message boxes one per line).
    std::string take();

  private:
    struct Os;
    struct OsDeleter {
        void operator()(Os* os) const;
    };
    std::unique_ptr<Os, OsDeleter> os_;
};

// A program run as a real process with its standard streams on pipes. Standard output and
// standard error are read by threads of their own, so that the child never blocks on a full pipe
// and a reply can be awaited with a time limit.
class ChildProcess {
  public:
    // `env` changes this process's environment for the child: a value replaces or adds a
    // variable, nullopt removes it. Arguments are UTF-8. Throws when the program cannot start.
    using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const EnvChanges& env = {});
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes all of `bytes` to the child's standard input; throws when the pipe is closed.
    void write(std::string_view bytes);
    void close_input();

    // The next line of standard output without its line feed, or nullopt when none comes within
    // the timeout or the output ends without one.
    std::optional<std::string> read_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    struct Finished {
        int status;  // the exit status, or 128 + the signal that ended the child
        std::string out, err;
    };
    // Closes the input, reads both streams to their end and waits for the exit. The output
    // already taken by read_line is not repeated.
    Finished finish();

  private:
    struct Os;  // the system's process and pipe handles
    struct OsDeleter {
        void operator()(Os* os) const;
    };
    struct Stream {
        std::mutex mutex;
        std::condition_variable changed;
        std::string data;
        bool ended = false;
        std::thread reader;
    };

    // Per system: start the child, move bytes, end it.
    static Os* _spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const EnvChanges& env);
    static std::size_t _read(Os& os, int stream, char* buf, std::size_t size);  // 0 at the end
    static void _write(Os& os, std::string_view bytes);
    static void _close_input(Os& os);
    static void _kill(Os& os);
    static int _wait(Os& os);

    void _start_reader(Stream& stream, int which);
    void _join_readers();

    std::unique_ptr<Os, OsDeleter> os_;
    Stream out_, err_;
    std::optional<int> status_;
};

}  // namespace voxmere::testing
