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
// Body pieces (one TLS record, 16 KiB, at a time in practice) are gathered into buffers of this size,
// so the worker is woken once per 128 KiB at most. Four of them ride out a short delay of the worker
// without holding the network back, for half a megabyte.
constexpr std::size_t k_buffer = 128 * 1024;
constexpr std::size_t k_buffers = 4;
// How often a wait for the worker looks at the cancel flag.
constexpr auto k_cancel_look = std::chrono::milliseconds(50);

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

StreamedSha256::StreamedSha256(const std::atomic<bool>* cancel) : m_cancel(cancel)
{
    for (std::size_t i = 0; i < k_buffers; ++i) {
        m_buffers.push_back(std::make_unique<char[]>(k_buffer));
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
    m_work_queued.notify_one();
    m_worker.join();
}

void StreamedSha256::work(std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_worker_waits = true;
        m_work_queued.wait(lock, [&] { return !m_jobs.empty() || stop.stop_requested(); });
        m_worker_waits = false;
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
        if (m_owner_waits)
            m_work_done.notify_one();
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
    m_owner_waits = true;
    m_work_done.wait(lock, [&] { return m_jobs.empty() && !m_busy; });
    m_owner_waits = false;
}

bool StreamedSha256::wait_for_worker(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready)
{
    // The worker may be reading a large partial file for seconds: the cancel flag is looked at meanwhile.
    m_owner_waits = true;
    bool cancelled = false;
    while (!ready()) {
        if (m_cancel && m_cancel->load()) {
            cancelled = true;
            break;
        }
        m_work_done.wait_for(lock, k_cancel_look);
    }
    m_owner_waits = false;
    return !cancelled;
}

void StreamedSha256::queue(Job job)
{
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        wake = m_worker_waits;
    }
    if (wake)
        m_work_queued.notify_one();
}

void StreamedSha256::queue_filling()
{
    if (!m_filling)
        return;
    if (m_filled == 0) {
        std::lock_guard lock(m_mutex);
        m_free.push_back(*m_filling);
    } else {
        queue(Job {false, *m_filling, m_filled, {}, 0});
    }
    m_filling.reset();
    m_filled = 0;
}

void StreamedSha256::feed_file(UniqueFd fd, std::uint64_t length)
{
    m_fed += length;
    if (!m_worker.joinable()) {
        if (int err = hash_prefix(fd.get(), length, m_hash, [] { return false; }); err && !m_read_error)
            m_read_error = err;
        return;
    }
    queue_filling(); // what was fed before comes first
    Job job;
    job.reads_file = true;
    job.file = std::move(fd);
    job.file_length = length;
    queue(std::move(job));
}

bool StreamedSha256::feed(std::string_view bytes)
{
    m_fed += bytes.size();
    if (!m_worker.joinable()) {
        m_hash.update(bytes);
        return true;
    }
    while (!bytes.empty()) {
        if (!m_filling) {
            std::unique_lock lock(m_mutex);
            if (!wait_for_worker(lock, [&] { return !m_free.empty(); })) {
                lock.unlock();
                restart();
                return false;
            }
            m_filling = m_free.back();
            m_free.pop_back();
        }
        // The buffer being filled is the owner's alone: the copy needs no lock.
        std::size_t n = std::min(bytes.size(), k_buffer - m_filled);
        std::memcpy(m_buffers[*m_filling].get() + m_filled, bytes.data(), n);
        m_filled += n;
        bytes.remove_prefix(n);
        if (m_filled == k_buffer)
            queue_filling();
    }
    return true;
}

Result<std::string> StreamedSha256::finish()
{
    queue_filling();
    std::unique_lock lock(m_mutex);
    if (!wait_for_worker(lock, [&] { return m_jobs.empty() && !m_busy; })) {
        lock.unlock();
        restart();
        return Error(errno_text(ECANCELED), ECANCELED);
    }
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
    m_filled = 0; // the buffer being filled is kept, emptied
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
