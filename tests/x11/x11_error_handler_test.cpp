// The process's X error handlers, shared by the input sender, the clipboard and the keyboard
// hook: whatever order these set up (and the hook is installed and removed) in, an X error on
// a connection of no facility reaches the handler that was installed first, exactly once: no
// cycle between the facilities' handlers, no recursion, no crash. Each order runs in a child
// process of its own, since the sender and the clipboard open their connections once per
// process and keep them.
// GoogleTest comes before Xlib, whose None and Bool macros clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "voxmere/hotkey_manager.hpp"
#include "voxmere/text_injector.hpp"
#include "voxmere/x11_error_registry.hpp"
#include "x11_test_support.hpp"

namespace vo = voxmere::output;
namespace vh = voxmere::hotkey;

namespace {

// What the handler installed before every facility has seen.
int g_first_calls = 0;
Display* g_first_display = nullptr;
int g_first_code = 0;

int first_handler(Display* dpy, XErrorEvent* ev) {
    ++g_first_calls;
    g_first_display = dpy;
    g_first_code = ev->error_code;
    return 0;
}

// A BadWindow: the request names a window that existed once.
void provoke_bad_window(Display* dpy) {
    const Window gone = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XDestroyWindow(dpy, gone);
    XMapWindow(dpy, gone);
    XSync(dpy, False);
}

enum class Step { hook_on, hook_off, sender, clipboard, foreign_error, routed_error };

// Runs the steps; returns 0 when every check held, else 10 plus the number of the failing step
// (the sanitizers end a process with status 1).
int run_steps(const std::vector<Step>& steps) {
    XSetErrorHandler(first_handler);
    // A loaded machine's server can turn a connection away for a moment; that is not what
    // this test is about.
    const auto open = [] {
        Display* dpy = nullptr;
        for (int attempt = 0; attempt < 50 && dpy == nullptr; ++attempt) {
            if (attempt > 0) usleep(100 * 1000);
            dpy = XOpenDisplay(nullptr);
        }
        return dpy;
    };
    Display* foreign = open();
    Display* routed = open();
    if (foreign == nullptr || routed == nullptr) return 2;
    std::vector<vh::KeyboardHook::Handle> hooks;
    int routed_calls = 0;
    int step_number = 0;
    for (const Step step : steps) {
        ++step_number;
        const int first_before = g_first_calls;
        switch (step) {
            case Step::hook_on:
                hooks.push_back(
                    vh::system_keyboard_hook().install([](const vh::KeyEvent&) {}, false, {}));
                break;
            case Step::hook_off:
                vh::system_keyboard_hook().remove(hooks.back());
                hooks.pop_back();
                break;
            case Step::sender: {
                const vo::KeyInput batch[] = {
                    vo::KeyInput{0, u'x', vo::KEYEVENTF_UNICODE},
                    vo::KeyInput{0, u'x', vo::KEYEVENTF_UNICODE | vo::KEYEVENTF_KEYUP}};
                if (vo::system_input_sender().send(batch).error_code != 0) return 10 + step_number;
                break;
            }
            case Step::clipboard:
                vo::system_clipboard().set_text(u"x", vo::ClipboardHistory::excluded);
                if (vo::system_clipboard().get_text() != u"x") return 10 + step_number;
                break;
            case Step::foreign_error:
                provoke_bad_window(foreign);
                if (g_first_calls != first_before + 1 || g_first_display != foreign ||
                    g_first_code != BadWindow) {
                    std::fprintf(stderr, "step %d: the first handler saw %d errors\n", step_number,
                                 g_first_calls - first_before);
                    return 10 + step_number;
                }
                break;
            case Step::routed_error:
                // A registered connection's error reaches its route alone; once the connection
                // is forgotten, the first handler has it.
                voxmere::x11::add_connection(routed, [&](const XErrorEvent& ev) {
                    if (ev.error_code == BadWindow) ++routed_calls;
                });
                provoke_bad_window(routed);
                if (routed_calls != 1 || g_first_calls != first_before) return 10 + step_number;
                voxmere::x11::remove_connection(routed);
                provoke_bad_window(routed);
                if (routed_calls != 1 || g_first_calls != first_before + 1) return 10 + step_number;
                routed_calls = 0;
                break;
        }
    }
    return 0;
}

// Empty when the child passed every check; else the failed step, its exit status or the signal
// that ended it.
std::string run_in_child(const std::vector<Step>& steps) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(run_steps(steps));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return "fork failed";
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    const int code = WEXITSTATUS(status);
    if (code >= 10) return "failed at step " + std::to_string(code - 10);
    if (code != 0) return "exited with status " + std::to_string(code);
    return "";
}

}  // namespace

// The first order is the one that made the facilities' handlers a cycle: the hook installed
// again after the sender and the clipboard had set theirs.
TEST(X11ErrorHandlers, ForeignErrorsReachTheFirstHandlerOnceInEveryOrder) {
    using S = Step;
    const std::vector<std::vector<Step>> orders = {
        {S::hook_on, S::sender, S::clipboard, S::hook_on, S::foreign_error, S::hook_off,
         S::hook_off, S::foreign_error},
        {S::sender, S::clipboard, S::hook_on, S::hook_off, S::foreign_error, S::hook_on,
         S::foreign_error},
        {S::clipboard, S::hook_on, S::sender, S::hook_off, S::hook_on, S::foreign_error,
         S::hook_off, S::routed_error},
        {S::foreign_error, S::routed_error, S::hook_on, S::hook_off, S::hook_on, S::hook_off,
         S::clipboard, S::sender, S::foreign_error, S::routed_error},
    };
    for (std::size_t i = 0; i < orders.size(); ++i)
        EXPECT_EQ(run_in_child(orders[i]), "") << "order " << i + 1;
}
