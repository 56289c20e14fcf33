/*
 * Linux implementation of the test helpers, built directly on POSIX calls. Most helpers stand
 * alone and turn a failed system call into a std::system_error carrying errno. ShownErrors swaps
 * descriptor 2 for a temporary file, and its deleter swaps it back. For ChildProcess, _spawn
 * creates three pipes and hands the parent's ends to an Os object; _read, _write and _close_input
 * work on those descriptors, while _kill and _wait use the pid.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "os_test_support.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace voxmere::testing {

void set_env(const std::string& name, const std::optional<std::string>& utf8_value) {
    // An empty string sets the variable to an empty value; only nullopt removes it. The final 1
    // makes setenv overwrite an existing value.
    const int rc =
        utf8_value ? ::setenv(name.c_str(), utf8_value->c_str(), 1) : ::unsetenv(name.c_str());
    if (rc != 0) throw std::system_error(errno, std::generic_category(), "setenv " + name);
}

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Returns a copy, because a later setenv or unsetenv may invalidate the pointer from getenv.
    return std::string(v);
}

fs::path executable_dir() { return fs::canonical("/proc/self/exe").parent_path(); }

bool read_only_folders_refuse_writes() { return ::geteuid() != 0; }

UnreadableFile::UnreadableFile(const fs::path& file) : file_(file) {
    fs::permissions(file_, fs::perms::none);
    // Asks the kernel instead of trusting the mode bits, since root can still read a file with no
    // permissions.
    active_ = ::access(file_.c_str(), R_OK) != 0;
}

UnreadableFile::~UnreadableFile() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, for instance when the file has
    // been deleted meanwhile. The file ends up readable and writable by its owner, whatever its
    // mode was before.
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write, ec);
}

namespace {

timespec to_timespec(std::int64_t ns) {
    std::int64_t sec = ns / 1'000'000'000, rest = ns % 1'000'000'000;
    // Division truncates toward zero, but tv_nsec must lie in 0 to 999,999,999. For -1 ns, sec is
    // 0 and rest is -1, which becomes sec -1 and rest 999,999,999.
    if (rest < 0) {
        rest += 1'000'000'000;
        --sec;
    }
    return timespec{static_cast<time_t>(sec), static_cast<long>(rest)};
}

std::int64_t to_ns(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

void set_file_times(const fs::path& file, FileTimes times) {
    const timespec ts[2] = {to_timespec(times.accessed_ns), to_timespec(times.modified_ns)};
    if (::utimensat(AT_FDCWD, file.c_str(), ts, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "utimensat " + file.string());
}

FileTimes file_times(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "stat " + file.string());
    return FileTimes{to_ns(st.st_atim), to_ns(st.st_mtim)};
}

bool make_fifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::system_error(errno, std::generic_category(), "mkfifo " + path.string());
    return true;
}

std::optional<fs::path> endless_device() { return fs::path("/dev/zero"); }

std::optional<bool> run_with_file_size_limit(std::uint64_t bytes, const std::function<void()>& fn) {
    // The limit applies to a forked copy, so the test process keeps its own. Whatever fn changes
    // in memory is lost with the child; only files and the exit code get out.
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        // Stays 1 unless fn returns, so a failed setrlimit and an exception both come back as
        // false.
        int code = 1;
        // A write past the limit then fails with EFBIG instead of ending the process.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
            try {
                fn();
                code = 0;
            } catch (...) {
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<fs::path> full_device() { return fs::path("/dev/full"); }

bool make_symlink(const fs::path& target, const fs::path& link) {
    fs::create_symlink(target, link);
    return true;
}

bool open_files_can_be_replaced() { return true; }

bool linux_tools_available() { return true; }

struct ShownErrors::Os {
    int saved_stderr = -1;
    std::FILE* capture = nullptr;
};

void ShownErrors::OsDeleter::operator()(Os* os) const {
    // Flushes while descriptor 2 still points to the capture, so buffered text does not spill onto
    // the real standard error. The checks below allow for a constructor that threw halfway.
    std::fflush(stderr);
    if (os->saved_stderr >= 0) {
        ::dup2(os->saved_stderr, 2);
        ::close(os->saved_stderr);
    }
    if (os->capture) std::fclose(os->capture);
    delete os;
}

ShownErrors::ShownErrors(const std::string&) : os_(new Os) {
    // Text buffered earlier belongs to the real standard error, so it must leave before the
    // descriptor is swapped.
    std::fflush(stderr);
    os_->capture = std::tmpfile();
    os_->saved_stderr = ::dup(2);
    if (os_->capture == nullptr || os_->saved_stderr < 0 || ::dup2(::fileno(os_->capture), 2) < 0)
        throw std::system_error(errno, std::generic_category(), "redirecting standard error");
}

ShownErrors::~ShownErrors() = default;

std::string ShownErrors::take() {
    std::fflush(stderr);
    const int fd = ::fileno(os_->capture);
    std::string text;
    char buf[4096];
    ssize_t n;
    // pread takes its own position and leaves the file offset alone, which descriptor 2 shares
    // with the capture.
    for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, static_cast<std::size_t>(n));
    // Both steps are needed: after truncation alone, the next write would land at the old offset
    // and leave a gap of zero bytes before it.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0)
        throw std::system_error(errno, std::generic_category(), "truncating the capture");
    return text;
}

struct ChildProcess::Os {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};

void ChildProcess::OsDeleter::operator()(Os* os) const {
    for (int fd : {os->in, os->out, os->err})
        if (fd >= 0) ::close(fd);
    delete os;
}

ChildProcess::Os* ChildProcess::_spawn(const fs::path& program,
                                       const std::vector<std::string>& args,
                                       const EnvChanges& env) {
    // A child that exits early must show up as a failed write, not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_s is complete, because growing the vector could move the
    // strings. The same holds for env_s and envp.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        bool changed = false;
        // The name must be followed directly by '=', so a change to PATH leaves PATHEXT=x alone.
        // The size test comes first to keep the index in range.
        for (const auto& [name, value] : env)
            changed =
                changed || (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                            entry[name.size()] == '=');
        if (!changed) env_s.emplace_back(entry);
    }
    for (const auto& [name, value] : env)
        if (value) env_s.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from inheriting the original pipe ends; the dup2 copies on 0,
    // 1 and 2 lack the flag. A child holding the write end of its own input would never see it
    // end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, argv_s[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number itself, so rc is reported rather than errno. The
    // child's pipe ends are already closed here, leaving the parent's three.
    if (rc != 0) {
        for (int fd : {in[1], out[0], err[0]}) ::close(fd);
        throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv_s[0]);
    }
    return new Os{pid, in[1], out[0], err[0]};
}

std::size_t ChildProcess::_read(Os& os, int stream, char* buf, std::size_t size) {
    const int fd = stream == 1 ? os.out : os.err;
    while (true) {
        const ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal only restarts the read; any other error is reported like the end of the stream.
        if (errno != EINTR) return 0;
    }
}

void ChildProcess::_write(Os& os, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = os.in < 0 ? -1 : ::write(os.in, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("writing to the child failed");
        // A pipe may accept only part of the data, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ChildProcess::_close_input(Os& os) {
    if (os.in >= 0) ::close(os.in);
    // The -1 makes a second call harmless and stops the deleter from closing a descriptor number
    // that may have been reused.
    os.in = -1;
}

void ChildProcess::_kill(Os& os) { ::kill(os.pid, SIGKILL); }

int ChildProcess::_wait(Os& os) {
    int status = 0;
    while (::waitpid(os.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace voxmere::testing
