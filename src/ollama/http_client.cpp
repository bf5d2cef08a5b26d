// libcurl requests with the model server client's limits and failure texts.
#include "ollama/http_client.h"

#include <curl/curl.h>
#include <memory>
#include <mutex>

#include "common/format.h"

namespace zuvo::ollama {

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

constexpr long k_connect_timeout_ms = 2000;

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

const char* reason_phrase(long code)
{
    switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
    }
}

Result<void> global_init()
{
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK)
        return Error(zuvo::format("could not set up the HTTP library: {}", curl_easy_strerror(rc)));
    return success();
}


// User agent, limits, no proxy, redirects: what every request of these clients shares.
void set_common_options(CURL* c, const std::string& url, std::optional<std::chrono::milliseconds> overall)
{
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Zuvo");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, k_connect_timeout_ms);
    if (overall)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(overall->count()));
    // An empty proxy turns proxies off, the environment's included; "*" bypasses any that remain.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

struct StreamState {
    CURL* curl;
    const StreamSinks* sinks;
    bool stopped = false;
};

std::size_t stream_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* st = static_cast<StreamState*>(user);
    std::size_t n = size * count;
    if (st->sinks->keep_going && !st->sinks->keep_going()) {
        st->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    long status = 0;
    curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!st->sinks->on_body(status, std::string_view(data, n))) {
        st->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

int stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* st = static_cast<StreamState*>(user);
    if (st->sinks->keep_going && !st->sinks->keep_going()) {
        st->stopped = true;
        return 1;
    }
    return 0;
}

} // namespace

std::string status_with_reason(long code)
{
    const char* phrase = reason_phrase(code);
    return zuvo::format("{} {}", code, phrase ? phrase : "<unknown status code>");
}

Result<HttpClient> HttpClient::create(std::optional<std::chrono::milliseconds> overall)
{
    ZUVO_TRY(global_init());
    CurlPtr probe(curl_easy_init());
    if (!probe)
        return Error("could not create an HTTP request handle");
    return HttpClient(overall);
}

Result<std::string> HttpClient::get(const std::string& url) const
{
    CurlPtr curl(curl_easy_init());
    if (!curl)
        return Error("could not create an HTTP request handle");
    std::string body;
    CURL* c = curl.get();
    set_common_options(c, url, m_overall);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0)
        return Error(zuvo::format("error sending request for url ({})", url));
    if (status >= 400 && status <= 499)
        return Error(zuvo::format("HTTP status client error ({}) for url ({})", status_with_reason(status), url));
    if (status >= 500 && status <= 599)
        return Error(zuvo::format("HTTP status server error ({}) for url ({})", status_with_reason(status), url));
    if (rc != CURLE_OK)
        return Error(zuvo::format("error reading the answer from url ({}): {}", url, curl_easy_strerror(rc)));
    return body;
}

Result<StreamAnswer> HttpClient::post_stream(const std::string& url, const std::string& content_type,
                                             const std::string& body, const StreamSinks& sinks) const
{
    CurlPtr curl(curl_easy_init());
    if (!curl)
        return Error("could not create an HTTP request handle");
    CURL* c = curl.get();
    set_common_options(c, url, m_overall);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    auto header_text = "Content-Type: " + content_type;
    curl_slist* headers = curl_slist_append(nullptr, header_text.c_str());
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // One write callback is one read of at most 16 KiB.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 16384L);
    StreamState st {c, &sinks};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stream_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stream_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    CURLcode rc = curl_easy_perform(c);
    StreamAnswer answer;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.stopped = st.stopped;
    if (answer.status == 0 && !st.stopped)
        return Error(zuvo::format("error sending request for url ({})", url));
    if (rc != CURLE_OK && !st.stopped)
        answer.broken = curl_easy_strerror(rc);
    return answer;
}

} // namespace zuvo::ollama
