// Placeholder for builds without a clipboard facility: reading and writing fail clearly.
#include "voxmere/text_injector.hpp"

namespace voxmere::output {
namespace {

class UnavailableClipboard final : public Clipboard {
  public:
    std::optional<std::u16string> get_text() override { unavailable(); }
    void set_text(std::u16string_view) override { unavailable(); }

  private:
    [[noreturn]] static void unavailable() {
        throw Error("OutputError",
                    "the clipboard is not available in this build (no X11 clipboard facility)");
    }
};

}  // namespace

Clipboard& system_clipboard() {
    static UnavailableClipboard clipboard;
    return clipboard;
}

}  // namespace voxmere::output
