// Linux has no integrity levels: nothing ever stands between our input and the focused window
// that the program could detect.
#include "voxmere/text_injector.hpp"

namespace voxmere::output {
namespace {

class NoIntegrityLevels final : public ForegroundWindow {
  public:
    IntegrityLevels integrity_levels() override { return {}; }
};

}  // namespace

ForegroundWindow& system_foreground_window() {
    static NoIntegrityLevels window;
    return window;
}

}  // namespace voxmere::output
