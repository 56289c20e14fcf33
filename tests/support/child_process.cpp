// The system-independent half of ChildProcess: the reader threads and the line buffer.
#include <stdexcept>

#include "os_test_support.hpp"

namespace voxmere::testing {

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const EnvChanges& env)
    : os_(_spawn(program, args, env)) {
    _start_reader(out_, 1);
    _start_reader(err_, 2);
}

// Once finish() has set status_, the kill and wait are skipped, because a reaped pid may already
// belong to another process. The readers are joined even then, since destroying a joinable
// std::thread terminates the program.
ChildProcess::~ChildProcess() {
    close_input();
    if (!status_) {
        _kill(*os_);
        status_ = _wait(*os_);
    }
    _join_readers();
}

void ChildProcess::write(std::string_view bytes) { _write(*os_, bytes); }

void ChildProcess::close_input() { _close_input(*os_); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    std::unique_lock lock(out_.mutex);
    std::size_t nl = std::string::npos;
    // The predicate runs before any waiting, so a line already buffered returns at once. An
    // unfinished last line stays in the buffer for finish().
    out_.changed.wait_for(lock, timeout, [&] {
        nl = out_.data.find('\n');
        return nl != std::string::npos || out_.ended;
    });
    if (nl == std::string::npos) return std::nullopt;
    std::string line = out_.data.substr(0, nl);
    out_.data.erase(0, nl + 1);
    return line;
}

ChildProcess::Finished ChildProcess::finish() {
    close_input();
    _join_readers();
    if (!status_) status_ = _wait(*os_);
    // Both readers have been joined by now, so the buffers are moved out without taking their
    // mutexes.
    Finished f{*status_, std::move(out_.data), std::move(err_.data)};
    out_.data.clear();
    err_.data.clear();
    return f;
}

void ChildProcess::_start_reader(Stream& stream, int which) {
    stream.reader = std::thread([this, &stream, which] {
        char buf[4096];
        std::size_t n;
        // The blocking read happens outside the lock, so read_line can still take buffered lines
        // or time out while the child is silent.
        while ((n = _read(*os_, which, buf, sizeof buf)) > 0) {
            std::lock_guard lock(stream.mutex);
            stream.data.append(buf, n);
            stream.changed.notify_all();
        }
        std::lock_guard lock(stream.mutex);
        stream.ended = true;
        stream.changed.notify_all();
    });
}

void ChildProcess::_join_readers() {
    for (Stream* s : {&out_, &err_})
        if (s->reader.joinable()) s->reader.join();
}

}  // namespace voxmere::testing
