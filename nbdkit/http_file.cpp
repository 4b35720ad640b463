#include "http_file.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "status_record.h"

namespace qlhttp {

namespace {

constexpr int32_t kNotFound = -2;
constexpr int32_t kAccessDenied = -5;
constexpr int32_t kGenFailure = -31;
constexpr long kPartialContent = 206;

QlStatus Status(int32_t code) { return qlnbd::Record(code, "http"); }

QlStatus FromResponse(long response) {
    if (response == 404 || response == 410) return Status(kNotFound);
    if (response == 401 || response == 403) return Status(kAccessDenied);
    return Status(kGenFailure);
}

struct HttpFile {
    CURL *curl = nullptr;
    uint64_t size = 0;
    HttpFile() = default;
    HttpFile(const HttpFile &) = delete;
    HttpFile &operator=(const HttpFile &) = delete;
    ~HttpFile() { curl_easy_cleanup(curl); }
};

// The body of one range request, into the caller's buffer; more than asked for aborts it.
struct Sink {
    uint8_t *at;
    size_t room;
    size_t got;
};

size_t Collect(char *data, size_t size, size_t count, void *context) {
    auto *sink = static_cast<Sink *>(context);
    const size_t bytes = size * count;
    if (bytes > sink->room - sink->got) return 0;
    std::memcpy(sink->at + sink->got, data, bytes);
    sink->got += bytes;
    return bytes;
}

long Response(CURL *curl) {
    long response = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
    return response;
}

QlStatus Read(void *context, uint64_t offset, void *buffer, uint32_t length, uint32_t *count) {
    auto *file = static_cast<HttpFile *>(context);
    *count = offset >= file->size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(length, file->size - offset));
    if (*count == 0) return Status(0);
    const std::string range = std::to_string(offset) + "-" + std::to_string(offset + *count - 1);
    Sink sink{static_cast<uint8_t *>(buffer), *count, 0};
    curl_easy_setopt(file->curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(file->curl, CURLOPT_WRITEDATA, &sink);
    if (curl_easy_perform(file->curl) != CURLE_OK) return Status(kGenFailure);
    // A server that ignores ranges answers 200 with the whole file, which the sink refuses.
    if (Response(file->curl) != kPartialContent) return FromResponse(Response(file->curl));
    return sink.got == *count ? Status(0) : Status(kGenFailure);
}

QlStatus Write(void *, uint64_t, const void *, uint32_t) { return Status(kAccessDenied); }

QlStatus GetSize(void *context, uint64_t *size) {
    *size = static_cast<HttpFile *>(context)->size;
    return Status(0);
}

QlStatus Flush(void *) { return Status(0); }

void Close(void *context) { delete static_cast<HttpFile *>(context); }

// A HEAD request for the size, then the handle is set up for range requests.
QlStatus Connect(const std::string &url, std::unique_ptr<HttpFile> *opened) {
    auto file = std::make_unique<HttpFile>();
    file->curl = curl_easy_init();
    if (file->curl == nullptr) return Status(kGenFailure);
    CURL *curl = file->curl;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
    // A server that stops sending fails the request instead of hanging the connection.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (curl_easy_perform(curl) != CURLE_OK) return Status(kGenFailure);
    if (Response(curl) != 200) return FromResponse(Response(curl));
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
        return Status(kGenFailure);
    }
    file->size = static_cast<uint64_t>(length);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    *opened = std::move(file);
    return Status(0);
}

QlVhdIo TableOf(HttpFile *file) { return {sizeof(QlVhdIo), 0, file, Read, Write, GetSize, Flush, nullptr, Close}; }

// The folder of a URL, with its last slash.
std::string FolderOf(const std::string &url) { return url.substr(0, url.rfind('/') + 1); }

// Each name the image gives its parent (a Windows or a POSIX path) is tried beside the image.
QlStatus Resolve(void *context, const char *name, QlVhdIo *io) {
    const std::string &folder = *static_cast<const std::string *>(context);
    const char *last = name;
    for (const char *at = name; *at != '\0'; ++at) {
        if (*at == '/' || *at == '\\') last = at + 1;
    }
    if (*last == '\0') return Status(kNotFound);
    char *escaped = curl_easy_escape(nullptr, last, 0);
    if (escaped == nullptr) return Status(kGenFailure);
    const std::string url = folder + escaped;
    curl_free(escaped);
    std::unique_ptr<HttpFile> file;
    if (const QlStatus status = Connect(url, &file); status.code != 0) return status;
    *io = TableOf(file.release());
    return Status(0);
}

}  // namespace

bool Start() { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

void Stop() { curl_global_cleanup(); }

bool IsUrl(const char *text) { return std::strncmp(text, "http://", 7) == 0 || std::strncmp(text, "https://", 8) == 0; }

QlStatus OpenImage(const std::string &url, QlVhdImage **image) {
    *image = nullptr;
    std::unique_ptr<HttpFile> file;
    if (const QlStatus status = Connect(url, &file); status.code != 0) return status;
    const QlVhdIo io = TableOf(file.release());
    const std::string folder = FolderOf(url);
    const QlVhdIoParent parents{sizeof(QlVhdIoParent), 0, nullptr, Resolve, const_cast<std::string *>(&folder)};
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 0, 1, 0};
    const QlStatus status = QlVhdOpenIo(&io, nullptr, &options, nullptr, &parents, image);
    if (status.code != 0) {
        QlVhdClose(*image);
        *image = nullptr;
    }
    return status;
}

}  // namespace qlhttp
