// SHA-256 of a download as its bytes arrive, computed on a worker thread of its own so that hashing
// overlaps the network and the writes instead of adding to them. One owner thread feeds it; the
// worker is internal. Memory is bounded: a few 128 KiB buffers, and a 256 KiB block while a file is read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "common/result.h"

namespace zuvo::download {

// A plain incremental SHA-256 (OpenSSL's EVP).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits; the state is spent afterwards.
    std::string hex();
    // Starts a fresh digest.
    void restart();

private:
    void* m_ctx; // EVP_MD_CTX
};

// Feeds the file open at `fd` from its current position to its end into `hash`, in 256 KiB reads.
// The errno on failure (an interrupted read is not repeated).
int hash_fd(int fd, Sha256& hash);

class StreamedSha256 {
public:
    // Its waits for the worker look at `cancel` (when given) every 50 ms and end once it is set.
    explicit StreamedSha256(const std::atomic<bool>* cancel = nullptr);
    ~StreamedSha256();
    StreamedSha256(const StreamedSha256&) = delete;
    StreamedSha256& operator=(const StreamedSha256&) = delete;

    // Bytes fed so far (queued or hashed), the file's included.
    std::uint64_t fed() const { return m_fed; }

    // Queues the first `length` bytes of a file, read by the worker through `fd`; the file must keep
    // those bytes until finish() or restart(). The errno of a short or failed read comes from finish().
    void feed_file(UniqueFd fd, std::uint64_t length);
    // Copies `bytes` into the buffer being filled, queueing each buffer once it is full; waits while
    // every buffer is queued. False when the cancel flag ended the wait: the digest is then dropped
    // as by restart(), and `bytes` are not all in it.
    bool feed(std::string_view bytes);
    // Waits for all queued work: the digest as 64 lower-case hexadecimal digits, or Error{text, errno}
    // of the file read that failed, or Error{..., ECANCELED} when the cancel flag ended the wait. A
    // fresh digest starts afterwards.
    Result<std::string> finish();
    // Drops queued work and starts a fresh digest (the worker lets go of any file first).
    void restart();

private:
    struct Job {
        bool reads_file = false;
        std::size_t buffer = 0; // a piece: its index into m_buffers and its size
        std::size_t size = 0;
        UniqueFd file;          // a file: read through this, `file_length` bytes from the start
        std::uint64_t file_length = 0;
    };
    void work(std::stop_token);
    void run(Job&);
    void wait_idle(std::unique_lock<std::mutex>&);
    // Waits until `ready` holds; false when the cancel flag was set first.
    bool wait_for_worker(std::unique_lock<std::mutex>&, const std::function<bool()>& ready);
    // Queues the buffer being filled, if it holds anything.
    void queue_filling();
    void queue(Job);

    const std::atomic<bool>* m_cancel;
    Sha256 m_hash;                        // the worker's while it runs a job, else the owner's
    std::uint64_t m_fed = 0;
    std::vector<std::unique_ptr<char[]>> m_buffers;
    std::optional<std::size_t> m_filling; // the owner's buffer being filled, not yet queued
    std::size_t m_filled = 0;
    // Shared with the worker, under m_mutex:
    std::vector<std::size_t> m_free;
    std::deque<Job> m_jobs;
    bool m_busy = false;                  // the worker holds a job
    bool m_drop = false;                  // restart(): the worker stops its file job at the next block
    bool m_owner_waits = false;           // the owner waits for a buffer or for the end: wake it
    bool m_worker_waits = false;          // the worker waits for a job: wake it
    int m_read_error = 0;
    std::mutex m_mutex;
    std::condition_variable m_work_queued;
    std::condition_variable m_work_done;
    std::jthread m_worker;                // last: stopped and joined before the rest goes
};

} // namespace zuvo::download
