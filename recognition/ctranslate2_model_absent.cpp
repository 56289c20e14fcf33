// A build without the speech engine: every load fails with the explanation that
// default_model_loader() gives, before any model file is looked for.
#include "voxmere/ctranslate2_model.hpp"
#include "voxmere/errors.hpp"

namespace voxmere::recognition {

std::unique_ptr<WhisperGenerator> make_ctranslate2_generator(const std::filesystem::path& model_dir,
                                                             const std::string& device,
                                                             const std::string& compute_type, int) {
    default_model_loader()({"", device, compute_type, model_dir, {}});
    throw Error(ErrorKind::speech_engine, "Voxmere was built without its speech engine");
}

std::unique_ptr<SpeechModel> load_whisper_model(const ModelRequest& request,
                                                const ModelFetchSettings&, int) {
    return default_model_loader()(request);
}

}  // namespace voxmere::recognition
