// The download digest's worker: a queue of copied body pieces and partial-file reads, hashed in order.
#include "download/streamed_sha256.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <openssl/evp.h>
#include <unistd.h>

#include "common/thread.h"

namespace zuvo::download {

namespace {

constexpr std::size_t k_file_block = 256 * 1024;
constexpr std::size_t k_piece = 64 * 1024; // the most one body read hands over
// Enough to ride out a slow moment of the worker without holding the network back; small enough
// that the download's memory does not grow.
constexpr std::size_t k_pieces = 4;

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// Hashes `length` bytes of `fd` from offset 0, stopping early when `stop` says so. The errno, or 0.
template<typename Stop>
int hash_prefix(int fd, std::uint64_t length, Sha256& hash, const Stop& stop)
{
    std::vector<char> block(k_file_block);
    std::uint64_t at = 0;
    while (at < length && !stop()) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - at));
        ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(at));
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO; // the file is shorter than it was when it was queued
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
    return 0;
}

} // namespace

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) { restart(); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx(m_ctx)); }

void Sha256::restart() { EVP_DigestInit_ex(ctx(m_ctx), EVP_sha256(), nullptr); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx(m_ctx), bytes.data(), bytes.size()); }

std::string Sha256::hex()
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> md {};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx(m_ctx), md.data(), &len);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

int hash_fd(int fd, Sha256& hash)
{
    std::vector<char> block(k_file_block);
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
}

StreamedSha256::StreamedSha256()
{
    for (std::size_t i = 0; i < k_pieces; ++i) {
        m_buffers.push_back(std::make_unique<char[]>(k_piece));
        m_free.push_back(i);
    }
    try {
        m_worker = start_named("zuvo-dl-sha256", [this](std::stop_token stop) { work(std::move(stop)); },
                               {"app_lib::download", "download digest"});
    } catch (const std::system_error&) {
        // No thread to spare: every piece is hashed on the feeding thread instead.
    }
}

StreamedSha256::~StreamedSha256()
{
    if (!m_worker.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_drop = true;
        m_worker.request_stop();
    }
    m_changed.notify_all();
    m_worker.join();
}

void StreamedSha256::work(std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return !m_jobs.empty() || stop.stop_requested(); });
        if (stop.stop_requested())
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_busy = true;
        lock.unlock();
        run(job);
        lock.lock();
        if (!job.reads_file)
            m_free.push_back(job.buffer);
        m_busy = false;
        m_changed.notify_all();
    }
}

// On the worker, without the lock: the worker alone touches m_hash while it holds a job.
void StreamedSha256::run(Job& job)
{
    if (!job.reads_file) {
        m_hash.update(std::string_view(m_buffers[job.buffer].get(), job.size));
        return;
    }
    int err = hash_prefix(job.file.get(), job.file_length, m_hash, [this] {
        std::lock_guard lock(m_mutex);
        return m_drop;
    });
    job.file.reset();
    if (err) {
        std::lock_guard lock(m_mutex);
        if (!m_read_error)
            m_read_error = err;
    }
}

void StreamedSha256::wait_idle(std::unique_lock<std::mutex>& lock)
{
    m_changed.wait(lock, [&] { return m_jobs.empty() && !m_busy; });
}

void StreamedSha256::feed_file(UniqueFd fd, std::uint64_t length)
{
    m_fed += length;
    if (!m_worker.joinable()) {
        if (int err = hash_prefix(fd.get(), length, m_hash, [] { return false; }); err && !m_read_error)
            m_read_error = err;
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        Job job;
        job.reads_file = true;
        job.file = std::move(fd);
        job.file_length = length;
        m_jobs.push_back(std::move(job));
    }
    m_changed.notify_all();
}

void StreamedSha256::feed(std::string_view bytes)
{
    m_fed += bytes.size();
    if (!m_worker.joinable()) {
        m_hash.update(bytes);
        return;
    }
    while (!bytes.empty()) {
        std::size_t buffer = 0;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return !m_free.empty(); });
            buffer = m_free.back();
            m_free.pop_back();
        }
        // The buffer is ours until it is queued: the copy needs no lock.
        std::size_t n = std::min(bytes.size(), k_piece);
        std::memcpy(m_buffers[buffer].get(), bytes.data(), n);
        bytes.remove_prefix(n);
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(Job {false, buffer, n, {}, 0});
        }
        m_changed.notify_all();
    }
}

Result<std::string> StreamedSha256::finish()
{
    std::unique_lock lock(m_mutex);
    wait_idle(lock);
    int err = std::exchange(m_read_error, 0);
    m_fed = 0;
    if (err) {
        m_hash.restart();
        return Error(errno_text(err), err);
    }
    auto digest = m_hash.hex();
    m_hash.restart();
    return digest;
}

void StreamedSha256::restart()
{
    std::unique_lock lock(m_mutex);
    m_drop = true;
    for (auto& job : m_jobs)
        if (!job.reads_file)
            m_free.push_back(job.buffer);
    m_jobs.clear();
    wait_idle(lock);
    m_drop = false;
    m_read_error = 0;
    m_fed = 0;
    m_hash.restart();
}

} // namespace zuvo::download
