// The model loader of a build without the speech engine: every load fails with a message that
// tells the user how to get a build that can recognise speech.
#include "voxmere/errors.hpp"
#include "voxmere/speech_types.hpp"

namespace voxmere::recognition {

ModelLoader default_model_loader() {
    return [](const ModelRequest&) -> std::unique_ptr<SpeechModel> {
        throw Error(ErrorKind::speech_engine,
                    "Voxmere was built without its speech engine (CTranslate2); see README.md, "
                    "\"The speech engine\", for how to build it with speech "
                    "recognition.");
    };
}

}  // namespace voxmere::recognition
