// A build without the speech engine still runs: loading the model fails with an error that
// says what is missing and where the README explains the build with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"
#include "voxmere/ctranslate2_model.hpp"
#include "voxmere/errors.hpp"

namespace voxmere::recognition {
namespace {

using ::testing::HasSubstr;

TEST(SpeechEngineMissing, LoadFailsWithHowToBuildAndTouchesNoModelFiles) {
    voxmere::testing::TempDir tmp;
    const ModelRequest request{"small", "cpu", "int8", tmp.path() / "models", {}};
    ModelFetchSettings settings;
    settings.hub_url = "http://127.0.0.1:9";  // a download attempt would fail differently

    auto expect_engine_error = [](auto&& load) {
        try {
            load();
            ADD_FAILURE() << "the load succeeded without a speech engine";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), voxmere::ErrorKind::speech_engine);
            EXPECT_THAT(e.what(), HasSubstr("built without its speech engine"));
            // The section it names is one the README has.
            const std::string what = e.what();
            EXPECT_THAT(what, HasSubstr("see README.md, \"The speech engine\""));
            EXPECT_THAT(voxmere::testing::read_file(VOXMERE_README),
                        HasSubstr("\n### The speech engine\n"));
        }
    };
    expect_engine_error([&] { default_model_loader()(request); });
    expect_engine_error([&] { load_whisper_model(request, settings, 2); });
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "models"));
}

}  // namespace
}  // namespace voxmere::recognition
