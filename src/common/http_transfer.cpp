// libcurl behind the layer's request description; every option is set here and nowhere else.
#include "common/http_transfer.h"

#include <algorithm>
#include <curl/curl.h>
#include <exception>
#include <mutex>

#include "common/format.h"

namespace zuvo::http {

namespace {

// Frees every entry from the head on, so a SlistPtr owns the whole list through its first node.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Copies `line` to the end of the list. On false, memory ran out and `list` still owns its earlier
// entries.
bool append(SlistPtr& list, const std::string& line)
{
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown)
        return false;
    (void)list.release(); // `grown` is the same list, one entry longer
    // The release has to come first: resetting to the same head while still owning it would free
    // the list just grown.
    list.reset(grown);
    return true;
}

// What the C callbacks share with perform through their user pointer; it lives on perform's stack
// for one call. `aborted` tells a stop asked for by a sink from a failure of the transfer, since
// curl reports both as errors.
struct Running {
    CURL* curl;
    const Sinks* sinks;
    bool aborted = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* run = static_cast<Running*>(user);
    std::size_t n = size * count;
    // An exception must not unwind through libcurl's C frames, so it is turned into an abort here,
    // as in the other two callbacks.
    try {
        long status = 0;
        curl_easy_getinfo(run->curl, CURLINFO_RESPONSE_CODE, &status);
        if (run->sinks->on_body && !run->sinks->on_body(status, std::string_view(data, n))) {
            run->aborted = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (const std::exception&) {
        run->aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // Any other count makes curl fail the transfer, so without a sink the bytes are dropped but
    // still reported as taken.
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* run = static_cast<Running*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    // The sink gets the line without its ending, while the count returned is the untrimmed one:
    // for "A: b\r\n" it sees 4 bytes and curl is told 6. The blank line that closes the headers
    // arrives as an empty view.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    try {
        if (run->sinks->on_header && !run->sinks->on_header(line)) {
            run->aborted = true;
            return 0;
        }
    } catch (const std::exception&) {
        run->aborted = true;
        return 0;
    }
    return n;
}

// The two unnamed counts are for the upload. `total` is 0 while the size is unknown. curl also
// calls this while no data flows, so a sink can stop a stalled transfer.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    auto* run = static_cast<Running*>(user);
    try {
        if (run->sinks->on_progress
            && !run->sinks->on_progress(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total))) {
            run->aborted = true;
            return 1;
        }
    } catch (const std::exception&) {
        run->aborted = true;
        return 1;
    }
    return 0;
}

const char* protocol_list(Protocols p)
{
    switch (p) {
    case Protocols::Http: return "http";
    case Protocols::Https: return "https";
    case Protocols::HttpOrHttps: return "http,https";
    }
    // Reached only by a value outside the enum, which gets the strictest list.
    return "https";
}

CURLUPart curl_part(Url::Part part)
{
    switch (part) {
    case Url::Part::Scheme: return CURLUPART_SCHEME;
    case Url::Part::User: return CURLUPART_USER;
    case Url::Part::Password: return CURLUPART_PASSWORD;
    case Url::Part::Options: return CURLUPART_OPTIONS;
    case Url::Part::Host: return CURLUPART_HOST;
    case Url::Part::ZoneId: return CURLUPART_ZONEID;
    case Url::Part::Port: return CURLUPART_PORT;
    case Url::Part::Path: return CURLUPART_PATH;
    case Url::Part::Query: return CURLUPART_QUERY;
    }
    return CURLUPART_URL;
}

// The handle must not point at one call's buffers once that call returns. Clearing them cannot be
// refused, and nothing more could be done if it were.
void forget_call_buffers(CURL* c)
{
    (void)curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    (void)curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    (void)curl_easy_setopt(c, CURLOPT_CONNECT_TO, nullptr);
    (void)curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
}

} // namespace

// The outcome of the single attempt is kept, so after a failure later callers get the same error
// and no second try.
Result<void> ensure_global_init()
{
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK)
        return Error(format("could not set up the HTTP library: {}", curl_easy_strerror(rc)), rc);
    return success();
}

Result<Url> Url::parse(std::string_view text, Path path)
{
    CURLU* handle = curl_url();
    if (!handle)
        return Error("out of memory", 1);
    // From here `url` owns the handle, so each error return below frees it.
    Url url(handle);
    // curl reads a C string: a NUL would end the text there, and the rest would go unread.
    if (text.find('\0') != std::string_view::npos)
        return Error(curl_url_strerror(CURLUE_MALFORMED_INPUT), 1);
    // Without AsWritten curl resolves dot segments, turning "/a/../b" into "/b". No default scheme
    // is allowed for, so text without one is refused.
    CURLUcode rc = curl_url_set(handle, CURLUPART_URL, std::string(text).c_str(), path == Path::AsWritten ? CURLU_PATH_AS_IS : 0);
    if (rc != CURLUE_OK)
        return Error(curl_url_strerror(rc), 1);
    return url;
}

Url::Url(Url&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}

Url& Url::operator=(Url&& other) noexcept
{
    // Assigning to itself would otherwise free the handle and then keep it.
    if (this != &other) {
        curl_url_cleanup(static_cast<CURLU*>(m_handle));
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

Url::~Url() { curl_url_cleanup(static_cast<CURLU*>(m_handle)); }

// Empty both when the URL lacks the part and when curl refuses to decode it; the two are not told
// apart.
std::optional<std::string> Url::part(Part which, Form form) const
{
    char* out = nullptr;
    // With CURLU_URLDECODE curl refuses escapes of control characters (CURLUE_URLDECODE).
    if (curl_url_get(static_cast<CURLU*>(m_handle), curl_part(which), &out, form == Form::Decoded ? CURLU_URLDECODE : 0) != CURLUE_OK || !out)
        return std::nullopt;
    // curl allocated `out`, so it is copied and then given back through curl_free.
    std::string s(out);
    curl_free(out);
    return s;
}

std::string Url::text() const
{
    char* out = nullptr;
    if (curl_url_get(static_cast<CURLU*>(m_handle), CURLUPART_URL, &out, 0) != CURLUE_OK || !out)
        return {};
    std::string s(out);
    curl_free(out);
    return s;
}

Result<Transfer> Transfer::create()
{
    // curl_easy_init would otherwise do the global set-up itself, outside the once-guard.
    ZUVO_TRY(ensure_global_init());
    CURL* handle = curl_easy_init();
    if (!handle)
        return Error("could not create an HTTP request handle");
    return Transfer(handle);
}

// `m_performed` describes the handle, so it travels with it.
Transfer::Transfer(Transfer&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_performed(std::exchange(other.m_performed, false))
{
}

Transfer& Transfer::operator=(Transfer&& other) noexcept
{
    if (this != &other) {
        curl_easy_cleanup(static_cast<CURL*>(m_handle));
        m_handle = std::exchange(other.m_handle, nullptr);
        m_performed = std::exchange(other.m_performed, false);
    }
    return *this;
}

Transfer::~Transfer() { curl_easy_cleanup(static_cast<CURL*>(m_handle)); }

// Sets up the handle from nothing, runs the transfer and collects the outcome. An Error means the
// request never started; a transfer that started and failed is an Outcome with a code other than
// CURLE_OK.
Result<Outcome> Transfer::perform(const Request& request, const Sinks& sinks)
{
    if (request.buffer_size && m_performed) {
        // libcurl refuses a new buffer size while the receive buffer of an earlier transfer is still
        // allocated (it is, after some failures): such a request starts from a fresh handle.
        CURL* fresh = curl_easy_init();
        // The old handle is given up only once the new one exists, so a failure here leaves this
        // object usable.
        if (!fresh)
            return Error("could not create an HTTP request handle");
        curl_easy_cleanup(static_cast<CURL*>(m_handle));
        m_handle = fresh;
        m_performed = false;
    }
    CURL* c = static_cast<CURL*>(m_handle);
    // Clears every option of the previous request but keeps open connections for reuse.
    curl_easy_reset(c);
    SlistPtr headers;
    // Goes false at the first failed append and stays so, which skips the remaining ones.
    bool listed = true;
    for (auto& [name, value] : request.headers)
        listed = listed && append(headers, name + ": " + value);
    // A name with nothing after the colon removes curl's own header; with it, curl may hold back a
    // body while waiting for a 100 answer.
    if (request.suppress_expect)
        listed = listed && append(headers, "Expect:");
    SlistPtr connect_to;
    for (auto& entry : request.connect_to)
        listed = listed && append(connect_to, entry);
    if (!listed)
        return Error("out of memory");

    Running run {c, &sinks};
    char error_buffer[CURL_ERROR_SIZE] = {0};
    // Every option is checked: a refused one (a bad value, or one this libcurl lacks) would otherwise
    // leave a rule such as HTTPS-only silently off.
    CURLcode refused = CURLE_OK;
    // Keeps the first refusal and skips the options after it. curl_easy_setopt is variadic and
    // converts nothing, so values must already have the exact type, hence 1L and the casts to
    // long.
    auto set = [c, &refused](CURLoption option, auto value) {
        if (refused == CURLE_OK)
            refused = curl_easy_setopt(c, option, value);
    };
    if (request.parsed)
        set(CURLOPT_CURLU, request.parsed->handle());
    else
        set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, protocol_list(request.protocols));
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocol_list(request.protocols));
    if (request.proxy == Proxy::None) {
        // An empty proxy turns proxies off, the environment's included; "*" bypasses any that remain.
        set(CURLOPT_PROXY, "");
        set(CURLOPT_NOPROXY, "*");
    }
    set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, request.max_redirects);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.overall_timeout)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.overall_timeout->count()));
    // The transfer times out when it stays under `first` bytes per second for `second` seconds.
    if (request.low_speed) {
        set(CURLOPT_LOW_SPEED_LIMIT, request.low_speed->first);
        set(CURLOPT_LOW_SPEED_TIME, request.low_speed->second);
    }
    if (!request.user_agent.empty())
        set(CURLOPT_USERAGENT, request.user_agent.c_str());
    if (request.ca_file)
        set(CURLOPT_CAINFO, request.ca_file->c_str());
    if (connect_to)
        set(CURLOPT_CONNECT_TO, connect_to.get());
    if (request.buffer_size)
        set(CURLOPT_BUFFERSIZE, *request.buffer_size);
    // CURLOPT_RANGE only asks; RESUME_FROM would also fail a 200 answer by itself.
    std::string range = request.resume_from ? std::to_string(*request.resume_from) + "-" : "";
    // An offset of 500 asks for "500-", byte 500 to the end. A server may answer 200 with the
    // whole body instead, which the sink can tell by the status it is given.
    if (request.resume_from)
        set(CURLOPT_RANGE, range.c_str());
    if (request.method == "GET")
        set(CURLOPT_HTTPGET, 1L);
    else
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // CURLOPT_CUSTOMREQUEST changes only the word sent; without this curl would wait for a body
    // that a HEAD answer does not have.
    if (request.method == "HEAD")
        set(CURLOPT_NOBODY, 1L);
    // The explicit size lets a body hold NUL bytes, where curl would otherwise measure it with
    // strlen. curl does not copy the bytes.
    if (request.body) {
        set(CURLOPT_POSTFIELDS, request.body->data());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    if (headers)
        set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &run);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &run);
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, &run);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_ERRORBUFFER, error_buffer);
    // The handle outlives this call but the lists and the error buffer do not, so this early
    // return clears the pointers too.
    if (refused != CURLE_OK) {
        forget_call_buffers(c);
        return Error(curl_easy_strerror(refused), refused);
    }

    // Set before the transfer because a failed one can also leave the receive buffer allocated.
    m_performed = true;
    CURLcode rc = curl_easy_perform(c);
    Outcome outcome;
    outcome.code = rc;
    outcome.aborted = run.aborted;
    // curl uses this one code for the connect, overall and low-speed limits alike.
    outcome.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &outcome.status);
    char* effective = nullptr;
    // The string belongs to the handle, so it is copied and not freed.
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        outcome.effective_url = effective;
    if (rc != CURLE_OK) {
        outcome.code_text = curl_easy_strerror(rc);
        // curl's buffer has the more specific message but can stay empty, and then the general
        // text stands in.
        outcome.error = error_buffer[0] ? error_buffer : outcome.code_text;
    }
    forget_call_buffers(c);
    return outcome;
}

// Keeps one byte past the bound as the mark of an overlong body: with a bound of 10 and 8 bytes
// held, 5 more leave room for 2, so 3 are added and the size becomes 11. `room + 1` cannot wrap,
// since `room` is below bytes.size() there.
bool append_bounded(std::string& body, std::string_view bytes, std::size_t max_body)
{
    // The min keeps the subtraction from going below zero once the body is past the bound.
    std::size_t room = max_body - std::min(max_body, body.size());
    if (bytes.size() > room) {
        body.append(bytes.substr(0, room + 1));
        return false;
    }
    body.append(bytes);
    return true;
}

std::string answer_too_long(std::string_view url, std::size_t max_body)
{
    return format("error reading the answer from url ({}): it is longer than {}", url, size_bound_words(max_body));
}

// An overlong answer is not an Error: the sink stops the transfer, so the outcome has `aborted`
// set and the body is longer than `max_body`. The HTTP status is not judged here either.
Result<std::pair<Outcome, std::string>> fetch_text(const Request& request, std::size_t max_body)
{
    auto transfer = Transfer::create();
    ZUVO_TRY(transfer);
    std::string body;
    Sinks sinks;
    sinks.on_body = [&body, max_body](long, std::string_view bytes) { return append_bounded(body, bytes, max_body); };
    auto outcome = transfer->perform(request, sinks);
    ZUVO_TRY(outcome);
    return std::pair {std::move(outcome).value(), std::move(body)};
}

} // namespace zuvo::http
