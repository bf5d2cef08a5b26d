// The resumable downloader over the shared libcurl layer: attempts, status rules, the partial file and its digest.
#include "download/downloader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.h"
#include "common/format.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/test_endpoints.h"

namespace zuvo::download {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view k_log_target = "app_lib::download";
constexpr std::size_t k_hash_block = 256 * 1024;
constexpr long k_body_read = 65536;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr); }
    void update(std::string_view bytes) { EVP_DigestUpdate(m_ctx.get(), bytes.data(), bytes.size()); }
    std::string hex()
    {
        std::array<unsigned char, EVP_MAX_MD_SIZE> md {};
        unsigned len = 0;
        EVP_DigestFinal_ex(m_ctx.get(), md.data(), &len);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            out += digits[md[i] >> 4];
            out += digits[md[i] & 15];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> m_ctx;
};

// Feeds the whole file to `hash` in 256 KiB reads; the errno on failure (an interrupted read is not repeated).
int hash_fd(int fd, Sha256& hash)
{
    std::vector<char> block(k_hash_block);
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
}

std::string lower_ascii_trimmed(std::string text)
{
    auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(static_cast<unsigned char>(text.back())))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(static_cast<unsigned char>(text[start])))
        ++start;
    text.erase(0, start);
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::optional<std::uint64_t> size_of(const fs::path& p)
{
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec)
        return std::nullopt;
    return size;
}

void remove_quietly(const fs::path& p)
{
    std::error_code ec;
    fs::remove(p, ec);
}

// How one attempt ended.
struct AttemptEnd {
    enum class Kind { Done, Retry, Final } kind = Kind::Done;
    std::string retry_text;
    std::optional<Error> error;

    static AttemptEnd done() { return {}; }
    static AttemptEnd retry(std::string text) { return {Kind::Retry, std::move(text), std::nullopt}; }
    static AttemptEnd final(Error e) { return {Kind::Final, {}, std::move(e)}; }
};

// One attempt: the request, the status rules before the first body byte, the body into P.
class Attempt {
public:
    Attempt(Downloader& d, const std::string& url, const fs::path& dest, const fs::path& partial,
            const std::optional<std::string>& expected, const DownloadProgress& progress, const std::atomic<bool>& cancel)
        : m_d(d), m_url(url), m_dest(dest), m_partial(partial), m_expected(expected), m_progress(progress), m_cancel(cancel)
    {
    }

    AttemptEnd run()
    {
        m_offset = size_of(m_partial).value_or(0);
        const auto& o = m_d.options();
        http::Request request;
        request.url = m_url;
        request.protocols = http::Protocols::Https;
        request.proxy = http::Proxy::None;
        request.follow_redirects = true;
        request.max_redirects = 10;
        request.user_agent = "Zuvo-model-downloader";
        request.connect_timeout = o.connect_timeout;
        request.ca_file = o.ca_file;
        request.connect_to = o.connect_to;
        request.buffer_size = k_body_read;
        if (m_offset > 0)
            request.resume_from = m_offset;

        http::Sinks sinks;
        sinks.on_header = [this](std::string_view line) { on_header(line); };
        sinks.on_body = [this](long, std::string_view bytes) { return on_body(bytes); };
        m_last_data = o.clock->now();
        m_last_received = 0;
        sinks.on_progress = [this](std::uint64_t received, std::uint64_t) { return on_progress(received); };

        auto outcome = m_d.transfer().perform(request, sinks);
        if (!outcome.ok())
            return AttemptEnd::final(failed_error(outcome.error_text()));
        if (m_end)
            return std::move(*m_end);
        if (m_cancelled)
            return AttemptEnd::final(cancelled_error());
        const auto& out = *outcome;
        bool clean_end = out.ok() || out.code == k_partial_file_code;
        if (!m_began) {
            if (!out.ok()) {
                if (m_idle)
                    return AttemptEnd::retry(idle_text());
                if (out.code == k_unsupported_protocol_code)
                    return AttemptEnd::retry(zuvo::format("refused a non-HTTPS address ({})",
                                                          out.effective_url.empty() ? m_url : out.effective_url));
                return AttemptEnd::retry(out.error);
            }
            // A whole answer without a body byte (an empty file, a 416, an error status).
            if (auto end = begin_body())
                return std::move(*end);
        }
        if (!clean_end)
            return AttemptEnd::retry(zuvo::format("connection interrupted: {}", m_idle ? idle_text() : out.error));
        return end_body();
    }

private:
    static constexpr int k_partial_file_code = 18;        // CURLE_PARTIAL_FILE
    static constexpr int k_unsupported_protocol_code = 1; // CURLE_UNSUPPORTED_PROTOCOL

    std::string idle_text() const
    {
        return zuvo::format("no data for {} seconds", std::chrono::duration_cast<std::chrono::seconds>(m_d.options().idle_limit).count());
    }

    void on_header(std::string_view line)
    {
        // Each status line (redirect hops send theirs too) starts the header set afresh.
        if (line.substr(0, 5) == "HTTP/") {
            m_headers.clear();
            auto space = line.find(' ');
            m_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
            return;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        std::string name(line.substr(0, colon));
        for (auto& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        m_headers.emplace(std::move(name), std::string(value));
    }

    const std::string* header(const std::string& name) const
    {
        auto it = m_headers.find(name);
        return it == m_headers.end() ? nullptr : &it->second;
    }

    std::optional<std::uint64_t> content_length() const
    {
        auto* v = header("content-length");
        return v && visible_ascii(*v) ? parse_u64(*v) : std::nullopt;
    }

    std::optional<ContentRange> content_range() const
    {
        auto* v = header("content-range");
        if (!v || !visible_ascii(*v))
            return std::nullopt;
        return parse_content_range(*v);
    }

    // Status handling, the space check and P made ready; an end when the attempt stops here.
    std::optional<AttemptEnd> begin_body()
    {
        m_began = true;
        if (m_status == 200) {
            if (m_offset > 0) {
                log::info(k_log_target, "server ignored the Range request; restarting the download");
                m_offset = 0;
            }
            m_total = content_length();
        } else if (m_status == 206) {
            auto range = content_range();
            if (!range || range->form != ContentRange::Form::Range || range->start != m_offset) {
                remove_quietly(m_partial);
                return AttemptEnd::retry("server sent an unexpected byte range");
            }
            m_total = range->total;
            if (!m_total)
                if (auto length = content_length())
                    m_total = m_offset + *length;
        } else if (m_status == 416) {
            auto range = content_range();
            if (range && range->form != ContentRange::Form::Invalid && range->total && *range->total == m_offset) {
                auto digest = sha256_file(m_partial);
                if (!digest.ok())
                    return AttemptEnd::final(failed_error(digest.error_text()));
                return finish(*digest, m_offset);
            }
            remove_quietly(m_partial);
            return AttemptEnd::retry("stale partial file discarded");
        } else if (m_status == 429 || (m_status >= 500 && m_status <= 599)) {
            return AttemptEnd::retry(zuvo::format("HTTP {}", m_status));
        } else {
            return AttemptEnd::final(http_status_error(m_status));
        }

        if (m_total) {
            std::uint64_t need = *m_total > m_offset ? *m_total - m_offset : 0;
            need += need / 10;
            auto folder = m_dest.has_parent_path() ? m_dest.parent_path() : fs::path(".");
            auto free = m_d.options().free_space(folder);
            if (free.ok() && *free < need)
                return AttemptEnd::final(not_enough_space_error(need, *free));
        }

        if (auto e = prepare_partial())
            return AttemptEnd::final(std::move(*e));
        m_received = m_offset;
        m_progress(m_offset, m_total);
        if (m_cancel.load())
            return AttemptEnd::final(cancelled_error());
        return std::nullopt;
    }

    std::optional<Error> prepare_partial()
    {
        if (m_offset > 0) {
            auto in = open_fd(m_partial, O_RDONLY);
            if (!in.ok())
                return file_error("reopen partial file", in.error().code);
            if (int err = hash_fd(in->get(), m_hash))
                return file_error("read partial file", err);
            in->reset();
            auto out = open_fd(m_partial, O_WRONLY | O_APPEND);
            if (!out.ok())
                return file_error("append to partial file", out.error().code);
            m_file = std::move(*out);
        } else {
            auto out = open_fd(m_partial, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (!out.ok())
                return file_error("create partial file", out.error().code);
            m_file = std::move(*out);
        }
        return std::nullopt;
    }

    bool on_body(std::string_view bytes)
    {
        if (!m_began) {
            if (auto end = begin_body()) {
                m_end = std::move(end);
                return false;
            }
        }
        m_hash.update(bytes);
        auto written = write_all(m_file.get(), bytes);
        if (!written.ok()) {
            m_end = AttemptEnd::final(file_error("write", written.error().code ? written.error().code : EIO));
            return false;
        }
        m_received += bytes.size();
        m_progress(m_received, m_total);
        if (m_cancel.load()) {
            m_end = AttemptEnd::final(cancelled_error());
            return false;
        }
        return true;
    }

    // Called by curl about once a second even while nothing arrives: the cancel flag and the idle limit.
    bool on_progress(std::uint64_t received)
    {
        const auto& o = m_d.options();
        if (m_cancel.load()) {
            m_cancelled = true;
            return false;
        }
        auto now = o.clock->now();
        if (received != m_last_received) {
            m_last_received = received;
            m_last_data = now;
        } else if (now - m_last_data >= o.idle_limit) {
            m_idle = true;
            return false;
        }
        return true;
    }

    AttemptEnd end_body()
    {
        auto synced = sync_fd(m_file.get());
        if (!synced.ok())
            return AttemptEnd::final(file_error("flush", synced.error().code));
        auto closed = m_file.close();
        if (!closed.ok())
            return AttemptEnd::final(file_error("flush", closed.error().code));
        if (m_total && m_received < *m_total)
            return AttemptEnd::retry(zuvo::format("connection closed early ({} of {} bytes)", m_received, *m_total));
        return finish(m_hash.hex(), m_received);
    }

    AttemptEnd finish(const std::string& digest, std::uint64_t received)
    {
        m_file.reset();
        auto done = finish_download(m_dest, m_partial, m_expected, digest, received, m_progress);
        if (!done.ok())
            return AttemptEnd::final(done.error());
        return AttemptEnd::done();
    }

    Downloader& m_d;
    const std::string& m_url;
    const fs::path& m_dest;
    const fs::path& m_partial;
    const std::optional<std::string>& m_expected;
    const DownloadProgress& m_progress;
    const std::atomic<bool>& m_cancel;

    std::uint64_t m_offset = 0;
    std::uint64_t m_received = 0;
    std::optional<std::uint64_t> m_total;
    long m_status = 0;
    std::map<std::string, std::string> m_headers;
    bool m_began = false;
    bool m_cancelled = false;
    bool m_idle = false;
    std::optional<AttemptEnd> m_end;
    Sha256 m_hash;
    UniqueFd m_file;
    std::chrono::steady_clock::time_point m_last_data;
    std::uint64_t m_last_received = 0;
};

} // namespace

DownloaderOptions DownloaderOptions::for_app()
{
    DownloaderOptions o;
    const auto& seam = test_endpoints();
    o.ca_file = seam.ca_file;
    o.connect_to = seam.connect_to;
    return o;
}

Result<Downloader> new_downloader(DownloaderOptions options)
{
    auto transfer = http::Transfer::create();
    if (!transfer.ok())
        return failed_error(transfer.error_text());
    return Downloader(std::move(options), std::move(transfer).value());
}

fs::path partial_path(const fs::path& dest)
{
    if (!dest.has_filename())
        return dest.parent_path() / ".part";
    auto p = dest;
    p += ".part";
    return p;
}

Result<std::string> sha256_file(const fs::path& path)
{
    auto fd = open_fd(path, O_RDONLY);
    if (!fd.ok())
        return os_error(fd.error().code);
    Sha256 hash;
    if (int err = hash_fd(fd->get(), hash))
        return os_error(err);
    return hash.hex();
}

Result<void> finish_download(const fs::path& dest, const fs::path& partial, const std::optional<std::string>& expected,
                             const std::string& digest, std::uint64_t received, const DownloadProgress& progress)
{
    if (expected && *expected != digest) {
        remove_quietly(partial);
        return corrupted_error(*expected, digest);
    }
    if (::rename(partial.c_str(), dest.c_str()) != 0)
        return failed_error(zuvo::format("rename: {}", os_error_text(errno)));
    (void)sync_folder(dest.parent_path());
    progress(received, received);
    return success();
}

Result<void> download_file(Downloader& d, const std::string& url, const fs::path& dest, const std::optional<std::string>& sha256,
                           const DownloadProgress& progress, const std::atomic<bool>& cancel)
{
    std::optional<std::string> expected;
    if (sha256)
        expected = lower_ascii_trimmed(*sha256);
    if (dest.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(dest.parent_path(), ec);
        if (ec)
            return failed_error(zuvo::format("cannot create {}: {}", dest.parent_path().string(), os_error_text(ec.value())));
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dest, ec))) {
        auto digest = sha256_file(dest);
        if (expected && digest.ok() && *digest == *expected) {
            auto size = size_of(dest).value_or(0);
            progress(size, size);
            return success();
        }
        remove_quietly(dest);
    }
    auto partial = partial_path(dest);
    const auto& o = d.options();
    std::size_t attempts = o.retry_delays.size() + 1;
    std::string last_retry;
    for (std::size_t attempt = 1; attempt <= attempts; ++attempt) {
        if (cancel.load())
            return cancelled_error();
        auto end = Attempt(d, url, dest, partial, expected, progress, cancel).run();
        if (end.kind == AttemptEnd::Kind::Done)
            return success();
        if (end.kind == AttemptEnd::Kind::Final)
            return *end.error;
        last_retry = end.retry_text;
        log::warn(k_log_target, "download attempt {}/{} failed: {}", attempt, attempts, last_retry);
        if (attempt < attempts) {
            // The wait in slices of at most 50 ms, so a cancel ends it at once.
            auto left = o.retry_delays[attempt - 1];
            while (left > 0ms && !cancel.load()) {
                auto slice = std::min<std::chrono::milliseconds>(left, 50ms);
                o.clock->sleep_for(slice);
                left -= slice;
            }
        }
    }
    return failed_error(last_retry);
}

} // namespace zuvo::download
