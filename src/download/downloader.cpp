// The resumable downloader over the shared libcurl layer: attempts, status rules, the partial file and its digest.
#include "download/downloader.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.h"
#include "common/format.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/test_endpoints.h"
#include "download/answer_head.h"
#include "download/streamed_sha256.h"

namespace zuvo::download {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view k_log_target = "app_lib::download";
constexpr long k_body_read = 65536;
// The device gets P's bytes in steps of this size while the body arrives, so the one flush at the
// end waits for the last step rather than for the whole file.
constexpr std::uint64_t k_writeback_step = 8 * 1024 * 1024;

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

// One attempt: the request, the status rules as soon as the head is complete, the body into P.
// `digest` outlives the attempts: it covers exactly the bytes of P, so a retry does not read P again.
class Attempt {
public:
    Attempt(Downloader& d, const std::string& url, const fs::path& dest, const fs::path& partial,
            const std::optional<std::string>& expected, const DownloadProgress& progress, const std::atomic<bool>& cancel,
            StreamedSha256& digest)
        : m_d(d), m_url(url), m_dest(dest), m_partial(partial), m_expected(expected), m_progress(progress), m_cancel(cancel),
          m_digest(digest)
    {
    }

    AttemptEnd run()
    {
        m_offset = size_of(m_partial).value_or(0);
        // P is hashed once, before the request, while the connection is made and the answer comes.
        if (m_digest.fed() != m_offset) {
            m_digest.restart();
            if (m_offset > 0) {
                auto in = open_fd(m_partial, O_RDONLY);
                if (!in.ok())
                    return AttemptEnd::final(file_error("reopen", m_partial, in.error().code));
                m_digest.feed_file(std::move(*in), m_offset);
            }
        }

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
        sinks.on_header = [this](std::string_view line) { return on_header(line); };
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
        if (!m_began) {
            // No complete head: nothing of this answer was judged, P is as it was.
            if (!out.ok()) {
                if (m_idle)
                    return AttemptEnd::retry(idle_text());
                if (out.code == k_unsupported_protocol_code)
                    return AttemptEnd::retry(zuvo::format("refused a non-HTTPS address ({})",
                                                          out.effective_url.empty() ? m_url : out.effective_url));
                return AttemptEnd::retry(out.error);
            }
            if (auto end = begin_body())
                return std::move(*end);
        }
        // libcurl says "partial file" both for a body shorter than its stated length and for a chunked
        // body cut before its last chunk: only with a known total is that the end of the body (and then
        // the count says whether it is complete). Without one, only a clean end finishes.
        bool clean_end = out.ok() || (m_total && out.code == k_partial_file_code);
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

    // The status rules run at the blank line that ends the head, whether or not a body byte follows.
    bool on_header(std::string_view line)
    {
        if (m_began || !m_head.take_line(line))
            return true; // trailers after the body, or a head still coming
        if (auto end = begin_body()) {
            m_end = std::move(end);
            return false;
        }
        return true;
    }

    // Status handling, the space check and P made ready; an end when the attempt stops here.
    std::optional<AttemptEnd> begin_body()
    {
        m_began = true;
        auto rule = status_rule(m_head, m_offset);
        switch (rule.action) {
        case StatusRule::Action::Body: break;
        case StatusRule::Action::Confirmed: {
            // P was written by an earlier attempt or run: it reaches the device before it is verified,
            // as a body's end does.
            if (auto e = flush_partial())
                return AttemptEnd::final(std::move(*e));
            auto digest = m_digest.finish();
            if (!digest.ok())
                return AttemptEnd::final(digest.error().code == ECANCELED ? cancelled_error() : failed_error(digest.error_text()));
            return finish(*digest, m_offset);
        }
        case StatusRule::Action::Discard:
            m_digest.restart();
            remove_quietly(m_partial);
            return AttemptEnd::retry(rule.retry_text);
        case StatusRule::Action::Retry: return AttemptEnd::retry(rule.retry_text);
        case StatusRule::Action::Fail: return AttemptEnd::final(http_status_error(m_head.status));
        }
        if (rule.range_ignored) {
            log::info(k_log_target, "server ignored the Range request; restarting the download");
            m_digest.restart();
        }
        m_offset = rule.offset;
        m_total = rule.total;

        if (m_total) {
            std::uint64_t need = *m_total > m_offset ? *m_total - m_offset : 0;
            need += need / 10;
            auto folder = m_dest.has_parent_path() ? m_dest.parent_path() : fs::path(".");
            auto free = m_d.options().free_space(folder);
            if (free.ok() && *free < need)
                return AttemptEnd::final(not_enough_space_error(need, *free));
        }

        if (auto e = open_partial())
            return AttemptEnd::final(std::move(*e));
        m_received = m_offset;
        m_writeback_from = m_offset;
        m_progress(m_offset, m_total);
        if (m_cancel.load())
            return AttemptEnd::final(cancelled_error());
        return std::nullopt;
    }

    // P for appending from the offset, or created empty (which truncates it after an ignored range).
    std::optional<Error> open_partial()
    {
        auto out = m_offset > 0 ? open_fd(m_partial, O_WRONLY | O_APPEND) : open_fd(m_partial, O_WRONLY | O_CREAT | O_TRUNC, k_private_file_mode);
        if (!out.ok())
            return file_error(m_offset > 0 ? "append to" : "create", m_partial, out.error().code);
        m_file = std::move(*out);
        return std::nullopt;
    }

    std::optional<Error> flush_partial()
    {
        auto in = open_fd(m_partial, O_RDONLY);
        if (!in.ok())
            return file_error("flush", m_partial, in.error().code);
        if (auto synced = sync_fd(in->get()); !synced.ok())
            return file_error("flush", m_partial, synced.error().code);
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
        if (!m_digest.feed(bytes)) { // the cancel ended a wait for the digest's worker
            m_end = AttemptEnd::final(cancelled_error());
            return false;
        }
        auto written = write_all(m_file.get(), bytes);
        if (!written.ok()) {
            m_end = AttemptEnd::final(file_error("write", m_partial, written.error().code ? written.error().code : EIO));
            return false;
        }
        m_received += bytes.size();
        if (m_received - m_writeback_from >= k_writeback_step) {
            start_writeback(m_file.get(), m_writeback_from, m_received - m_writeback_from);
            m_writeback_from = m_received;
        }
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
            return AttemptEnd::final(file_error("flush", m_partial, synced.error().code));
        auto closed = m_file.close();
        if (!closed.ok())
            return AttemptEnd::final(file_error("flush", m_partial, closed.error().code));
        if (m_total && m_received < *m_total)
            return AttemptEnd::retry(zuvo::format("connection closed early ({} of {} bytes)", m_received, *m_total));
        auto digest = m_digest.finish();
        if (!digest.ok())
            return AttemptEnd::final(digest.error().code == ECANCELED ? cancelled_error()
                                                                      : file_error("read", m_partial, digest.error().code));
        return finish(*digest, m_received);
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
    StreamedSha256& m_digest;

    std::uint64_t m_offset = 0;
    std::uint64_t m_received = 0;
    std::uint64_t m_writeback_from = 0; // P's bytes from here on were not yet handed to the device
    std::optional<std::uint64_t> m_total;
    AnswerHead m_head;
    bool m_began = false;
    bool m_cancelled = false;
    bool m_idle = false;
    std::optional<AttemptEnd> m_end;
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
        return path_error("open", path, fd.error().code);
    Sha256 hash;
    if (int err = hash_fd(fd->get(), hash))
        return path_error("read", path, err);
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
        return failed_error(path_error_text(zuvo::format("rename {} to", partial.string()), dest, errno));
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
        if (auto made = create_private_folders(dest.parent_path()); !made.ok())
            return failed_error(path_error_text("create", dest.parent_path(), made.error().code));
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
    StreamedSha256 digest(&cancel);
    for (std::size_t attempt = 1; attempt <= attempts; ++attempt) {
        if (cancel.load())
            return cancelled_error();
        auto end = Attempt(d, url, dest, partial, expected, progress, cancel, digest).run();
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
