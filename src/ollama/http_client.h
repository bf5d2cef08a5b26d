// A blocking HTTP client for the local model server: no proxy, fixed time limits.
// Safe from any thread at once (each request has its own handle); never call it on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_transfer.h"
#include "common/result.h"

namespace zuvo::ollama {

// Error::code of a request that reached nothing: nothing listens at the address.
inline constexpr int k_no_connection = -1;
// Error::code of a request whose connection was taken but that got no answer in time. Every other
// failure had something listening that answered: with HTTP, or with bytes or a close that are not.
inline constexpr int k_no_answer = -2;

// "404 Not Found"; a code without a standard phrase reads "<code> <unknown status code>".
std::string status_with_reason(long code);

// What a streamed answer is handed to as it arrives.
struct StreamSinks {
    // The answer's status and one read's bytes (at most 16 KiB); false stops the transfer.
    std::function<bool(long status, std::string_view bytes)> on_body;
    // Asked between reads and about once a second while the server is silent; false stops.
    std::function<bool()> keep_going;
};

struct StreamAnswer {
    long status = 0;
    bool stopped = false;               // a sink asked to stop
    std::optional<std::string> broken;  // the connection failed after the answer began
};

class HttpClient {
public:
    // User agent "Zuvo", 2 s to connect, `overall` for the whole exchange (none: unbounded),
    // never through a proxy (neither a configured one nor the environment's).
    static Result<HttpClient> create(std::optional<std::chrono::milliseconds> overall);

    // GET `url`, holding at most `max_body` bytes of the answer; a status of 400 to 599 fails with
    // "HTTP status client error ({}) for url ({})" or the server-error form, an unreachable server
    // with "error sending request for url ({})", a longer answer with http::answer_too_long.
    Result<std::string> get(const std::string& url, std::size_t max_body) const;

    // POSTs `body` with `content_type` and streams the answer to `sinks`, whatever its status. Fails
    // with "error sending request for url ({})" when no answer came.
    Result<StreamAnswer> post_stream(const std::string& url, const std::string& content_type, const std::string& body,
                                     const StreamSinks& sinks) const;

    std::optional<std::chrono::milliseconds> overall() const { return m_overall; }

private:
    explicit HttpClient(std::optional<std::chrono::milliseconds> overall) : m_overall(overall) {}
    http::Request request_for(const std::string& url) const;
    std::optional<std::chrono::milliseconds> m_overall;
};

} // namespace zuvo::ollama
