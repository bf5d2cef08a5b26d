// ChunkQueue: the bounded hand-over of audio chunks between threads; only audio counts against the limit.
// Thread affinity: every method is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "audio/audio_error.h"

namespace zuvo::audio {

// One chunk of 16 kHz mono samples (1,600 except a source's last one; never empty).
struct AudioChunk {
    std::vector<float> samples;
};
// The source has no more audio, or (in a subscriber queue) the recording session has ended.
struct EndOfAudio {
    bool operator==(const EndOfAudio&) const = default;
};

class QueueItem {
public:
    static QueueItem audio(std::vector<float> samples) { return QueueItem(AudioChunk {std::move(samples)}); }
    static QueueItem error(AudioError e) { return QueueItem(std::move(e)); }
    static QueueItem end() { return QueueItem(EndOfAudio {}); }

    bool is_audio() const { return std::holds_alternative<AudioChunk>(m_value); }
    bool is_error() const { return std::holds_alternative<AudioError>(m_value); }
    bool is_end() const { return std::holds_alternative<EndOfAudio>(m_value); }

    const std::vector<float>& samples() const { return std::get<AudioChunk>(m_value).samples; }
    std::vector<float>& samples() { return std::get<AudioChunk>(m_value).samples; }
    const AudioError& audio_error() const { return std::get<AudioError>(m_value); }

private:
    using Value = std::variant<AudioChunk, AudioError, EndOfAudio>;
    explicit QueueItem(Value v) : m_value(std::move(v)) {}
    Value m_value;
};

class ChunkQueue {
public:
    static constexpr std::chrono::milliseconds pop_wait {50};

    explicit ChunkQueue(std::size_t limit) : m_limit(limit) {}
    ChunkQueue(const ChunkQueue&) = delete;
    ChunkQueue& operator=(const ChunkQueue&) = delete;

    // Appends; when `item` is audio and the queue already holds `limit` chunks, the oldest chunk
    // goes first. Never waits except for the queue's own mutex.
    void push(QueueItem item);
    // The front item, waiting at most 50 ms once when the queue is empty.
    std::optional<QueueItem> pop_timeout();
    // The front item without waiting.
    std::optional<QueueItem> try_pop();

    std::size_t dropped() const { return m_dropped.load(std::memory_order_relaxed); }
    std::size_t limit() const { return m_limit; }
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<QueueItem> m_items;
    const std::size_t m_limit;
    std::atomic<std::size_t> m_dropped {0};
};

} // namespace zuvo::audio
