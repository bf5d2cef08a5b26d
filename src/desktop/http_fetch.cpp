// The pages' HTTP facility over the shared HTTP layer. The URL is parsed once; the scope is checked on that parse
// and the same parsed handle is what curl connects to, so the text cannot say one thing and do another.
#include "desktop/http_fetch.h"

#include <cerrno>

#include "common/format.h"
#include "common/http_transfer.h"
#include "desktop/app.h"

namespace zuvo::desktop {

namespace {

Error out_of_scope(std::string_view url) { return Error(zuvo::format("url not allowed on the configured scope: {}", url)); }

// The URL parsed once, in scope; this parse is what the transfer connects to.
Result<http::Url> parse_in_scope(std::string_view url, int port)
{
    using Part = http::Url::Part;
    auto u = http::Url::parse(url);
    if (!u.ok() || u->part(Part::Scheme) != "http" || u->part(Part::Host) != "127.0.0.1"
        || u->part(Part::Port) != std::to_string(port) || u->part(Part::User) || u->part(Part::Password)
        || u->part(Part::Options) || u->part(Part::ZoneId))
        return out_of_scope(url);
    return u;
}

// Trailing spaces go along with the line end. The emptiness test comes first because back() on an
// empty string is undefined.
std::string trim_crlf(std::string s)
{
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

} // namespace

// Called once for each header line, so it builds the list step by step. A line with neither
// "HTTP/" at its start nor a colon, such as the blank line that ends the headers, changes nothing.
void take_header(HttpResponse& response, std::string_view raw)
{
    std::string line = trim_crlf(std::string(raw));
    if (line.starts_with("HTTP/")) {
        response.headers.clear();
        // In "HTTP/1.1 404 Not Found" the spaces found are at 8 and 12, so the text from 13 on,
        // "Not Found", is kept. "HTTP/1.1 200" has no second space and gives an empty status text.
        auto first = line.find(' ');
        auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
        response.status_text = second == std::string::npos ? "" : line.substr(second + 1);
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        // The split is at the first colon, so later colons stay in the value. Repeated names stay
        // separate entries, in order of arrival.
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.erase(0, 1);
        response.headers.emplace_back(line.substr(0, colon), value);
    }
}

namespace {

// Used for methods and header names. A space, control character, separator or non-ASCII byte is
// refused, so "GET /x" cannot pass as a method and add text to the request line.
bool valid_token(std::string_view s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

// Line breaks would let a value start a header of its own, and a zero byte would end it early as a
// C string. An empty value passes.
bool valid_header_value(std::string_view s)
{
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == 0)
            return false;
    return true;
}

} // namespace

// A temporary fetcher with the default port does the check; no request is made.
Result<void> check_http_scope(std::string_view url) { return HttpFetcher().check_scope(url); }

// The parse is used for the check alone and then dropped; fetch() parses its URL again and keeps
// that handle for the transfer.
Result<void> HttpFetcher::check_scope(std::string_view url) const
{
    ZUVO_TRY(parse_in_scope(url, m_port));
    return success();
}

// An entry that exists keeps its flag, even one already set. Since fetch() is what removes
// entries, a reserve must be followed by a fetch with the same id and caller.
void HttpFetcher::reserve(std::uint32_t rid, const std::string& caller)
{
    std::lock_guard lock(m_mutex);
    m_running.try_emplace({caller, rid}, std::make_shared<std::atomic<bool>>(false));
}

// This just sets the flag; the running fetch notices it and removes the entry. An unknown id is
// ignored, leaving nothing behind that could stop a later request.
void HttpFetcher::cancel(std::uint32_t rid, const std::string& caller)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_running.find({caller, rid}); it != m_running.end())
        it->second->store(true);
}

Result<HttpResponse> HttpFetcher::fetch(std::uint32_t rid, const HttpRequest& request, const std::string& caller)
{
    // Taken before anything can fail, so that every way out forgets the id (and a reserved one).
    std::shared_ptr<std::atomic<bool>> cancelled;
    {
        std::lock_guard lock(m_mutex);
        // Picks up the flag that reserve() made, which a cancel may already have set, or starts a
        // fresh one.
        auto [it, inserted] = m_running.try_emplace({caller, rid}, std::make_shared<std::atomic<bool>>(false));
        cancelled = it->second;
    }
    // The entry is erased only if it still holds this fetch's flag. Two overlapping fetches with
    // one id share a flag; once the first has erased the entry, a third may insert a new one,
    // which the second must leave alone.
    struct Forget {
        HttpFetcher* self;
        std::pair<std::string, std::uint32_t> key;
        std::shared_ptr<std::atomic<bool>> flag;
        ~Forget()
        {
            std::lock_guard lock(self->m_mutex);
            if (auto it = self->m_running.find(key); it != self->m_running.end() && it->second == flag)
                self->m_running.erase(it);
        }
    } forget {this, {caller, rid}, cancelled};

    auto parsed = parse_in_scope(request.url, m_port);
    ZUVO_TRY(parsed);
    if (!valid_token(request.method))
        return Error(zuvo::format("invalid HTTP method: {}", request.method));
    for (auto& [name, value] : request.headers)
        if (!valid_token(name) || !valid_header_value(value))
            return Error(zuvo::format("invalid HTTP header: {}", name));

    auto transfer = http::Transfer::create();
    if (!transfer.ok())
        return Error("error sending request: cannot start a transfer");
    http::Request out;
    // Points into `parsed`, which is a local of this function and so outlives perform().
    out.parsed = &*parsed;
    out.method = request.method;
    out.headers = request.headers;
    out.body = request.body;
    out.protocols = http::Protocols::Http;
    out.proxy = http::Proxy::None;
    // A followed redirect could lead to a URL that never went through parse_in_scope().
    out.follow_redirects = false;
    // No "Expect: 100-continue" round trip, and no header curl adds on its own beyond Host.
    out.suppress_expect = true;
    // Ten seconds cover connecting alone; a slow answer is bounded by the overall limit, ten
    // minutes by default.
    out.connect_timeout = std::chrono::milliseconds(10'000);
    out.overall_timeout = m_limits.overall;

    HttpResponse response;
    http::Sinks sinks;
    // `max` is copied, but `response` is captured by reference, so the sinks must not be used
    // after this function returns.
    sinks.on_body = [&response, max = m_limits.max_body](long, std::string_view bytes) {
        return http::append_bounded(response.body, bytes, max);
    };
    sinks.on_header = [&response](std::string_view line) {
        take_header(response, line);
        return true;
    };
    // Cancelling is cooperative: another thread sets the flag, and the transfer stops when this
    // callback next returns false.
    sinks.on_progress = [&cancelled](std::uint64_t, std::uint64_t) { return !cancelled->load(); };
    // A cancel that came between reserve() and this point ends the request before any connection
    // is made.
    if (cancelled->load())
        return Error("Request cancelled");
    auto outcome = transfer->perform(out, sinks);
    ZUVO_TRY(outcome);
    // Both a cancel and an overlong body end as aborted, and the body size tells them apart. If
    // both happened, the cancel wins. The default bound is 16,777,216 bytes, and a body of exactly
    // that size is not too long. EFBIG is what the page handler looks for.
    if (outcome->aborted && response.body.size() > m_limits.max_body && !cancelled->load())
        return Error(http::answer_too_long(request.url, m_limits.max_body), EFBIG);
    if (outcome->aborted)
        return Error("Request cancelled");
    if (!outcome->ok())
        return Error(zuvo::format("error sending request: {}", outcome->error));
    response.status = outcome->status;
    // With redirects off, the requested URL is also the one that answered.
    response.url = request.url;
    return response;
}

namespace {

// The payload must already be known to hold JSON, since std::get throws otherwise. A method,
// headers or body that is missing or null keeps its default: GET, no headers, no body.
Result<HttpRequest> request_from(const Call& call)
{
    HttpRequest r;
    auto url = arg_string(call, "url");
    ZUVO_TRY(url);
    r.url = std::move(url).value();
    const auto& payload = std::get<OrderedJson>(call.payload);
    if (auto it = payload.find("method"); it != payload.end() && !it->is_null()) {
        auto m = arg_string(call, "method");
        ZUVO_TRY(m);
        r.method = *m;
        // Only ASCII letters are raised, whatever the locale: "post" becomes "POST". Other
        // characters are left for fetch() to judge.
        for (auto& c : r.method)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
    }
    // {"Accept": "text/plain"} and [["Accept", "text/plain"]] give the same list, but the second
    // form can also repeat a name. One bad entry fails the whole request.
    if (auto it = payload.find("headers"); it != payload.end() && !it->is_null()) {
        auto bad = [&] { return Error(invalid_args("headers", call.command, "expected a map of strings or a sequence of [name, value] pairs")); };
        if (it->is_object()) {
            for (auto& [k, v] : it->items()) {
                if (!v.is_string())
                    return bad();
                r.headers.emplace_back(k, v.get<std::string>());
            }
        } else if (it->is_array()) {
            for (auto& pair : *it) {
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                    return bad();
                r.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            }
        } else {
            return bad();
        }
    }
    if (auto it = payload.find("body"); it != payload.end() && !it->is_null()) {
        auto b = arg_string(call, "body");
        ZUVO_TRY(b);
        r.body = std::move(b).value();
    }
    return r;
}

// A fetch without a usable id still runs, under id 0; the cancel handler, in contrast, insists on
// a valid one.
std::uint32_t rid_of(const Call& call)
{
    auto rid = arg_u32(call, "rid");
    return rid.ok() ? *rid : 0;
}

} // namespace

std::function<void(Call, Responder)> http_fetch_handler(App& app, std::shared_ptr<HttpFetcher> fetcher)
{
    return [&app, fetcher](Call call, Responder respond) {
        // Must come before request_from(), which would throw on a raw body.
        if (!std::holds_alternative<OrderedJson>(call.payload))
            return respond(Answer::failure_text(invalid_args("url", call.command, "expected a JSON object")));
        auto request = request_from(call);
        if (!request.ok())
            return respond(Answer::failure_text(request.error_text()));
        // Refused before any work is queued.
        if (auto scope = fetcher->check_scope(request->url); !scope.ok())
            return respond(Answer::failure_text(scope.error_text()));
        // From here on no early return skips the spawn, which matters because a reserved id is
        // removed only by fetch().
        auto rid = rid_of(call);
        // A cancel that comes before the task starts must still find the request.
        fetcher->reserve(rid, call.window);
        // The task owns copies or moved values of all it needs, and its shared pointer keeps the
        // fetcher alive while the request blocks a pool thread.
        app.tasks().spawn([fetcher, rid, caller = call.window, request = std::move(request).value(), respond = std::move(respond)] {
            auto result = fetcher->fetch(rid, request, caller);
            // The server did answer, past the bound: the page must not take that for a server it cannot reach.
            if (!result.ok() && result.error().code == EFBIG)
                return respond(Answer::failure(OrderedJson {{"kind", "too-long"}, {"message", result.error_text()}}));
            if (!result.ok())
                return respond(Answer::failure_text(result.error_text()));
            // An array of pairs, not an object, so that repeated names such as Set-Cookie survive
            // in order.
            OrderedJson headers = OrderedJson::array();
            for (auto& [k, v] : result->headers)
                headers.push_back(OrderedJson::array({k, v}));
            respond(Answer::success(OrderedJson {{"status", result->status}, {"statusText", result->status_text},
                {"url", result->url}, {"headers", headers}, {"body", result->body}}));
        });
    };
}

// The null answer says only that the cancel was taken, even for an unknown id or a raw body. The
// stopped fetch answers its own call with "Request cancelled".
std::function<void(Call, Responder)> http_cancel_handler(std::shared_ptr<HttpFetcher> fetcher)
{
    return [fetcher](Call call, Responder respond) {
        if (std::holds_alternative<OrderedJson>(call.payload)) {
            auto rid = arg_u32(call, "rid");
            if (!rid.ok())
                return respond(Answer::failure_text(rid.error_text()));
            fetcher->cancel(*rid, call.window);
        }
        respond(Answer::success(nullptr));
    };
}

} // namespace zuvo::desktop
