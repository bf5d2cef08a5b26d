// The pages' HTTP facility over libcurl. The URL is parsed once; the scope is checked on that parse
// and the same parsed handle is what curl connects to, so the text cannot say one thing and do another.
#include "desktop/http_fetch.h"

#include <curl/curl.h>

#include "common/format.h"
#include "desktop/app.h"

namespace zuvo::desktop {

namespace {

struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const
    {
        char* out = nullptr;
        if (curl_url_get(handle, which, &out, flags) != CURLUE_OK || !out)
            return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

Error out_of_scope(std::string_view url) { return Error(zuvo::format("url not allowed on the configured scope: {}", url)); }

Result<void> check_parsed(const CurlUrl& u, std::string_view url, int port)
{
    if (u.part(CURLUPART_SCHEME) != "http" || u.part(CURLUPART_HOST) != "127.0.0.1"
        || u.part(CURLUPART_PORT) != std::to_string(port) || u.part(CURLUPART_USER)
        || u.part(CURLUPART_PASSWORD) || u.part(CURLUPART_OPTIONS) || u.part(CURLUPART_ZONEID))
        return out_of_scope(url);
    return success();
}

std::string trim_crlf(std::string s)
{
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

struct Transfer {
    HttpResponse response;
    std::shared_ptr<std::atomic<bool>> cancelled;
};

size_t on_body(char* data, size_t size, size_t n, void* user)
{
    static_cast<Transfer*>(user)->response.body.append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::string line = trim_crlf(std::string(data, size * n));
    if (line.starts_with("HTTP/")) {
        // A new status line (after 100 Continue) starts the header list again.
        t->response.headers.clear();
        auto first = line.find(' ');
        auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
        t->response.status_text = second == std::string::npos ? "" : line.substr(second + 1);
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.erase(0, 1);
        t->response.headers.emplace_back(line.substr(0, colon), value);
    }
    return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

bool valid_token(std::string_view s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

bool valid_header_value(std::string_view s)
{
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == 0)
            return false;
    return true;
}

} // namespace

Result<void> check_http_scope(std::string_view url) { return HttpFetcher().check_scope(url); }

Result<void> HttpFetcher::check_scope(std::string_view url) const
{
    CurlUrl u;
    if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return out_of_scope(url);
    return check_parsed(u, url, m_port);
}

void HttpFetcher::reserve(std::uint32_t rid, const std::string& caller)
{
    std::lock_guard lock(m_mutex);
    m_running.try_emplace({caller, rid}, std::make_shared<std::atomic<bool>>(false));
}

void HttpFetcher::cancel(std::uint32_t rid, const std::string& caller)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_running.find({caller, rid}); it != m_running.end())
        it->second->store(true);
}

Result<HttpResponse> HttpFetcher::fetch(std::uint32_t rid, const HttpRequest& request, const std::string& caller)
{
    // Taken before anything can fail, so that every way out forgets the id (and a reserved one).
    Transfer transfer;
    {
        std::lock_guard lock(m_mutex);
        auto [it, inserted] = m_running.try_emplace({caller, rid}, std::make_shared<std::atomic<bool>>(false));
        transfer.cancelled = it->second;
    }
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
    } forget {this, {caller, rid}, transfer.cancelled};

    CurlUrl u;
    if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
        return out_of_scope(request.url);
    ZUVO_TRY(check_parsed(u, request.url, m_port));
    if (!valid_token(request.method))
        return Error(zuvo::format("invalid HTTP method: {}", request.method));
    for (auto& [name, value] : request.headers)
        if (!valid_token(name) || !valid_header_value(value))
            return Error(zuvo::format("invalid HTTP header: {}", name));

    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl)
        return Error("error sending request: cannot start a transfer");
    curl_slist* headers = nullptr;
    for (auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // No "Expect: 100-continue" round trip, and no header curl adds on its own beyond Host.
    headers = curl_slist_append(headers, "Expect:");
    char error_buffer[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_CURLU, u.handle);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

    CURLcode code = transfer.cancelled->load() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    if (code == CURLE_ABORTED_BY_CALLBACK)
        return Error("Request cancelled");
    if (code != CURLE_OK)
        return Error(zuvo::format("error sending request: {}", error_buffer[0] ? error_buffer : curl_easy_strerror(code)));
    transfer.response.status = status;
    transfer.response.url = request.url;
    return std::move(transfer.response);
}

namespace {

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
        for (auto& c : r.method)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
    }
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

std::uint32_t rid_of(const Call& call)
{
    auto rid = arg_u32(call, "rid");
    return rid.ok() ? *rid : 0;
}

} // namespace

std::function<void(Call, Responder)> http_fetch_handler(App& app, std::shared_ptr<HttpFetcher> fetcher)
{
    return [&app, fetcher](Call call, Responder respond) {
        if (!std::holds_alternative<OrderedJson>(call.payload))
            return respond(Answer::failure_text(invalid_args("url", call.command, "expected a JSON object")));
        auto request = request_from(call);
        if (!request.ok())
            return respond(Answer::failure_text(request.error_text()));
        // Refused before any work is queued.
        if (auto scope = fetcher->check_scope(request->url); !scope.ok())
            return respond(Answer::failure_text(scope.error_text()));
        auto rid = rid_of(call);
        // A cancel that comes before the task starts must still find the request.
        fetcher->reserve(rid, call.window);
        app.tasks().spawn([fetcher, rid, caller = call.window, request = std::move(request).value(), respond = std::move(respond)] {
            auto result = fetcher->fetch(rid, request, caller);
            if (!result.ok())
                return respond(Answer::failure_text(result.error_text()));
            OrderedJson headers = OrderedJson::array();
            for (auto& [k, v] : result->headers)
                headers.push_back(OrderedJson::array({k, v}));
            respond(Answer::success(OrderedJson {{"status", result->status}, {"statusText", result->status_text},
                {"url", result->url}, {"headers", headers}, {"body", result->body}}));
        });
    };
}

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
