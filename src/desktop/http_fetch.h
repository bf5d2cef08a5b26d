// The pages' HTTP facility: requests made by the back end for a page, limited to one scope (the local
// model server), without proxies or redirects, cancellable by request id. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "desktop/commands.h"

namespace zuvo::desktop {

class App;

// The only origin pages may reach; checked on the parsed URL, never on the text.
inline constexpr std::string_view k_http_scope = "http://127.0.0.1:11434/";

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
};

struct HttpResponse {
    long status = 0;
    std::string status_text;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Whether `url` lies in the scope: scheme http, host 127.0.0.1, port 11434, no user or password.
// The error is "url not allowed on the configured scope: {}".
Result<void> check_http_scope(std::string_view url);

// What one request may take. The largest real answer is a chat answer of a 4096-token context,
// some tens of KiB. A chat call ends with the page's 120-second limit for one prompt-making, but the
// model warm-up has no limit of its own and answers only once the model is loaded, which for a
// model of several GB on a slow disk takes minutes (and a request cut off may end the load with it).
// So the overall limit only ends requests nobody waits for.
struct HttpFetchLimits {
    std::size_t max_body = 16 * 1024 * 1024;
    std::chrono::milliseconds overall {10 * 60'000};
};

class HttpFetcher {
public:
    // `scope_port` is 11434 in the application; tests may point the fetcher at another port.
    explicit HttpFetcher(int scope_port = 11434, HttpFetchLimits limits = {}) : m_port(scope_port), m_limits(limits) {}

    // Request ids are the page's own: `caller` (the calling window's label) keeps the ids of two
    // pages apart, so one page's cancel never stops another page's request.
    //
    // Performs the request (blocking). Fails with the scope error, "Request cancelled", the
    // too-long text of http::answer_too_long (code EFBIG), or "error sending request: {}" with
    // curl's explanation (a request past the overall limit too).
    Result<HttpResponse> fetch(std::uint32_t rid, const HttpRequest&, const std::string& caller = {});
    // Makes a cancel for `rid` count before fetch() starts.
    void reserve(std::uint32_t rid, const std::string& caller = {});
    // Cancels the request with that id if it runs; a later fetch with the same id is not affected.
    void cancel(std::uint32_t rid, const std::string& caller = {});

    Result<void> check_scope(std::string_view url) const;

private:
    int m_port;
    HttpFetchLimits m_limits;
    std::mutex m_mutex;
    std::map<std::pair<std::string, std::uint32_t>, std::shared_ptr<std::atomic<bool>>> m_running;
};

// The facility's two page calls: "fetch" {rid, url, method, headers, body} answering
// {status, statusText, url, headers: [[name, value]...], body}, and "fetch_cancel" {rid} answering null.
// A fetch fails with the fetcher's text, but an answer past the size bound with {"kind": "too-long",
// "message": that text}: the server answered, so the page tells it from one it cannot reach.
// Fetches run on the application's task pool.
std::function<void(Call, Responder)> http_fetch_handler(App&, std::shared_ptr<HttpFetcher>);
std::function<void(Call, Responder)> http_cancel_handler(std::shared_ptr<HttpFetcher>);

// One header line of the answer as curl hands it over, into the headers the page sees: a status
// line (a new one after 100 Continue) sets the status text and starts the list again.
void take_header(HttpResponse&, std::string_view raw);

} // namespace zuvo::desktop
