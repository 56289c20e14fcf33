// Placeholder for builds without an input facility: every batch fails with a clear error.
#include "voxmere/text_injector.hpp"

namespace voxmere::output {
namespace {

class UnavailableInputSender final : public InputSender {
  public:
    Result send(std::span<const KeyInput>) override {
        throw Error("OutputError",
                    "keystroke output is not available in this build (no X11 input facility)");
    }
};

}  // namespace

InputSender& system_input_sender() {
    static UnavailableInputSender sender;
    return sender;
}

}  // namespace voxmere::output
