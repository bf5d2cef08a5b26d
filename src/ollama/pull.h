// Model pull: POST /api/pull streamed line by line, each status line relayed to the pages as "ollama:pull".
// pull_model blocks (task pool); the stream reader is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/line_splitter.h"
#include "common/result.h"
#include "desktop/commands.h"

namespace zuvo::ollama {

// A status line longer than this is a bad line; so much of an error answer's body is read.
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

// The line's "status" string, and "completed" / "total" only when written as integers that fit 64 bits.
PullProgress progress_of(const Json& line);
// {"status", "completed", "total"}, in that order.
OrderedJson to_json(const PullProgress&);

std::string pull_ollama_error(std::string_view message);    // "Ollama could not download the model: {}"
std::string pull_connection_error(std::string_view detail); // "Cannot reach Ollama: {}"
inline constexpr const char* k_pull_cancelled = "The download was cancelled.";

// The body of a 2xx pull answer: lines cut, parsed, relayed; an "error" line ends it.
class PullStream {
public:
    using Emit = std::function<void(const PullProgress&)>;
    explicit PullStream(Emit emit) : m_emit(std::move(emit)) {}

    // One read's bytes. False once an error line ended the pull.
    bool feed(std::string_view bytes);
    // End of stream: the last line without '\n'. Then the pull's result.
    Result<void> finish();
    // The result when the stream went no further (an error line, or none yet).
    std::optional<std::string> server_error() const { return m_error; }

private:
    bool handle(std::string_view line);
    Emit m_emit;
    LineSplitter m_lines {k_max_pull_line};
    bool m_success = false;
    std::optional<std::string> m_error;
};

// The message of a non-2xx answer: its "error" string, else "HTTP {status}".
std::string error_answer_message(long status, std::string_view body);

// POSTs {"model": tag, "stream": true} to `base`/api/pull on the streaming client and relays the
// status lines through `emit`. `cancel` is read before every read and while the server is silent.
Result<void> pull_model(const std::string& base, const std::string& tag, const std::atomic<bool>& cancel,
                        const PullStream::Emit& emit);

// ollama_pull and ollama_cancel_pull.
std::vector<desktop::CommandSpec> pull_commands();

} // namespace zuvo::ollama
