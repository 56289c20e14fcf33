// The Win32 input sender: one SendInput call per batch.
#include <windows.h>

#include <limits>
#include <vector>

#include "voxmere/text_injector.hpp"

namespace voxmere::output {
namespace {

// The shared header restores the Windows macros at its end, so these names are the system's own
// here; the checks let send copy wVk and dwFlags across untranslated.
static_assert(INPUT_KEYBOARD == 1 && KEYEVENTF_KEYUP == 2 && KEYEVENTF_UNICODE == 4);
static_assert(VK_BACK == 8 && VK_TAB == 9 && VK_RETURN == 13 && VK_CONTROL == 17);

class Win32InputSender final : public InputSender {
  public:
    Result send(std::span<const KeyInput> batch) override {
        if (batch.empty()) return {0, 0};
        // Refused whole, before any allocation, so the cast to UINT below cannot truncate the
        // count.
        if (batch.size() > std::numeric_limits<int>::max())
            return {0, static_cast<int>(ERROR_INVALID_PARAMETER)};
        // Value-initialised: the mouse and hardware members, time and dwExtraInfo stay 0.
        std::vector<INPUT> records(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            records[i].type = INPUT_KEYBOARD;
            records[i].ki.wVk = batch[i].wVk;
            records[i].ki.wScan = batch[i].wScan;
            records[i].ki.dwFlags = batch[i].dwFlags;
        }
        const UINT inserted =
            SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
        int code = 0;
        // Read before any other call can overwrite it; if 2 of 4 events went in, the result is 2
        // with this code.
        if (inserted != records.size()) code = static_cast<int>(GetLastError());
        return {inserted, code};
    }
};

}  // namespace

InputSender& system_input_sender() {
    // Has no fields, so concurrent callers share it without a lock.
    static Win32InputSender sender;
    return sender;
}

}  // namespace voxmere::output
