// Finding and downloading the speech model's files, against a local stand-in for the hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>

#include "hub_server.hpp"
#include "test_support.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/model_files.hpp"
#include "voxmere/whisper_converter.hpp"
#include "whisper_checkpoint.hpp"

namespace voxmere::model_store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using voxmere::testing::HubServer;
using voxmere::testing::HubServerOptions;
using voxmere::testing::read_file;
using voxmere::testing::TempDir;
using voxmere::testing::write_file;

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

class ModelDownload : public ::testing::Test {
  protected:
    ModelDownload() {
        files_ = {{"config.json", "{\"lang_ids\": [50259]}\n"},
                  {"model.bin", random_bytes(300000)},
                  {"tokenizer.json", "{\"model\": {\"vocab\": {}}}\n"},
                  {"vocabulary.txt", "a\nb\n<|endoftext|>\n"}};
        for (const auto& [name, data] : files_) write_file(tmp_.path() / "hub" / name, data);
    }

    std::unique_ptr<HubServer> serve(HubServerOptions options = {}) {
        options.lfs = {"model.bin"};
        return std::make_unique<HubServer>(tmp_.path() / "hub", tmp_.path(), options);
    }

    ModelFilesRequest request() {
        return {"small", models_, [this](const std::string& p) { progress_.push_back(p); }};
    }

    ModelFetchSettings settings(const HubServer& server) {
        ModelFetchSettings s;
        s.hub_url = server.url();
        return s;
    }

    // The names in models/small, sorted.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(models_ / "small", ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    void expect_all_files_intact(const fs::path& dir) const {
        for (const auto& [name, data] : files_) EXPECT_EQ(read_file(dir / name), data) << name;
    }

    TempDir tmp_{"vx-model"};
    fs::path models_ = tmp_.path() / "models";
    std::vector<std::pair<std::string, std::string>> files_;
    std::vector<std::string> progress_;
};

// A fresh download fetches the four files, checks both kinds of published hash and reports
// its progress in whole percents, from 0 up to 100.
TEST_F(ModelDownload, CompleteDownloadVerifiesEveryFileAndReportsProgress) {
    auto server = serve();
    const fs::path dir = ensure_model_files(request(), settings(*server));
    EXPECT_EQ(dir, models_ / "small");
    expect_all_files_intact(dir);
    EXPECT_EQ(listing(), (std::vector<std::string>{"config.json", "model.bin", "tokenizer.json",
                                                   "vocabulary.txt"}));
    ASSERT_GE(progress_.size(), 2u);
    EXPECT_EQ(progress_.front(), "modell letoltese 0%");
    EXPECT_EQ(progress_.back(), "modell letoltese 100%");
    int last = -1;
    for (const auto& p : progress_) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(p, m, std::regex("modell letoltese (\\d+)%"))) << p;
        EXPECT_GT(std::stoi(m[1]), last) << "percentages must rise without repeats";
        last = std::stoi(m[1]);
    }
    // The large file came through the storage redirect, as from the real hub.
    EXPECT_THAT(server->requests(), ::testing::Contains("GET cdn:model.bin -"));
}

// A connection that breaks off leaves a .part file; the next load continues it with a Range
// request instead of starting over, and the result is whole.
TEST_F(ModelDownload, CutOffDownloadResumesWithRange) {
    auto server = serve({.cut = "model.bin:100000"});
    EXPECT_THROW(
        {
            try {
                ensure_model_files(request(), settings(*server));
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), voxmere::ErrorKind::model_download);
                EXPECT_THAT(e.what(), HasSubstr("model.bin"));
                throw;
            }
        },
        Error);
    // Finished files keep their names; the interrupted one exists only as .part.
    EXPECT_EQ(listing(), (std::vector<std::string>{"config.json", "model.bin.part"}));
    EXPECT_EQ(fs::file_size(models_ / "small" / "model.bin.part"), 100000u);
    EXPECT_FALSE(find_model_files(models_, "small")) << "a partial set must never be used";

    ensure_model_files(request(), settings(*server));
    expect_all_files_intact(models_ / "small");
    EXPECT_THAT(server->requests(), ::testing::Contains("GET cdn:model.bin bytes=100000-"));
    EXPECT_THAT(server->requests(), ::testing::Contains("GET config.json -").Times(1))
        << "a finished file is not fetched again";
}

// A file that does not match its published hash is deleted and the load fails, for both the
// SHA-256 of a large file and the git blob hash of a small one.
TEST_F(ModelDownload, FileFailingItsHashIsDeletedAndLoadFails) {
    for (const std::string name : {"model.bin", "tokenizer.json"}) {
        SCOPED_TRACE(name);
        fs::remove_all(models_);
        auto server = serve({.bad = name});
        try {
            ensure_model_files(request(), settings(*server));
            ADD_FAILURE() << "a bad file was accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), voxmere::ErrorKind::model_download);
            EXPECT_THAT(e.what(), HasSubstr(name + " failed its integrity check"));
        }
        EXPECT_FALSE(fs::exists(models_ / "small" / name));
        EXPECT_FALSE(fs::exists(models_ / "small" / (name + ".part")));
    }
}

// A file the server does not have fails the load before any large transfer starts.
TEST_F(ModelDownload, FileMissingOnServerFailsBeforeDownloading) {
    fs::remove(tmp_.path() / "hub" / "vocabulary.txt");
    auto server = serve();
    try {
        ensure_model_files(request(), settings(*server));
        ADD_FAILURE() << "no error for a file missing on the server";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), voxmere::ErrorKind::model_download);
        EXPECT_THAT(e.what(), HasSubstr("vocabulary.txt"));
        EXPECT_THAT(e.what(), HasSubstr("404"));
        // One sentence after the other, and the tray learns where the files go.
        EXPECT_THAT(e.what(), Not(HasSubstr("  "))) << e.what();
        EXPECT_THAT(e.what(), HasSubstr(". Put the files "));
        const auto* m = dynamic_cast<const voxmere::MissingFilesError*>(&e);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->folder(), models_ / "small");
        EXPECT_TRUE(m->download_failed());
        EXPECT_EQ(m->missing().size(), 4u);
    }
    for (const auto& line : server->requests()) EXPECT_THAT(line, Not(HasSubstr("GET"))) << line;
    EXPECT_TRUE(listing().empty());
}

// Cancelling stops the download with a clear error and leaves no file under a real name.
TEST_F(ModelDownload, CancelledDownloadLeavesOnlyPartFiles) {
    auto server = serve();
    auto s = settings(*server);
    s.cancelled = [] { return true; };
    try {
        ensure_model_files(request(), s);
        ADD_FAILURE() << "a cancelled download succeeded";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("cancelled"));
    }
    for (const auto& name : listing()) EXPECT_THAT(name, ::testing::EndsWith(".part"));
}

// A hub client's complete cache under models/ is used as it is; nothing is downloaded (the
// hub URL points at a closed port, so any attempt would fail).
TEST_F(ModelDownload, CompleteHubCacheIsUsedWithoutDownload) {
    const fs::path repo = models_ / "models--Systran--faster-whisper-small";
    const fs::path pinned = repo / "snapshots" / "0123abcd";
    for (const auto& [name, data] : files_) {
        write_file(repo / "blobs" / name, data);
        fs::create_directories(pinned);
        fs::create_symlink(fs::path("..") / ".." / "blobs" / name, pinned / name);
    }
    write_file(repo / "refs" / "main", "0123abcd");
    // A newer but incomplete snapshot must not win over the complete one.
    write_file(repo / "snapshots" / "fffff" / "config.json", "{}");

    ModelFetchSettings s;
    s.hub_url = "http://127.0.0.1:9";
    EXPECT_EQ(ensure_model_files(request(), s), pinned);
    fs::remove(repo / "refs" / "main");
    EXPECT_EQ(ensure_model_files(request(), s), pinned);
    EXPECT_FALSE(fs::exists(models_ / "small"));
}

// A partial set in models/small/ is never loaded: with the download off the error names each
// missing file; with it on, only the missing files are fetched and the others stay as they are.
TEST_F(ModelDownload, PartialPlainFolderNamesMissingFilesOrCompletesThem) {
    write_file(models_ / "small" / "config.json", files_[0].second);
    write_file(models_ / "small" / "model.bin", files_[1].second);
    write_file(models_ / "small" / "vocabulary.txt", "");  // empty counts as missing

    ModelFetchSettings off;
    off.download = false;
    try {
        ensure_model_files(request(), off);
        ADD_FAILURE() << "a partial set was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), voxmere::ErrorKind::model);
        const std::string msg = e.what();
        EXPECT_THAT(msg, HasSubstr("missing tokenizer.json, vocabulary.txt."));
        EXPECT_THAT(msg, HasSubstr((models_ / "small").string()));
        EXPECT_THAT(msg, HasSubstr("Systran/faster-whisper-small"));
        const auto* m = dynamic_cast<const voxmere::MissingFilesError*>(&e);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->folder(), models_ / "small");
        EXPECT_FALSE(m->download_failed());
        EXPECT_EQ(m->missing(), (std::vector<std::string>{"tokenizer.json", "vocabulary.txt"}));
    }

    auto server = serve();
    ensure_model_files(request(), settings(*server));
    expect_all_files_intact(models_ / "small");
    for (const auto& line : server->requests()) {
        EXPECT_THAT(line, Not(HasSubstr("model.bin"))) << line;
        EXPECT_THAT(line, Not(HasSubstr("config.json"))) << line;
    }
}

// Catches a file in the model folder's place being answered with "put the files into" it,
// which cannot work, or with a download that fails to create the folder.
TEST_F(ModelDownload, AFileInTheFoldersPlaceIsNamedAsNotAFolder) {
    write_file(models_ / "small", "x");
    for (const bool download : {false, true}) {
        ModelFetchSettings s;
        s.download = download;
        try {
            ensure_model_files(request(), s);
            ADD_FAILURE() << "a file was taken for the model folder";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), voxmere::ErrorKind::model);
            EXPECT_THAT(e.what(), HasSubstr((models_ / "small").string() + " is not a folder"));
            EXPECT_THAT(e.what(), Not(HasSubstr("Put the files")));
        }
    }
}

// A hub repository id chosen by the user downloads that repository, with the same checks, into
// models/<owner>--<name>/, and its hub cache is found as the default model's is.
TEST_F(ModelDownload, HubRepositoryIdDownloadsIntoItsOwnFolder) {
    auto server = serve({.repo = "SubZtep/whisper-small-hu-ct2"});
    ModelFilesRequest r = request();
    r.model_name = "SubZtep/whisper-small-hu-ct2";
    const fs::path dir = ensure_model_files(r, settings(*server));
    EXPECT_EQ(dir, models_ / "SubZtep--whisper-small-hu-ct2");
    expect_all_files_intact(dir);
    EXPECT_EQ(progress_.back(), "modell letoltese 100%");
    EXPECT_FALSE(fs::exists(models_ / "small"));

    fs::rename(dir, models_ / "elsewhere");
    const fs::path cached = models_ / "models--SubZtep--whisper-small-hu-ct2" / "snapshots" / "c1";
    fs::create_directories(cached.parent_path());
    fs::rename(models_ / "elsewhere", cached);
    ModelFetchSettings closed;
    closed.hub_url = "http://127.0.0.1:9";
    EXPECT_EQ(ensure_model_files(r, closed), cached);
}

// A folder named by its path is used in place: complete, it is loaded as it is; incomplete, the
// error names what is missing and nothing is downloaded into it.
TEST_F(ModelDownload, FolderPathIsUsedInPlaceAndNeverWrittenTo) {
    const fs::path folder = tmp_.path() / "my model";
    for (const auto& [name, data] : files_) write_file(folder / name, data);
    ModelFilesRequest r = request();
    r.model_name = folder.string();
    ModelFetchSettings closed;
    closed.hub_url = "http://127.0.0.1:9";
    EXPECT_EQ(ensure_model_files(r, closed), folder);

    fs::remove(folder / "tokenizer.json");
    try {
        ensure_model_files(r, closed);
        ADD_FAILURE() << "an incomplete folder was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), voxmere::ErrorKind::model);
        EXPECT_THAT(e.what(), HasSubstr("missing tokenizer.json"));
        EXPECT_THAT(e.what(), HasSubstr(folder.string()));
    }
    EXPECT_FALSE(fs::exists(folder / "tokenizer.json.part"));
    EXPECT_FALSE(fs::exists(models_));
}

// A repository in the Transformers format (no model.bin; config.json and sharded
// safetensors) is downloaded with the same checks, converted by our converter into
// models/<owner>--<name>/, and the download is deleted; the next start uses the conversion
// without the hub.
TEST_F(ModelDownload, TransformersRepositoryIsDownloadedThenConverted) {
    const fs::path hf = tmp_.path() / "hf";
    voxmere::testing::write_checkpoint(hf, {.shards = 2});
    HubServer server(
        hf, tmp_.path(),
        {.lfs = {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"},
         .repo = "openai/whisper-tiny"});
    ModelFilesRequest r = request();
    r.model_name = "openai/whisper-tiny";
    const fs::path dir = ensure_model_files(r, settings(server));
    EXPECT_EQ(dir, models_ / "openai--whisper-tiny");
    EXPECT_TRUE(missing_model_files(dir).empty());
    convert_whisper_checkpoint({hf, tmp_.path() / "local", nullptr, nullptr, {}});
    EXPECT_EQ(read_file(dir / "model.bin"), read_file(tmp_.path() / "local" / "model.bin"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(models_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"openai--whisper-tiny"}) << "the download stays";

    const auto downloaded = std::find(progress_.begin(), progress_.end(), "modell letoltese 100%");
    EXPECT_NE(downloaded, progress_.end());
    EXPECT_NE(std::find(downloaded, progress_.end(), "modell atalakitasa 0%"), progress_.end());
    EXPECT_EQ(progress_.back(), "modell atalakitasa 100%");
    EXPECT_THAT(server.requests(), ::testing::Contains("HEAD model.bin -"));
    EXPECT_THAT(server.requests(),
                ::testing::Contains("GET cdn:model-00002-of-00002.safetensors -"));

    ModelFetchSettings closed;
    closed.hub_url = "http://127.0.0.1:9";
    progress_.clear();
    EXPECT_EQ(ensure_model_files(r, closed), dir);
    EXPECT_TRUE(progress_.empty()) << "converted again";
}

// A repository that holds neither format fails with an error that says so, and nothing is
// downloaded.
TEST_F(ModelDownload, RepositoryOfNeitherFormatIsRefused) {
    const fs::path empty = tmp_.path() / "empty";
    write_file(empty / "README.md", "nothing here");
    HubServer server(empty, tmp_.path());
    ModelFilesRequest r = request();
    r.model_name = "someone/whisper-onnx";
    try {
        ensure_model_files(r, settings(server));
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), voxmere::ErrorKind::model_download);
        EXPECT_THAT(e.what(), HasSubstr("someone/whisper-onnx holds neither"));
    }
    EXPECT_FALSE(fs::exists(models_));
}

// A Transformers repository of another model is refused once its config is in, before any
// weight is fetched.
TEST_F(ModelDownload, TransformersRepositoryOfAnotherModelIsRefusedBeforeItsWeights) {
    const fs::path hf = tmp_.path() / "bert";
    voxmere::testing::write_checkpoint(hf);
    write_file(hf / "config.json", R"({"model_type": "bert"})");
    HubServer server(hf, tmp_.path(), {.lfs = {"model.safetensors"}});
    ModelFilesRequest r = request();
    r.model_name = "google-bert/bert-base-cased";
    try {
        ensure_model_files(r, settings(server));
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), voxmere::ErrorKind::model);
        EXPECT_THAT(e.what(), HasSubstr("config.json of google-bert/bert-base-cased is not"));
    }
    for (const auto& line : server.requests())
        EXPECT_THAT(line, Not(HasSubstr("GET cdn:model.safetensors"))) << line;
}

// "owner/name/int8" takes the files from the repository's folder int8 into
// models/owner--name+int8/.
TEST_F(ModelDownload, SubfolderOfARepositoryHoldsTheModel) {
    const fs::path hub = tmp_.path() / "nested";
    for (const auto& [name, data] : files_) write_file(hub / "int8" / name, data);
    HubServer server(hub, tmp_.path(), {.lfs = {"model.bin"}, .repo = "owner/name"});
    ModelFilesRequest r = request();
    r.model_name = "owner/name/int8";
    const fs::path dir = ensure_model_files(r, settings(server));
    EXPECT_EQ(dir, models_ / "owner--name+int8");
    expect_all_files_intact(dir);
    EXPECT_THAT(server.requests(), ::testing::Contains("GET cdn:int8/model.bin -"));
}

// A folder that holds a Transformers checkpoint is converted into the models folder and never
// written to; the conversion is used again until the checkpoint changes.
TEST_F(ModelDownload, TransformersFolderIsConvertedBesideAndRedoneWhenItChanges) {
    const fs::path folder = tmp_.path() / "my fine-tune";
    voxmere::testing::write_checkpoint(folder);
    auto listing_of = [](const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing_of(folder);
    ModelFilesRequest r = request();
    r.model_name = folder.string();
    ModelFetchSettings closed;
    closed.hub_url = "http://127.0.0.1:9";
    closed.download = false;  // converting is not downloading
    const fs::path dir = ensure_model_files(r, closed);
    EXPECT_EQ(dir, converted_folder(models_, folder));
    EXPECT_EQ(dir.parent_path(), models_);
    EXPECT_EQ(converted_folder(models_, folder / ""), dir) << "a trailing slash is one folder";
    EXPECT_TRUE(missing_model_files(dir).empty());
    EXPECT_EQ(listing_of(folder), before);
    EXPECT_EQ(progress_.back(), "modell atalakitasa 100%");

    progress_.clear();
    EXPECT_EQ(ensure_model_files(r, closed), dir);
    EXPECT_TRUE(progress_.empty()) << "converted again although nothing changed";

    write_file(folder / "generation_config.json", R"({"suppress_tokens": [3]})");
    EXPECT_EQ(ensure_model_files(r, closed), dir);
    EXPECT_FALSE(progress_.empty());
    EXPECT_THAT(read_file(dir / "config.json"), HasSubstr("\"suppress_ids\": [\n    3\n  ]"));
}

TEST(ModelName, OnlyPlainNamesBecomeRepositoriesAndFolders) {
    EXPECT_EQ(model_repo_id("small"), "Systran/faster-whisper-small");
    EXPECT_EQ(model_repo_id("large-v3"), "Systran/faster-whisper-large-v3");
    for (const char* bad : {"", "..", "../x", "a/b", "a\\b", ".hidden", "sm all"})
        EXPECT_THROW(model_repo_id(bad), Error) << bad;
}

TEST(ModelSource, NamesHubIdsAndFoldersAreToldApart) {
    using Kind = ModelSource::Kind;
    const ModelSource named = describe_model_source("small");
    EXPECT_EQ(named.kind, Kind::named);
    EXPECT_EQ(named.repo_id, "Systran/faster-whisper-small");
    EXPECT_EQ(named.folder, fs::path("small"));
    const ModelSource hub = describe_model_source("Hungarians/whisper-small.hu_ct2-int8");
    EXPECT_EQ(hub.kind, Kind::hub);
    EXPECT_EQ(hub.repo_id, "Hungarians/whisper-small.hu_ct2-int8");
    EXPECT_EQ(hub.folder, fs::path("Hungarians--whisper-small.hu_ct2-int8"));
    const ModelSource sub = describe_model_source("owner/name/int8");
    EXPECT_EQ(sub.kind, Kind::hub);
    EXPECT_EQ(sub.repo_id, "owner/name");
    EXPECT_EQ(sub.subfolder, "int8");
    EXPECT_EQ(sub.folder, fs::path("owner--name+int8"));
    TempDir tmp("vx-source");
    const ModelSource folder = describe_model_source(tmp.path().string());
    EXPECT_EQ(folder.kind, Kind::folder);
    EXPECT_EQ(folder.folder, tmp.path());
    // Nothing may lead out of the models folder or name what is not a folder.
    const std::vector<std::string> bad_names = {
        "",          "..",           "owner/..",    "../name",
        "a/b/c/d",   "owner/na..me", "owner/",      "rel/../x",
        ".hidden/x", "owner/name?",  "/owner name", (tmp.path() / "absent").string(),
        "a/b/..",    "a/b/.x",       "a/b/",        "a//b"};
    for (const std::string& bad : bad_names) EXPECT_THROW(describe_model_source(bad), Error) << bad;
}

}  // namespace
}  // namespace voxmere::model_store
