// X11 clipboard: the CLIPBOARD selection, served by a selection owner of our own.
//
// On X11 the clipboard's content lives in the program that owns the selection, so a text we set
// must be handed out for as long as we own it: a thread with its own display connection and a
// hidden window answers the other clients' requests, and set_text/get_text are carried out on
// that thread too (one request at a time, through a task queue whose wake is an eventfd that
// the thread polls beside the X connection), so that the display connection is only ever used
// by one thread.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "voxmere/task_queue.hpp"
#include "voxmere/text.hpp"
#include "voxmere/text_injector.hpp"
#include "voxmere/x11_error_registry.hpp"

namespace voxmere::output {
namespace {

using Clock = std::chrono::steady_clock;

// How long we wait for the owner of the clipboard to answer; a client that does not answer in
// time counts as a busy clipboard.
constexpr auto CONVERT_TIMEOUT = std::chrono::milliseconds(1000);

void on_io_error_exit(Display*, void* broken) {
    static_cast<std::atomic<bool>*>(broken)->store(true);
}

class X11Clipboard final : public Clipboard {
  public:
    std::optional<std::u16string> get_text() override {
        std::optional<std::u16string> text;
        if (!call([this, &text] { text = do_get(); })) return std::nullopt;
        return text;
    }

    // X11 has no clipboard history of its own to keep a text out of.
    void set_text(std::u16string_view units, ClipboardHistory) override {
        int err = 0;
        std::u16string copy(units);
        if (!call([this, &err, &copy] { err = do_set(std::move(copy)); }))
            throw OsError(start_error_, "X11 clipboard: cannot reach the X display");
        if (err != 0) throw OsError(err, "X11 clipboard: could not take the CLIPBOARD selection");
    }

  private:
    // Runs a job on the clipboard thread, starting it first when needed, and waits for it.
    // False when the display cannot be opened or has gone away.
    bool call(std::function<void()> job) {
        {
            std::lock_guard g(mutex_);
            if (!started_ || broken_) {
                if (started_) {  // the X server went away
                    start_error_ = EIO;
                    return false;
                }
                if (!start()) return false;
            }
        }
        if (jobs_.call(std::move(job)) == TaskQueue::CallResult::done) return true;
        start_error_ = EIO;  // the thread stopped taking jobs: the X server went away
        return false;
    }

    bool start() {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) {
            start_error_ = ECONNREFUSED;
            return false;
        }
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            start_error_ = errno;
            XCloseDisplay(dpy_);
            dpy_ = nullptr;
            return false;
        }
        // A lost X server ends our connection, not the process; errors on it (a requestor
        // window that vanished, for instance) are not fatal.
        XSetIOErrorExitHandler(dpy_, on_io_error_exit, &broken_);
        x11::add_connection(dpy_);
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(dpy_, win_, PropertyChangeMask);
        clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
        utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
        targets_ = XInternAtom(dpy_, "TARGETS", False);
        timestamp_ = XInternAtom(dpy_, "TIMESTAMP", False);
        text_ = XInternAtom(dpy_, "TEXT", False);
        mime_utf8_ = XInternAtom(dpy_, "text/plain;charset=utf-8", False);
        mime_plain_ = XInternAtom(dpy_, "text/plain", False);
        incr_ = XInternAtom(dpy_, "INCR", False);
        property_ = XInternAtom(dpy_, "VOXMERE_CLIPBOARD", False);
        XFlush(dpy_);
        started_ = true;
        std::thread([this] { loop(); }).detach();
        return true;
    }

    void loop() {
        for (;;) {
            wait_readable(std::nullopt);
            handle_pending_events();
            clear_wake();
            jobs_.run_pending();
            if (broken_) {
                // The X server went away: nothing can be served any more. The jobs still queued
                // see broken_ and fail; later ones are refused.
                jobs_.stop();
                jobs_.run_pending();
                return;
            }
        }
    }

    bool wake() noexcept {
        const std::uint64_t one = 1;
        return write(wake_, &one, sizeof one) == sizeof one;
    }

    void clear_wake() noexcept {
        std::uint64_t count;
        [[maybe_unused]] auto n = read(wake_, &count, sizeof count);
    }

    // Waits until the X connection or the wake eventfd has data, or until the deadline.
    bool wait_readable(std::optional<Clock::time_point> deadline) {
        if (XPending(dpy_) > 0) return true;
        pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_, POLLIN, 0}};
        int timeout = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            timeout = left.count() < 0 ? 0 : int(left.count());
        }
        // Jobs wait their turn while a conversion is under way; only X traffic matters then.
        return poll(fds, deadline ? 1 : 2, timeout) > 0;
    }

    void handle_pending_events() {
        while (!broken_ && XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            handle_event(ev);
        }
    }

    void handle_event(XEvent& ev) {
        if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard_) {
            owning_ = false;
            owned_units_.clear();
            owned_utf8_.clear();
        } else if (ev.type == SelectionRequest) {
            answer(ev.xselectionrequest);
        }
    }

    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        // Obsolete clients name no property; the target then serves as one.
        const Atom prop = req.property == None ? req.target : req.property;
        const long max_bytes = 4 * (XExtendedMaxRequestSize(dpy_) ? XExtendedMaxRequestSize(dpy_)
                                                                  : XMaxRequestSize(dpy_)) -
                               1024;
        if (owning_ && req.selection == clipboard_) {
            if (req.target == targets_) {
                Atom list[] = {targets_,  timestamp_, utf8_,      mime_utf8_,
                               XA_STRING, text_,      mime_plain_};
                XChangeProperty(dpy_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list), 7);
                reply.property = prop;
            } else if (req.target == timestamp_) {
                long t = long(owned_time_);
                XChangeProperty(dpy_, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&t), 1);
                reply.property = prop;
            } else if (req.target == utf8_ || req.target == mime_utf8_ || req.target == text_ ||
                       req.target == mime_plain_) {
                if (long(owned_utf8_.size()) <= max_bytes) {
                    XChangeProperty(
                        dpy_, req.requestor, prop,
                        req.target == mime_utf8_ || req.target == mime_plain_ ? req.target : utf8_,
                        8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned_utf8_.data()),
                        int(owned_utf8_.size()));
                    reply.property = prop;
                }
            } else if (req.target == XA_STRING) {
                std::string latin1;
                for (char32_t c : utf16_to_utf32(owned_units_)) latin1 += c < 0x100 ? char(c) : '?';
                if (long(latin1.size()) <= max_bytes) {
                    XChangeProperty(dpy_, req.requestor, prop, XA_STRING, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(latin1.data()),
                                    int(latin1.size()));
                    reply.property = prop;
                }
            }
        }
        XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy_);
    }

    // A server time stamp for taking the selection: the time of a property change of our own.
    Time server_time() {
        XChangeProperty(dpy_, win_, property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(dpy_);
        const auto deadline = Clock::now() + CONVERT_TIMEOUT;
        while (!broken_ && Clock::now() < deadline) {
            XEvent ev;
            if (XCheckTypedWindowEvent(dpy_, win_, PropertyNotify, &ev)) {
                if (ev.xproperty.atom == property_) return ev.xproperty.time;
                continue;
            }
            wait_readable(deadline);
            XEventsQueued(dpy_, QueuedAfterReading);
        }
        return CurrentTime;
    }

    int do_set(std::u16string units) {
        if (broken_) return EIO;
        const Time t = server_time();
        XSetSelectionOwner(dpy_, clipboard_, win_, t);
        if (broken_) return EIO;
        if (XGetSelectionOwner(dpy_, clipboard_) != win_) return EBUSY;
        owning_ = true;
        owned_time_ = t;
        owned_utf8_ = utf16_to_utf8(units);
        owned_units_ = std::move(units);
        return 0;
    }

    std::optional<std::u16string> do_get() {
        if (broken_) return std::nullopt;
        // Our own text is given back as the very code units that were set.
        if (owning_ && XGetSelectionOwner(dpy_, clipboard_) == win_) return owned_units_;
        if (XGetSelectionOwner(dpy_, clipboard_) == None) return std::nullopt;
        for (Atom target : {utf8_, XA_STRING}) {
            std::optional<std::string> bytes;
            switch (convert(target, bytes)) {
                case Conversion::Done: {
                    if (!bytes) return std::nullopt;
                    std::u32string cps;
                    if (target == utf8_) {
                        cps = utf8_to_utf32_lenient(*bytes);
                    } else {
                        for (unsigned char c : *bytes) cps += char32_t(c);
                    }
                    std::u16string out = utf32_to_utf16(cps);
                    // The text up to its first NUL, as with a Windows text block.
                    if (auto nul = out.find(u'\0'); nul != std::u16string::npos) out.resize(nul);
                    return out;
                }
                case Conversion::Refused:
                    continue;
                case Conversion::Failed:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    enum class Conversion { Done, Refused, Failed };

    // Asks the owner for the selection in target and reads the answer, also when it comes in
    // pieces (INCR). Requests for our own window are answered meanwhile.
    Conversion convert(Atom target, std::optional<std::string>& out) {
        XDeleteProperty(dpy_, win_, property_);
        XConvertSelection(dpy_, clipboard_, target, property_, win_, CurrentTime);
        XFlush(dpy_);
        auto deadline = Clock::now() + CONVERT_TIMEOUT;
        bool incr = false;
        std::string data;
        while (!broken_) {
            XEvent ev;
            if (!next_event(deadline, ev)) return Conversion::Failed;
            if (!incr && ev.type == SelectionNotify && ev.xselection.requestor == win_) {
                if (ev.xselection.property == None) return Conversion::Refused;
                Atom type;
                if (!read_property(type, data)) return Conversion::Failed;
                if (type == incr_) {
                    incr = true;
                    data.clear();
                    deadline = Clock::now() + CONVERT_TIMEOUT;
                    continue;
                }
                out = std::move(data);
                return Conversion::Done;
            }
            if (incr && ev.type == PropertyNotify && ev.xproperty.window == win_ &&
                ev.xproperty.atom == property_ && ev.xproperty.state == PropertyNewValue) {
                std::string chunk;
                Atom type;
                if (!read_property(type, chunk)) return Conversion::Failed;
                if (chunk.empty()) {
                    out = std::move(data);
                    return Conversion::Done;
                }
                data += chunk;
                deadline = Clock::now() + CONVERT_TIMEOUT;
                continue;
            }
            handle_event(ev);
        }
        return Conversion::Failed;
    }

    bool next_event(Clock::time_point deadline, XEvent& ev) {
        while (!broken_) {
            if (XPending(dpy_) > 0) {
                XNextEvent(dpy_, &ev);
                return true;
            }
            if (Clock::now() >= deadline) return false;
            wait_readable(deadline);
            XEventsQueued(dpy_, QueuedAfterReading);
        }
        return false;
    }

    // Reads and deletes our property, whatever its length.
    bool read_property(Atom& type, std::string& out) {
        out.clear();
        long offset = 0;
        for (;;) {
            int format;
            unsigned long n, after;
            unsigned char* buf = nullptr;
            if (XGetWindowProperty(dpy_, win_, property_, offset, 1 << 16, False, AnyPropertyType,
                                   &type, &format, &n, &after, &buf) != Success)
                return false;
            const std::size_t unit = format == 32 ? sizeof(long) : std::size_t(format / 8);
            if (buf) {
                out.append(reinterpret_cast<const char*>(buf), n * unit);
                XFree(buf);
            }
            offset += long(n * (format == 32 ? 4 : unit)) / 4;
            if (after == 0) break;
        }
        XDeleteProperty(dpy_, win_, property_);
        XFlush(dpy_);
        return true;
    }

    std::mutex mutex_;  // guards the start
    bool started_ = false;
    std::atomic<bool> broken_{false};
    std::atomic<int> start_error_{ECONNREFUSED};
    int wake_ = -1;  // eventfd: the job queue has work
    TaskQueue jobs_{[this] { return wake(); }};

    // Used only on the clipboard thread once it runs.
    Display* dpy_ = nullptr;
    Window win_ = 0;
    Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, timestamp_ = 0, text_ = 0, mime_utf8_ = 0,
         mime_plain_ = 0, incr_ = 0, property_ = 0;
    bool owning_ = false;
    Time owned_time_ = CurrentTime;
    std::u16string owned_units_;
    std::string owned_utf8_;
};

}  // namespace

Clipboard& system_clipboard() {
    // Never destroyed: its thread serves the selection until the process ends.
    static auto* clipboard = new X11Clipboard;
    return *clipboard;
}

}  // namespace voxmere::output
