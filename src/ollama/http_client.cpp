// Requests with the model server client's limits and failure texts, over the shared HTTP layer.
#include "ollama/http_client.h"

#include "common/format.h"
#include "common/http_transfer.h"

namespace zuvo::ollama {

namespace {

// Applies even when m_overall is empty, so a client without an overall limit still gives up on
// connecting after 2 s.
constexpr std::chrono::milliseconds k_connect_timeout {2000};
constexpr int k_couldnt_connect_code = 7; // CURLE_COULDNT_CONNECT

// Answers null for a code without an entry, so a caller has to supply its own text for that case.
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

} // namespace

std::string status_with_reason(long code)
{
    // The ranges in get() are wider than the table: 499 counts as a client error there but has no
    // entry, and reads "499 <unknown status code>".
    const char* phrase = reason_phrase(code);
    return zuvo::format("{} {}", code, phrase ? phrase : "<unknown status code>");
}

Result<HttpClient> HttpClient::create(std::optional<std::chrono::milliseconds> overall)
{
    // The transfer made here is dropped at once. It is built to let a failing HTTP setup show when
    // the client is created instead of at its first request.
    ZUVO_TRY(http::Transfer::create());
    return HttpClient(overall);
}

// User agent, limits, no proxy, redirects: what every request of these clients shares.
http::Request HttpClient::request_for(const std::string& url) const
{
    http::Request request;
    request.url = url;
    request.user_agent = "Zuvo";
    request.connect_timeout = k_connect_timeout;
    request.overall_timeout = m_overall;
    request.follow_redirects = true;
    request.protocols = http::Protocols::HttpOrHttps;
    request.proxy = http::Proxy::None;
    return request;
}

Result<std::string> HttpClient::get(const std::string& url, std::size_t max_body) const
{
    auto fetched = http::fetch_text(request_for(url), max_body);
    ZUVO_TRY(fetched);
    // Bound by reference, so the move at the end takes the text out of the fetched result instead
    // of copying it.
    auto& [outcome, body] = *fetched;
    long status = outcome.status;
    // An abort counts as "too long" only with more than max_body bytes in hand and a status below
    // 400. A 500 with an oversized error page falls through and is reported as a 500, which tells
    // the user more than the length would.
    if (outcome.aborted && body.size() > max_body && status < 400)
        return Error(http::answer_too_long(url, max_body));
    // Status 0 means that no HTTP status arrived. The refused connection is tested before the
    // timeout; any other cause keeps code 0, so callers can tell the three apart although the text
    // is the same.
    if (status == 0) {
        int code = outcome.code == k_couldnt_connect_code ? k_no_connection : outcome.timed_out ? k_no_answer : 0;
        return Error(zuvo::format("error sending request for url ({})", url), code);
    }
    if (status >= 400 && status <= 499)
        return Error(zuvo::format("HTTP status client error ({}) for url ({})", status_with_reason(status), url));
    if (status >= 500 && status <= 599)
        return Error(zuvo::format("HTTP status server error ({}) for url ({})", status_with_reason(status), url));
    // Comes after the status checks, so a 404 whose body broke off is still reported as a 404.
    // What is left for this line is, for example, a 200 whose connection dropped halfway through
    // the body.
    if (!outcome.ok())
        return Error(zuvo::format("error reading the answer from url ({}): {}", url, outcome.error));
    return std::move(body);
}

Result<StreamAnswer> HttpClient::post_stream(const std::string& url, const std::string& content_type,
                                             const std::string& body, const StreamSinks& sinks) const
{
    // Uses a transfer directly, where get() goes through fetch_text, because the bytes have to
    // reach the sinks as they arrive and not as one finished text.
    auto transfer = http::Transfer::create();
    ZUVO_TRY(transfer);
    auto request = request_for(url);
    request.method = "POST";
    request.body = body;
    request.headers.emplace_back("Content-Type", content_type);
    // libcurl may otherwise announce a larger body with "Expect: 100-continue" and hold it back
    // while it waits for the server's go-ahead.
    request.suppress_expect = true;
    // One body read is at most 16 KiB.
    request.buffer_size = 16384;
    http::Sinks relay;
    // keep_going may be left empty, on_body may not: calling an empty std::function throws.
    // keep_going is asked first, so bytes that arrive after a cancellation no longer reach
    // on_body.
    relay.on_body = [&sinks](long status, std::string_view bytes) {
        return (!sinks.keep_going || sinks.keep_going()) && sinks.on_body(status, bytes);
    };
    // The two byte counts are ignored; this hook is there to ask keep_going while no body bytes
    // come in.
    relay.on_progress = [&sinks](std::uint64_t, std::uint64_t) { return !sinks.keep_going || sinks.keep_going(); };
    auto outcome = transfer->perform(request, relay);
    ZUVO_TRY(outcome);
    StreamAnswer answer;
    answer.status = outcome->status;
    answer.stopped = outcome->aborted;
    // A stop before any status arrived is not an error: the caller gets status 0 with stopped set,
    // and has to look at stopped before it judges the status.
    if (answer.status == 0 && !answer.stopped)
        return Error(zuvo::format("error sending request for url ({})", url));
    // A stop requested by a sink is not counted as a broken connection, so broken and stopped are
    // never both set.
    if (!outcome->ok() && !answer.stopped)
        answer.broken = outcome->code_text;
    return answer;
}

} // namespace zuvo::ollama
