// The core's outputs bound to the system's keyboard input and clipboard.
#include "voxmere/text_injector.hpp"
#include "voxmere/voxmere_core.hpp"

namespace voxmere::dictation {

// The functions capture nothing, so copies of the result are interchangeable.
CoreOutput system_output() {
    return CoreOutput{
        [] { output::send_ctrl_z(); },
        [] { output::send_backspace(); },
        [](std::string_view text, bool add_trailing_space) {
            // Only on_clipboard is told apart; every other delivery result counts as typed into
            // the focused window. A failure must therefore arrive as an exception, not as a value.
            return output::inject_text_with_fallback(text, add_trailing_space) ==
                           output::Delivery::on_clipboard
                       ? Destination::clipboard
                       : Destination::focused_window;
        },
        [](std::string_view text) { output::leave_on_clipboard(text); },
    };
}

}  // namespace voxmere::dictation
