#include "http_file.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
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

// How a parameter's value becomes a libcurl option.
enum class Setting {
    kText,
    kTextOrNone,  // the empty text: the option unset (no default CA store)
    kNumber,      // a switch or a count
    kPeerCheck,   // the certificate and the host name both, as the plugin does
    kHeader,      // one more line of the header list
};

struct Parameter {
    const char *key;
    ValueKind kind;
    CURLoption option;
    Setting setting;
};

// The curl plugin's parameters that are one libcurl option each. Scripts,
// cookie files and jars, protocol and TLS version lists are not among them.
constexpr std::array kParameters = {
    Parameter{"user", ValueKind::kText, CURLOPT_USERNAME, Setting::kText},
    Parameter{"password", ValueKind::kSecret, CURLOPT_PASSWORD, Setting::kText},
    Parameter{"cookie", ValueKind::kSecret, CURLOPT_COOKIE, Setting::kText},
    Parameter{"header", ValueKind::kText, CURLOPT_HTTPHEADER, Setting::kHeader},
    Parameter{"sslverify", ValueKind::kSwitch, CURLOPT_SSL_VERIFYPEER, Setting::kPeerCheck},
    Parameter{"cainfo", ValueKind::kText, CURLOPT_CAINFO, Setting::kTextOrNone},
    Parameter{"capath", ValueKind::kText, CURLOPT_CAPATH, Setting::kText},
    Parameter{"proxy", ValueKind::kText, CURLOPT_PROXY, Setting::kText},
    Parameter{"proxy-user", ValueKind::kText, CURLOPT_PROXYUSERNAME, Setting::kText},
    Parameter{"proxy-password", ValueKind::kSecret, CURLOPT_PROXYPASSWORD, Setting::kText},
    Parameter{"timeout", ValueKind::kSeconds, CURLOPT_TIMEOUT, Setting::kNumber},
    Parameter{"followlocation", ValueKind::kSwitch, CURLOPT_FOLLOWLOCATION, Setting::kNumber},
    Parameter{"user-agent", ValueKind::kText, CURLOPT_USERAGENT, Setting::kText},
    Parameter{"unix-socket-path", ValueKind::kText, CURLOPT_UNIX_SOCKET_PATH, Setting::kText},
    Parameter{"tcp-keepalive", ValueKind::kSwitch, CURLOPT_TCP_KEEPALIVE, Setting::kNumber},
    Parameter{"tcp-nodelay", ValueKind::kSwitch, CURLOPT_TCP_NODELAY, Setting::kNumber},
    Parameter{"ssl-cipher-list", ValueKind::kText, CURLOPT_SSL_CIPHER_LIST, Setting::kText},
    Parameter{"tls13-ciphers", ValueKind::kText, CURLOPT_TLS13_CIPHERS, Setting::kText},
};

const Parameter *FindParameter(const char *key) {
    for (const Parameter &parameter : kParameters) {
        if (std::strcmp(parameter.key, key) == 0) return &parameter;
    }
    return nullptr;
}

struct HttpFile {
    CURL *curl = nullptr;
    curl_slist *headers = nullptr;  // the handle's, while it lives
    uint64_t size = 0;
    HttpFile() = default;
    HttpFile(const HttpFile &) = delete;
    HttpFile &operator=(const HttpFile &) = delete;
    ~HttpFile() {
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
};

// Where a chain is looked up, with what, and the first request that failed.
struct Lookup {
    std::string url;  // the image's own
    std::string folder;
    const RequestOptions *options;
    std::string *why;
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

// The request options, after the defaults they may override; false when libcurl refuses one.
bool SetOptions(HttpFile *file, const RequestOptions &options) {
    for (const auto &[key, value] : options.parameters) {
        const Parameter *parameter = FindParameter(key.c_str());
        if (parameter == nullptr) continue;
        CURLcode set = CURLE_OK;
        switch (parameter->setting) {
            case Setting::kText: set = curl_easy_setopt(file->curl, parameter->option, value.c_str()); break;
            case Setting::kTextOrNone:
                set = curl_easy_setopt(file->curl, parameter->option, value.empty() ? nullptr : value.c_str());
                break;
            case Setting::kNumber:
                set = curl_easy_setopt(file->curl, parameter->option, std::strtol(value.c_str(), nullptr, 10));
                break;
            case Setting::kPeerCheck:
                set = curl_easy_setopt(file->curl, CURLOPT_SSL_VERIFYPEER, value == "1" ? 1L : 0L);
                if (set == CURLE_OK) set = curl_easy_setopt(file->curl, CURLOPT_SSL_VERIFYHOST, value == "1" ? 2L : 0L);
                break;
            case Setting::kHeader: {
                curl_slist *longer = curl_slist_append(file->headers, value.c_str());
                if (longer == nullptr) return false;
                file->headers = longer;
                set = curl_easy_setopt(file->curl, CURLOPT_HTTPHEADER, file->headers);
                break;
            }
        }
        if (set != CURLE_OK) return false;
    }
    return true;
}

// Notes the first failed request of a lookup, naming its URL when it is a parent's.
QlStatus Failed(const Lookup &lookup, const std::string &url, const std::string &reason, QlStatus status) {
    if (lookup.why->empty()) *lookup.why = url == lookup.url ? reason : Shown(url) + ": " + reason;
    return status;
}

// A HEAD request for the size, then the handle is set up for range requests.
QlStatus Connect(const std::string &url, const Lookup &lookup, std::unique_ptr<HttpFile> *opened) {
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
    if (!SetOptions(file.get(), *lookup.options)) {
        return Failed(lookup, url, "libcurl refused the curl plugin's options", Status(kGenFailure));
    }
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (const CURLcode done = curl_easy_perform(curl); done != CURLE_OK) {
        return Failed(lookup, url, curl_easy_strerror(done), Status(kGenFailure));
    }
    if (const long response = Response(curl); response != 200) {
        return Failed(lookup, url, "the server answered HTTP " + std::to_string(response), FromResponse(response));
    }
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

// The folder of a URL, with its last slash. A query string (a signature of one
// object) or a fragment is not the folder's.
std::string FolderOf(const std::string &url) {
    const std::string plain = url.substr(0, url.find_first_of("?#"));
    return plain.substr(0, plain.rfind('/') + 1);
}

// Each name the image gives its parent (a Windows or a POSIX path) is tried beside the image.
QlStatus Resolve(void *context, const char *name, QlVhdIo *io) {
    const Lookup &lookup = *static_cast<const Lookup *>(context);
    const char *last = name;
    for (const char *at = name; *at != '\0'; ++at) {
        if (*at == '/' || *at == '\\') last = at + 1;
    }
    if (*last == '\0') return Status(kNotFound);
    char *escaped = curl_easy_escape(nullptr, last, 0);
    if (escaped == nullptr) return Status(kGenFailure);
    const std::string url = lookup.folder + escaped;
    curl_free(escaped);
    std::unique_ptr<HttpFile> file;
    if (const QlStatus status = Connect(url, lookup, &file); status.code != 0) return status;
    *io = TableOf(file.release());
    return Status(0);
}

}  // namespace

bool Start() { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

void Stop() { curl_global_cleanup(); }

bool IsUrl(const char *text) { return std::strncmp(text, "http://", 7) == 0 || std::strncmp(text, "https://", 8) == 0; }

std::string Shown(const std::string &url) {
    std::string shown = "(a URL that libcurl cannot parse)";
    CURLU *parts = curl_url();
    char *text = nullptr;
    if (parts != nullptr && curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(parts, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
        curl_url_set(parts, CURLUPART_QUERY, nullptr, 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        shown = text;
        if (url.find('?') != std::string::npos) shown += "?...";
    }
    curl_free(text);
    curl_url_cleanup(parts);
    return shown;
}

std::optional<ValueKind> RequestParameter(const char *key) {
    const Parameter *parameter = FindParameter(key);
    if (parameter == nullptr) return std::nullopt;
    return parameter->kind;
}

QlStatus OpenImage(const std::string &url, const RequestOptions &requests, QlVhdImage **image, std::string *why) {
    *image = nullptr;
    why->clear();
    Lookup lookup{url, FolderOf(url), &requests, why};
    std::unique_ptr<HttpFile> file;
    if (const QlStatus status = Connect(url, lookup, &file); status.code != 0) return status;
    const QlVhdIo io = TableOf(file.release());
    const QlVhdIoParent parents{sizeof(QlVhdIoParent), 0, nullptr, Resolve, &lookup};
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 0, 1, 0};
    const QlStatus status = QlVhdOpenIo(&io, nullptr, &options, nullptr, &parents, image);
    if (status.code != 0) {
        QlVhdClose(*image);
        *image = nullptr;
    }
    return status;
}

}  // namespace qlhttp
