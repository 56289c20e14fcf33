#include "tray_setup_thread.hpp"

#include <thread>
#include <utility>

namespace voxmere::tray {

void start_setup_thread(TrayIcon& icon, std::function<void(TrayIcon&)> setup) {
    std::thread([&icon, setup = std::move(setup)] {
        try {
            setup(icon);
        } catch (...) {
            // The set-up thread's failure is its own.
        }
    }).detach();
}

}  // namespace voxmere::tray
