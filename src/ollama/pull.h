// Model pull: POST /api/pull streamed line by line, the latest status relayed to the pages as "ollama:pull".
// pull_model blocks (task pool); the stream reader and the throttle are used by one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/line_splitter.h"
#include "common/result.h"
#include "desktop/commands.h"

namespace zuvo::ollama {

// A status line longer than this fails the pull; so much of an error answer's body is read.
inline constexpr std::size_t k_max_pull_line = 1024 * 1024;
inline constexpr std::size_t k_pull_read_size = 16384;

// The outcome of one line: nothing (blank), a JSON value, or a bad line (not UTF-8, not JSON).
struct BlankLine {};
struct BadLine {};
using PullLine = std::variant<BlankLine, Json, BadLine>;

PullLine parse_pull_line(std::string_view bytes);

struct PullProgress {
    std::string status;
    std::optional<std::uint64_t> completed;
    std::optional<std::uint64_t> total;
};

// The most of a status handed on, in code points: the server's are a few words, and a page shows
// the status as it came, so a line's megabyte of it would reach the pages with every event.
inline constexpr std::size_t k_max_pull_status = 256;

// The line's "status" string (its first k_max_pull_status code points), and "completed" / "total"
// only when written as integers that fit 64 bits.
PullProgress progress_of(const Json& line);
// {"status", "completed", "total"}, in that order.
OrderedJson to_json(const PullProgress&);

std::string pull_ollama_error(std::string_view message);    // "Ollama could not download the model: {}"
std::string pull_connection_error(std::string_view detail); // "Cannot reach Ollama: {}"
inline constexpr const char* k_pull_cancelled = "The download was cancelled.";
// "error reading the answer from url ({}): a status line is longer than 1 MiB": the server did
// answer, so this is no server out of reach.
std::string pull_line_too_long(std::string_view url);

// The body of a 2xx pull answer: lines cut, parsed, handed on one by one; an "error" line or a line
// past k_max_pull_line ends it.
class PullStream {
public:
    using Emit = std::function<void(const PullProgress&)>;
    // `url` is the answer's, for the failure text of an over-long line.
    explicit PullStream(Emit emit, std::string url = {}) : m_emit(std::move(emit)), m_url(std::move(url)) {}

    // One read's bytes. False once the stream ended early (stopped()).
    bool feed(std::string_view bytes);
    // The end of the stream (or of what was read of it): the last line without '\n' unless the
    // stream stopped early, then the pull's result.
    Result<void> finish();
    // An "error" line or an over-long line ended the stream: nothing after it counts.
    bool stopped() const { return m_error.has_value() || m_lines.overlong(); }

private:
    bool handle(std::string_view line);
    Emit m_emit;
    std::string m_url;
    LineSplitter m_lines {k_max_pull_line};
    bool m_success = false;
    std::optional<std::string> m_error;
};

// Progress is a state, not a log: whatever the server sends, the pages get at most
// k_pull_events_per_second events in any second. Lines of one status go out at most once per
// k_pull_progress_gap, the latest held back meanwhile; a change of status goes out at once, after the
// line held back before it (the gap leaves room for both); flush() sends what is held at the end.
inline constexpr std::size_t k_pull_events_per_second = 10;
inline constexpr std::chrono::milliseconds k_pull_progress_gap {125};

class PullThrottle {
public:
    explicit PullThrottle(PullStream::Emit emit, const Clock& clock = Clock::real()) : m_emit(std::move(emit)), m_clock(clock) {}

    void offer(const PullProgress&);
    // Sends the held line once its time has come (between reads and while the server is silent).
    void tick();
    void flush();

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    bool room(TimePoint now) const;
    bool due(TimePoint now) const;
    void send(TimePoint now);

    PullStream::Emit m_emit;
    const Clock& m_clock;
    std::optional<PullProgress> m_held;
    std::optional<std::string> m_status; // the status of the line before
    std::array<TimePoint, k_pull_events_per_second> m_sent {}; // the last sends, m_next the oldest
    std::size_t m_next = 0;
    std::size_t m_count = 0;
};

// The message of a non-2xx answer: its "error" string, else "HTTP {status}".
std::string error_answer_message(long status, std::string_view body);

// POSTs {"model": tag, "stream": true} to `base`/api/pull on the streaming client and relays the
// status lines through `emit`, as PullThrottle lets them through (`clock` times it). `cancel` is read
// before every read and while the server is silent.
Result<void> pull_model(const std::string& base, const std::string& tag, const std::atomic<bool>& cancel,
                        const PullStream::Emit& emit, const Clock& clock = Clock::real());

// ollama_pull and ollama_cancel_pull.
std::vector<desktop::CommandSpec> pull_commands();

} // namespace zuvo::ollama
