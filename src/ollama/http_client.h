// A blocking HTTP client over libcurl for the local model server: no proxy, fixed time limits.
// Safe from any thread at once (each request has its own handle); never call it on the main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zuvo::ollama {

// "404 Not Found"; a code without a standard phrase reads "<code> <unknown status code>".
std::string status_with_reason(long code);

class HttpClient {
public:
    // User agent "Zuvo", 2 s to connect, `overall` for the whole exchange (none: unbounded),
    // never through a proxy (neither a configured one nor the environment's).
    static Result<HttpClient> create(std::optional<std::chrono::milliseconds> overall);

    // GET `url`; a status of 400 to 599 fails with "HTTP status client error ({}) for url ({})"
    // or the server-error form, an unreachable server with "error sending request for url ({})".
    Result<std::string> get(const std::string& url) const;

    std::optional<std::chrono::milliseconds> overall() const { return m_overall; }

private:
    explicit HttpClient(std::optional<std::chrono::milliseconds> overall) : m_overall(overall) {}
    std::optional<std::chrono::milliseconds> m_overall;
};

} // namespace zuvo::ollama
