// The Linux program as users run it, with one difference: its speech model is a script. It
// answers the dictations of the end-to-end test in turn, then repeats its last answer.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "voxmere/speech_types.hpp"
#include "voxmere/voxmere_tray.hpp"

namespace {

using voxmere::recognition::Segment;

class ScriptedModel final : public voxmere::recognition::SpeechModel {
  public:
    std::vector<Segment> transcribe(const voxmere::recognition::Audio& audio,
                                    const voxmere::recognition::TranscribeOptions&) override {
        static const char* const answers[] = {" Szia vessző hogy vagy kérdőjel", " visszavonás"};
        const std::size_t n = std::min<std::size_t>(calls_++, std::size(answers) - 1);
        const double seconds = double(audio.samples.size()) / 16000.0;
        return {Segment{0.0, seconds, answers[n]}};
    }

  private:
    std::atomic<std::size_t> calls_{0};
};

}  // namespace

int main() {
    voxmere::tray::ProgramOptions options;
    options.model_loader = [](const voxmere::recognition::ModelRequest&) {
        return std::make_unique<ScriptedModel>();
    };
    return voxmere::tray::run_voxmere(options);
}
