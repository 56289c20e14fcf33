/*
 * Fetches a list of files over HTTP with libcurl into one folder, so that a file has its final
 * name only after its length and hash were checked. download_files first asks for each file's size
 * and hash with HEAD requests, then fetches them one after another into "<name>.part", checks each
 * part and renames it. A part left by an earlier attempt is continued with a range request.
 * libcurl calls back into on_header, on_body and on_transfer_progress during perform; these keep
 * exceptions to themselves, and fetch_part rethrows what on_body stored. The percentage runs over
 * all files together, through counters that download_files owns.
 */
#include "voxmere/model_download.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "voxmere/content_hash.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace voxmere::model_store {
namespace fs = std::filesystem;
namespace {

constexpr const char* USER_AGENT = "Voxmere/0.1 (libcurl)";
constexpr long CONNECT_TIMEOUT_S = 30;
// A transfer slower than 1 byte/s for this long counts as stalled and fails (resumable).
constexpr long STALL_TIMEOUT_S = 60;

// Errors raised here have the kind model_download, which is how ensure_model_files tells a failed
// download from a checkpoint that cannot be converted.
[[noreturn]] void fail(const std::string& message) {
    throw Error(ErrorKind::model_download, message);
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char may hold.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Takes lower-case digits only, so normalize_etag has to run first. An empty text passes, so the
// caller must check the length as well.
bool is_hex(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The headers of one response of a transfer (a redirect and its target are two responses).
struct Response {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    // The name must be given in lower case, as on_header stores it. An absent header and an empty
    // one both give an empty text.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Called by libcurl for each header line, the status line included; data has no terminating zero,
// hence the explicit length. Returning anything but size * n makes libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) noexcept {
    auto& responses = *static_cast<std::vector<Response>*>(user);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    try {
        // A status line opens a new Response, so the headers after it never mix with those of the
        // redirect before it.
        if (line.rfind("HTTP/", 0) == 0) {
            Response r;
            const auto sp = line.find(' ');
            // atol stops at the first non-digit: for "HTTP/1.1 206 Partial Content" it reads from
            // "206 Partial Content" and gives 206.
            if (sp != std::string::npos) r.status = std::atol(line.c_str() + sp + 1);
            responses.push_back(std::move(r));
        } else if (auto colon = line.find(':'); colon != std::string::npos && !responses.empty()) {
            std::string value = line.substr(colon + 1);
            const auto first = value.find_first_not_of(" \t");
            value = first == std::string::npos ? std::string() : value.substr(first);
            // When a response repeats a header, the last value wins.
            responses.back().headers[lower(line.substr(0, colon))] = value;
        }
    } catch (...) {
        return 0;  // out of memory: abort the transfer
    }
    return size * n;
}

// Must run before the first handle is made; head_remote_file and download_files both call it. If
// the start fails, the exception leaves the flag unset, so a later call tries again.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fail("libcurl could not start");
    });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One easy handle with the settings every request shares.
class Request {
  public:
    // libcurl is given the addresses of error_, responses_ and the header list, so a Request must
    // stay where it was constructed for as long as it is used.
    explicit Request(const std::string& url) : curl_(curl_easy_init()) {
        if (!curl_) fail("libcurl could not create a request");
        // Asks for the bytes unencoded, since sizes, range offsets and hashes all refer to the
        // file itself and not to a compressed form of it.
        curl_slist* h = curl_slist_append(nullptr, "Accept-Encoding: identity");
        if (!h) fail("out of memory");
        headers_.reset(h);
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_HTTPHEADER, headers_.get());
        set(CURLOPT_USERAGENT, USER_AGENT);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, STALL_TIMEOUT_S);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_ERRORBUFFER, error_);
        set(CURLOPT_HEADERFUNCTION, &on_header);
        set(CURLOPT_HEADERDATA, &responses_);
    }
    // curl_easy_setopt is variadic and converts nothing, so the value must already have the type
    // that the option expects: 1L and not 1 for a long option.
    template <typename T>
    void set(CURLoption option, T value) {
        curl_easy_setopt(curl_.get(), option, value);
    }
    CURL* get() const { return curl_.get(); }
    // The vector is cleared in place by perform, so a pointer to it stays good for the life of the
    // Request.
    const std::vector<Response>& responses() const { return responses_; }
    // The code of the last response received, or 0 when there was none.
    long status() const {
        long code = 0;
        curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
    // curl_easy_perform; a transport failure becomes an error naming what was being fetched.
    CURLcode perform(const std::string& what, bool throw_on_error = true) {
        // Both are reset so that the responses and the error text belong to this call alone;
        // describe takes a non-empty buffer as libcurl's own message.
        responses_.clear();
        error_[0] = '\0';
        const CURLcode rc = curl_easy_perform(curl_.get());
        if (rc != CURLE_OK && throw_on_error) fail(what + ": " + describe(rc));
        return rc;
    }
    std::string describe(CURLcode rc) const {
        return error_[0] ? std::string(error_) : std::string(curl_easy_strerror(rc));
    }

  private:
    std::unique_ptr<CURL, CurlDeleter> curl_;
    std::unique_ptr<curl_slist, SlistDeleter> headers_;
    std::vector<Response> responses_;
    char error_[CURL_ERROR_SIZE] = {};
};

// An ETag as the hub sends it ("W/" and quotes around the hex digest) reduced to the digest.
std::string normalize_etag(std::string etag) {
    // Example: W/"3FA9" loses the prefix, then the quotes, and ends as 3fa9.
    if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
    etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
    return lower(std::string(trim_utf8(etag)));
}

std::string http_problem(long status, const std::string& name, const std::string& url) {
    if (status == 404) return "the server has no " + name + " (HTTP 404 at " + url + ")";
    if (status == 401 || status == 403)
        return "the server refused " + name + " (HTTP " + std::to_string(status) + " at " + url +
               ")";
    return "the server answered HTTP " + std::to_string(status) + " for " + name + " at " + url;
}

// What one file's GET writes into, and how the transfer stands; read by the curl callbacks,
// which must never throw.
struct Transfer {
    fs::path part;
    std::ofstream out;
    // This pointer and the next one belong to the Request inside fetch_part and are good only
    // while that function runs.
    CURL* curl = nullptr;
    const std::vector<Response>* responses = nullptr;
    std::uint64_t offset = 0;  // bytes of .part kept from an earlier attempt
    // Bytes received in this attempt; offset + written is the position within the file.
    std::uint64_t written = 0;
    // Set by the first piece of body. The file is opened only then, so a request that brings no
    // body leaves an existing .part untouched.
    bool started = false;
    std::exception_ptr error;
    // progress over all files
    std::uint64_t done_before = 0, total = 0;
    // Points to one variable in download_files, shared by all files, so the percentage does not
    // start again with each file.
    int* last_percent = nullptr;
    const DownloadRequest* request = nullptr;
};

// Calls the display only when the whole percentage changes. With 100 of 300 bytes done it gives
// 33; a total of 0 counts as 100, which also avoids dividing by zero.
void report(const DownloadRequest& request, int& last_percent, std::uint64_t done,
            std::uint64_t total) noexcept {
    const int percent =
        total ? static_cast<int>(std::min<std::uint64_t>(done, total) * 100 / total) : 100;
    if (percent == last_percent || !request.on_progress) return;
    last_percent = percent;
    try {
        request.on_progress("modell letoltese " + std::to_string(percent) + "%");
    } catch (...) {
        // A failing display must not stop the download.
    }
}

// The first piece decides between appending and starting over, since only the response tells
// whether the server honoured the range. Later pieces are just written.
size_t on_body(char* data, size_t size, size_t n, void* user) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    try {
        if (!t.started) {
            t.started = true;
            long status = 0;
            curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
            if (status == 206) {
                // The range must start where our .part ends, or the file would be spliced.
                const std::string range = t.responses->empty()
                                              ? std::string()
                                              : t.responses->back().header("content-range");
                // With 1000 bytes kept, "bytes 1000-4999/5000" is accepted. The hyphen is part of
                // the comparison so that "bytes 10000-" does not pass for 1000.
                const std::string expect = "bytes " + std::to_string(t.offset) + "-";
                if (range.rfind(expect, 0) != 0)
                    fail("the server resumed " + path_to_utf8(t.part.filename()) +
                         " at the wrong place (" + range + ")");
            } else {
                t.offset = 0;  // the server ignored the range and sends the whole file
            }
            // Appends after a 206 with bytes kept; otherwise truncates, which drops a part that
            // the server did not continue.
            t.out.open(t.part, std::ios::binary | (t.offset ? std::ios::app : std::ios::trunc));
            if (!t.out) fail("cannot write " + path_to_utf8(t.part));
        }
        t.out.write(data, static_cast<std::streamsize>(size * n));
        if (!t.out) fail("cannot write " + path_to_utf8(t.part));
        t.written += size * n;
    } catch (...) {
        // An exception must not pass through libcurl's C code. It is kept here, and the 0 returned
        // makes libcurl end the transfer.
        t.error = std::current_exception();
        return 0;
    }
    return size * n;
}

// libcurl calls this also while no data arrives, so a stalled transfer can be cancelled too. A
// non-zero return aborts it; an exception from cancelled counts as a cancellation.
int on_transfer_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    if (t.request->cancelled) {
        try {
            if (t.request->cancelled()) return 1;
        } catch (...) {
            return 1;
        }
    }
    report(*t.request, *t.last_percent, t.done_before + t.offset + t.written, t.total);
    return 0;
}

// A missing or unreadable file counts as empty, so its download starts from the beginning.
std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
}

// Fetches one file into its .part, resuming what is there; throws with the .part kept.
void fetch_part(const RemoteFile& file, Transfer& t) {
    // The part already has its full length, for example after a stop just before the rename.
    // Nothing is requested, and download_files still checks the hash.
    if (t.offset == file.size) return;
    Request get(file.url);
    t.curl = get.get();
    t.responses = &get.responses();
    get.set(CURLOPT_FOLLOWLOCATION, 1L);
    get.set(CURLOPT_MAXREDIRS, 10L);
    // Makes libcurl fail on a status of 400 or above, so the text of an error page does not reach
    // on_body and the .part.
    get.set(CURLOPT_FAILONERROR, 1L);
    get.set(CURLOPT_WRITEFUNCTION, &on_body);
    get.set(CURLOPT_WRITEDATA, &t);
    get.set(CURLOPT_NOPROGRESS, 0L);
    get.set(CURLOPT_XFERINFOFUNCTION, &on_transfer_progress);
    get.set(CURLOPT_XFERINFODATA, &t);
    const std::string range = std::to_string(t.offset) + "-";
    // The range is open-ended: with 1000 bytes kept it is "1000-", everything from byte 1000 on.
    if (t.offset) get.set(CURLOPT_RANGE, range.c_str());
    const CURLcode rc = get.perform(file.name, false);
    // Closing flushes the last bytes, so that download_files reads the true size from disk.
    t.out.close();
    // Comes before the checks of rc, which would report only that a callback failed to write, not
    // why.
    if (t.error) std::rethrow_exception(t.error);
    if (rc == CURLE_ABORTED_BY_CALLBACK) fail("the download of " + file.name + " was cancelled");
    if (rc == CURLE_HTTP_RETURNED_ERROR) fail(http_problem(get.status(), file.name, file.url));
    if (rc != CURLE_OK) fail("the download of " + file.name + " failed: " + get.describe(rc));
    if (!t.started && t.offset == 0) {
        // An empty body: make the (empty) .part exist so that the size check below speaks.
        std::ofstream(t.part, std::ios::binary | std::ios::trunc);
    }
}

}  // namespace

std::string resolve_base_url(std::string hub_url, const std::string& repo_id,
                             const std::string& revision) {
    while (!hub_url.empty() && hub_url.back() == '/') hub_url.pop_back();
    // Ends in a slash because callers append a file name or a subfolder directly.
    return hub_url + "/" + repo_id + "/resolve/" + revision + "/";
}

namespace {

// Gives nothing only for a 404 with missing_ok set. Every other failure throws, so a broken
// connection is never taken for an absent file.
std::optional<RemoteFile> head_remote_file(const std::string& base_url, const std::string& name,
                                           bool missing_ok) {
    global_init();
    RemoteFile file{name, base_url + name, 0, {}};
    // Redirects within the hub (a renamed repository) are followed; a redirect elsewhere is
    // the hub handing a large file to its storage, and that response carries the file's
    // hash and size itself (X-Linked-Etag, X-Linked-Size).
    std::string url = file.url;
    for (int hop = 0;; ++hop) {
        Request head(url);
        head.set(CURLOPT_NOBODY, 1L);
        head.set(CURLOPT_FOLLOWLOCATION, 0L);
        head.perform(name);
        if (head.responses().empty()) fail("no answer from the server for " + name + " at " + url);
        const Response& r = head.responses().back();
        const long status = head.status();
        if (status >= 300 && status < 400) {
            const std::string location = r.header("location");
            if (location.empty()) fail(http_problem(status, name, url));
            // A location starting with "/" and no linked hash is a move within the hub and is
            // followed. Any other redirect falls through, and its own headers are read below.
            if (location.front() == '/' && r.header("x-linked-etag").empty()) {
                // Five such moves are followed; a sixth is an error, which ends a redirect loop.
                if (hop >= 5) fail("too many redirects for " + name + " at " + file.url);
                char* next = nullptr;
                // libcurl gives the location as a full URL. The text belongs to the handle, so it
                // is copied before head goes out of scope.
                curl_easy_getinfo(head.get(), CURLINFO_REDIRECT_URL, &next);
                if (!next) fail(http_problem(status, name, url));
                url = next;
                file.url = url;
                continue;
            }
        } else if (status == 404 && missing_ok) {
            return std::nullopt;
        } else if (status != 200) {
            fail(http_problem(status, name, url));
        }
        // The linked values come first: on a redirect, the plain ETag and length describe the
        // redirect answer and not the file.
        std::string hash = r.header("x-linked-etag");
        if (hash.empty()) hash = r.header("etag");
        file.hash = normalize_etag(hash);
        if (!is_hex(file.hash) || (file.hash.size() != 64 && file.hash.size() != 40))
            fail("the server published no hash to check " + name + " against (at " + url + ")");
        std::string size = r.header("x-linked-size");
        if (size.empty()) size = r.header("content-length");
        try {
            std::size_t used = 0;
            // stoull accepts trailing text: "123abc" gives 123 with used at 3, not 6, and is
            // refused. An empty text throws by itself.
            file.size = std::stoull(size, &used);
            if (used != size.size()) throw std::invalid_argument(size);
        } catch (const std::exception&) {
            fail("the server gave no size for " + name + " (at " + url + ")");
        }
        return file;
    }
}

}  // namespace

RemoteFile query_remote_file(const std::string& base_url, const std::string& name) {
    return *head_remote_file(base_url, name, false);
}

std::optional<RemoteFile> find_remote_file(const std::string& base_url, const std::string& name) {
    return head_remote_file(base_url, name, true);
}

// The length selects the algorithm, 64 digits for SHA-256 and otherwise git's blob SHA-1. The
// comparison is exact, so the hash must be in lower case.
bool file_matches_hash(const fs::path& file, const std::string& hash) {
    return hash.size() == 64 ? sha256_file(file) == hash : git_blob_sha1_file(file) == hash;
}

void download_files(const DownloadRequest& request) {
    global_init();
    // All files are queried before any is fetched: the total is then known for the percentage, and
    // a file the server lacks fails the call before a large download begins.
    std::vector<RemoteFile> files;
    for (const auto& name : request.files)
        files.push_back(query_remote_file(request.base_url, name));

    std::error_code ec;
    fs::create_directories(request.dir, ec);
    if (ec) fail("cannot create " + path_to_utf8(request.dir) + ": " + ec.message());

    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    int last_percent = -1;
    std::uint64_t done = 0;
    for (const auto& file : files) {
        const fs::path target = request.dir / path_from_utf8(file.name);
        Transfer t;
        t.part = request.dir / path_from_utf8(file.name + ".part");
        t.offset = size_or_zero(t.part);
        if (t.offset > file.size) {
            fs::remove(t.part, ec);  // longer than the file: not ours to continue
            t.offset = 0;
        }
        t.done_before = done;
        t.total = total;
        t.last_percent = &last_percent;
        t.request = &request;
        // Shows resumed bytes at once. With files of 300 and 100 bytes and 50 bytes of the second
        // kept, it reports 350 of 400, which is 87%.
        report(request, last_percent, done + t.offset, total);
        fetch_part(file, t);

        // Read from disk, not from the counters, so that it also holds when fetch_part had nothing
        // to request.
        const std::uint64_t got = size_or_zero(t.part);
        if (got < file.size)
            fail("the download of " + file.name + " stopped at " + std::to_string(got) + " of " +
                 std::to_string(file.size) + " bytes; it resumes on the next start");
        if (got > file.size || !file_matches_hash(t.part, file.hash)) {
            // Unlike a short part, this one must go: the next start would otherwise continue or
            // accept the same wrong bytes.
            fs::remove(t.part, ec);
            fail(file.name + " failed its integrity check (expected " +
                 (file.hash.size() == 64 ? "SHA-256 " : "git blob SHA-1 ") + file.hash +
                 "); the damaged download was deleted and is fetched again at the next start");
        }
        // The rename comes after the checks because missing_model_files judges a file by its name
        // and a non-zero size alone.
        fs::rename(t.part, target, ec);
        if (ec) fail("cannot move " + path_to_utf8(t.part) + " into place: " + ec.message());
        done += file.size;
        report(request, last_percent, done, total);
    }
}

}  // namespace voxmere::model_store
