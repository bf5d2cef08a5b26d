// The one libcurl layer: global set-up once, owned handles, and the proxy and protocol rules as
// options. No curl type appears here, so modules that include it need no curl headers.
// Safe from any thread; one Transfer is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zuvo::http {

// curl_global_init, once per process ("could not set up the HTTP library: {}").
Result<void> ensure_global_init();

// A URL parsed once (curl's own parser), so the part that is checked is the part that is used.
class Url {
public:
    // How the path is kept: curl removes "." and ".." segments unless it is told to keep them as written.
    enum class Path { Normalised, AsWritten };
    // Fails with code 1 when curl cannot parse `text`; the text is curl's reason.
    static Result<Url> parse(std::string_view text, Path path = Path::Normalised);
    Url(Url&&) noexcept;
    Url& operator=(Url&&) noexcept;
    ~Url();

    enum class Part { Scheme, User, Password, Options, Host, ZoneId, Port, Path, Query };
    enum class Form { Encoded, Decoded };
    // The part, or nothing when the URL has none (a port only when written out or implied by the scheme).
    // Decoded, its %XX escapes are undone; nothing when one would give a control character.
    std::optional<std::string> part(Part, Form form = Form::Encoded) const;
    std::string text() const;

    void* handle() const { return m_handle; } // the CURLU, for the layer itself

private:
    explicit Url(void* handle) : m_handle(handle) {}
    void* m_handle = nullptr;
};

enum class Protocols { Http, Https, HttpOrHttps };
enum class Proxy { None, FromEnvironment };

struct Request {
    std::string url;                 // ignored when `parsed` is set
    const Url* parsed = nullptr;     // connect to exactly this parse
    std::string method = "GET";      // HEAD asks for no body
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;

    Protocols protocols = Protocols::HttpOrHttps; // also the rule for redirects
    Proxy proxy = Proxy::None;                    // None: no proxy at all, the environment's included
    bool follow_redirects = false;
    long max_redirects = 10;
    std::string user_agent;                       // empty: none
    bool suppress_expect = false;                 // no "Expect: 100-continue" round trip
    std::chrono::milliseconds connect_timeout {10'000};
    std::optional<std::chrono::milliseconds> overall_timeout; // none: unbounded
    // Aborts (code "timeout") when fewer than `bytes_per_second` arrive for `seconds`.
    std::optional<std::pair<long, long>> low_speed;
    std::optional<std::string> ca_file;           // added trust for a test's HTTPS stand-in
    std::vector<std::string> connect_to;          // CURLOPT_CONNECT_TO entries "host:port:to_host:to_port"
    std::optional<std::uint64_t> resume_from;     // "Range: bytes={}-"; the answer's status is the caller's to judge
    std::optional<long> buffer_size;              // the most one body read hands over (a fresh connection)
};

// What the transfer reports as it goes; each may be left empty.
struct Sinks {
    // The answer's status so far and one read's body bytes; false stops the transfer (it ends as
    // `Outcome::aborted`).
    std::function<bool(long status, std::string_view bytes)> on_body;
    // One header line, without its line end, status lines and the blank line that ends a head
    // included; false stops the transfer (it ends as `Outcome::aborted`).
    std::function<bool(std::string_view)> on_header;
    // Bytes so far and expected total (0 when unknown), also about once a second while the server
    // is silent; false stops the transfer.
    std::function<bool(std::uint64_t received, std::uint64_t total)> on_progress;
};

struct Outcome {
    int code = 0;            // the CURLcode, 0 when the transfer completed
    bool aborted = false;    // a sink asked to stop
    bool timed_out = false;
    long status = 0;         // the last HTTP status, 0 when none came
    std::string error;       // curl's detailed explanation when code != 0
    std::string code_text;   // the code's own short text when code != 0
    std::string effective_url;
    bool ok() const { return code == 0; }
};

// An owned easy handle; reused across performs by one thread (a request with a buffer size gets a
// fresh one, since libcurl may refuse to change the size on a used handle).
class Transfer {
public:
    static Result<Transfer> create(); // "could not create an HTTP request handle"
    Transfer(Transfer&&) noexcept;
    Transfer& operator=(Transfer&&) noexcept;
    ~Transfer();

    // Runs `request` to its end (blocking). An option that libcurl refuses fails here, before any
    // connection, with libcurl's text (the CURLcode in `code`).
    Result<Outcome> perform(const Request&, const Sinks& = {});

private:
    explicit Transfer(void* handle) : m_handle(handle) {}
    void* m_handle = nullptr;
    bool m_performed = false;
};

// Appends one read's `bytes` to `body` while it stays within `max_body`; past that it keeps
// `max_body` + 1 bytes, so the caller can tell, and answers false (stop the transfer).
bool append_bounded(std::string& body, std::string_view bytes, std::size_t max_body);

// "error reading the answer from url ({}): it is longer than 16 MiB" (whole MiB, else bytes).
std::string answer_too_long(std::string_view url, std::size_t max_body);

// The body of a plain GET or POST collected into a string, bounded as append_bounded does: a longer
// body stops the transfer (the outcome is `aborted`). Every caller states the most it will hold.
Result<std::pair<Outcome, std::string>> fetch_text(const Request&, std::size_t max_body);

} // namespace zuvo::http
