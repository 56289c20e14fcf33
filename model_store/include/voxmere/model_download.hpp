// Downloading files from the model hub's resolve URLs with libcurl, resumable and checked.
//
// For each file: a HEAD request on "<base_url><name>" reads the size and the hash the hub
// publishes (X-Linked-Etag on the redirect of a large LFS file: its SHA-256; ETag of a small
// file: its git blob SHA-1); then the body is fetched into "<dir>/<name>.part", continuing a
// .part file from an earlier attempt with a Range request; the finished .part is hashed and
// renamed to <name> only when the hash matches, and deleted when it does not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace voxmere::model_store {

// What the hub says about one file before it is downloaded.
struct RemoteFile {
    std::string name;
    std::string url;  // where to GET it (the resolve URL; redirects are followed)
    std::uint64_t size = 0;
    std::string hash;  // lower-case hex: 64 digits SHA-256, 40 digits git blob SHA-1
};

struct DownloadRequest {
    std::string base_url;  // ends with '/', e.g. https://huggingface.co/<repo>/resolve/main/
    std::filesystem::path dir;
    std::vector<std::string> files;
    // "modell letoltese N%" over all files together, each time N changes; failures ignored.
    std::function<void(const std::string&)> on_progress;
    std::function<bool()> cancelled;
};

// "<hub_url>/<repo_id>/resolve/<revision>/".
std::string resolve_base_url(std::string hub_url, const std::string& repo_id,
                             const std::string& revision);

// The HEAD step for one file. Throws Error(ErrorKind::model_download) when the server does not
// have it, does not answer, or publishes no usable hash.
RemoteFile query_remote_file(const std::string& base_url, const std::string& name);

// The same, but nullopt when the server answers that it has no such file (HTTP 404); for
// telling which files a repository holds.
std::optional<RemoteFile> find_remote_file(const std::string& base_url, const std::string& name);

// Downloads every file of the request into dir (created when missing). Files are fetched one
// after another; the first failure stops the download and is thrown as
// Error(ErrorKind::model_download), leaving only .part files of the files not finished.
void download_files(const DownloadRequest& request);

// Checks a finished file against a published hash (64 hex digits: SHA-256; 40: git blob).
bool file_matches_hash(const std::filesystem::path& file, const std::string& hash);

}  // namespace voxmere::model_store
