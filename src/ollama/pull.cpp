// Model pull: the streamed POST, the status-line reader and the two commands.
#include "ollama/pull.h"

#include <algorithm>

#include "common/format.h"
#include "common/unicode.h"
#include "desktop/app.h"
#include "ollama/client.h"
#include "ollama/ollama_state.h"

namespace zuvo::ollama {

using desktop::CommandContext;
using desktop::Outcome;
using desktop::Runs;

// The encoding is checked on the raw bytes before trimming or parsing. Blank and bad lines are
// separate results for the caller to tell apart, although PullStream skips both.
PullLine parse_pull_line(std::string_view bytes)
{
    if (!unicode::is_valid_utf8(bytes))
        return BadLine {};
    auto text = unicode::trim(bytes);
    if (text.empty())
        return BlankLine {};
    auto value = parse_json(text);
    if (!value.ok())
        return BadLine {};
    return std::move(value).value();
}

namespace {

// Only an integer written without sign, fraction or exponent that fits 64 bits: the reader makes
// anything else (12.0, 1e3, -1, 2^64) a signed or floating-point number.
std::optional<std::uint64_t> count_of(const Json& line, const char* key)
{
    auto it = line.find(key);
    if (it == line.end() || !it->is_number_unsigned())
        return std::nullopt;
    return it->get<std::uint64_t>();
}

OrderedJson count_json(const std::optional<std::uint64_t>& n) { return n ? OrderedJson(*n) : OrderedJson(nullptr); }

} // namespace

PullProgress progress_of(const Json& line)
{
    PullProgress out;
    // Valid JSON that is not an object, such as 42 or [1], gives an empty status and no counts
    // instead of an error.
    if (!line.is_object())
        return out;
    if (auto it = line.find("status"); it != line.end() && it->is_string())
        out.status = unicode::take(it->get_ref<const std::string&>(), k_max_pull_status);
    out.completed = count_of(line, "completed");
    out.total = count_of(line, "total");
    return out;
}

OrderedJson to_json(const PullProgress& p)
{
    OrderedJson out = OrderedJson::object();
    out["status"] = p.status;
    out["completed"] = count_json(p.completed);
    out["total"] = count_json(p.total);
    return out;
}

std::string pull_ollama_error(std::string_view message) { return zuvo::format("Ollama could not download the model: {}", message); }
std::string pull_connection_error(std::string_view detail) { return zuvo::format("Cannot reach Ollama: {}", detail); }

std::string pull_line_too_long(std::string_view url)
{
    return zuvo::format("error reading the answer from url ({}): a status line is longer than {}", url, size_bound_words(k_max_pull_line));
}

// The splitter stops itself at an error line (handle answers false) and at an over-long one.
bool PullStream::feed(std::string_view bytes)
{
    return m_lines.feed(bytes, [this](std::string_view line) { return handle(line); });
}

// Handles a last line that came without a line break first, since it may hold the success or the
// error. Then an error from the server outranks an over-long line, and both outrank a missing
// success.
Result<void> PullStream::finish()
{
    (void)m_lines.finish([this](std::string_view line) { return handle(line); });
    if (m_error)
        return Error(pull_ollama_error(*m_error));
    if (m_lines.overlong())
        return Error(pull_line_too_long(m_url));
    // A stream that ends cleanly is not enough: without a "success" line the model may be
    // incomplete.
    if (!m_success)
        return Error(pull_connection_error("the download ended before Ollama reported success"));
    return success();
}

bool PullStream::handle(std::string_view line)
{
    auto parsed = parse_pull_line(line);
    auto* value = std::get_if<Json>(&parsed);
    if (!value)
        return true; // blank and bad lines are skipped
    if (value->is_object()) {
        // Just a string counts as an error; a line with "error": null is treated as progress. The
        // error is kept for finish() and not emitted.
        if (auto it = value->find("error"); it != value->end() && it->is_string()) {
            m_error = it->get<std::string>();
            return false;
        }
    }
    auto progress = progress_of(*value);
    if (progress.status == "success")
        m_success = true;
    m_emit(progress);
    return true;
}

// Holds at most one progress, the newest. A new status goes out at once if the limit per second
// has room, while another line of the same status waits until it is due.
void PullThrottle::offer(const PullProgress& progress)
{
    // Compared before m_status is overwritten below.
    const bool change = m_status != progress.status;
    auto now = m_clock.now();
    if (change && m_held && room(now))
        send(now); // the last of the status before
    m_status = progress.status;
    m_held = progress;
    // The send above may have taken the last free place, so room is asked again. If there is none,
    // the new progress stays held for tick(), a later offer or flush().
    if (change ? room(now) : due(now))
        send(now);
}

// Sends what is held when no further line arrives to trigger it; pull_model calls it from
// keep_going.
void PullThrottle::tick()
{
    auto now = m_clock.now();
    if (m_held && due(now))
        send(now);
}

void PullThrottle::flush()
{
    // Ignores both the gap and the limit per second, so that the last progress is not lost at the
    // end of a pull.
    if (m_held)
        send(m_clock.now());
}

bool PullThrottle::room(TimePoint now) const
{
    // m_sent is a ring of the latest send times. Until it has filled up there is room; after that
    // m_next points at the oldest, and a new send has to wait until that one is a second old. This
    // allows at most m_sent.size() sends within a second, flush() aside.
    return m_count < m_sent.size() || now - m_sent[m_next] >= std::chrono::seconds(1);
}

bool PullThrottle::due(TimePoint now) const
{
    if (m_count == 0)
        return true;
    // The slot before m_next. Adding the size first keeps the unsigned index from wrapping below
    // zero: with, say, 4 slots and m_next at 0, (0 + 4 - 1) % 4 gives 3.
    auto last = m_sent[(m_next + m_sent.size() - 1) % m_sent.size()];
    return now - last >= k_pull_progress_gap && room(now);
}

// m_held must hold a value; the callers check this first.
void PullThrottle::send(TimePoint now)
{
    m_sent[m_next] = now;
    m_next = (m_next + 1) % m_sent.size();
    m_count = std::min(m_count + 1, m_sent.size());
    auto progress = std::move(*m_held);
    // Moving the value out does not empty an optional, so without this the same progress would
    // count as still held and be sent again.
    m_held.reset();
    m_emit(progress);
}

std::string error_answer_message(long status, std::string_view body)
{
    auto value = parse_json(body);
    if (value.ok() && value->is_object()) {
        if (auto it = value->find("error"); it != value->end() && it->is_string())
            return it->get<std::string>();
    }
    // Reached for a body that is not a JSON object with a string "error", such as a proxy's HTML
    // page: status 502 then reads "HTTP 502".
    return zuvo::format("HTTP {}", status);
}

Result<void> pull_model(const std::string& base, const std::string& tag, const std::atomic<bool>& cancel,
                        const PullStream::Emit& emit, const Clock& clock)
{
    auto client = new_ollama_client(base);
    ZUVO_TRY(client);
    OrderedJson request = OrderedJson::object();
    request["model"] = tag;
    request["stream"] = true;

    const auto url = client->base + "/api/pull";
    // Declared before the stream, whose callback refers to it.
    PullThrottle throttle(emit, clock);
    PullStream stream([&throttle](const PullProgress& p) { throttle.offer(p); }, url);
    std::string error_body;
    bool cancelled = false;
    StreamSinks sinks;
    sinks.on_body = [&](long status, std::string_view bytes) {
        if (status < 200 || status > 299) {
            // Cannot go below zero, as each append adds at most the room that is left. A larger
            // read fills the rest and stops the transfer; JSON cut off this way no longer parses,
            // and the message falls back to the status.
            auto room = k_max_pull_line - error_body.size();
            error_body.append(bytes.substr(0, room));
            return bytes.size() <= room;
        }
        // False after an error line or an over-long one, which ends the transfer without setting
        // cancelled.
        return stream.feed(bytes);
    };
    sinks.keep_going = [&] {
        // Remembered separately from the flag, because the stream can stop a transfer too. A
        // cancel that arrives after the last check does not turn a finished pull into a cancelled
        // one.
        if (cancel.load())
            cancelled = true;
        else
            throttle.tick();
        return !cancelled;
    };
    auto answer = client->streaming.post_stream(url, "application/json", dump(request), sinks);
    auto done = [&]() -> Result<void> {
        // Has to come first: a pull cancelled before any answer comes back from post_stream as a
        // success with status 0, and would be reported as "HTTP 0" further down.
        if (cancelled)
            return Error(k_pull_cancelled);
        if (!answer.ok())
            return Error(pull_connection_error(answer.error_text()));
        if (answer->status < 200 || answer->status > 299) {
            // A body that broke off counts as none.
            return Error(pull_ollama_error(error_answer_message(answer->status, answer->broken ? "" : error_body)));
        }
        // If the stream stopped itself, finish() knows the reason, so the connection is not
        // blamed.
        if (!stream.stopped() && answer->broken)
            return Error(pull_connection_error(zuvo::format("the connection broke: {}", *answer->broken)));
        return stream.finish();
    }();
    // The pages get the latest line before the command answers, however the pull ended.
    throttle.flush();
    return done;
}

std::vector<desktop::CommandSpec> pull_commands()
{
    return {
        {"ollama_pull", Runs::Task, {{"tag", desktop::ArgKind::Text}}, [](CommandContext& ctx) {
             ZUVO_ARG(tag, desktop::arg_string(ctx.call, "tag"));
             auto state = ctx.app.state<OllamaState>();
             // The entry goes with `job`, however the pull ends.
             auto job = state->pulls.begin(tag);
             if (!job)
                 return Outcome::failure(zuvo::format("'{}' is already downloading", tag));
             auto& app = ctx.app;
             // Blocks until the pull ends. The flag belongs to job, which therefore has to outlive
             // this call.
             auto done = pull_model(state->client().base, tag, *job->flag(), [&app](const PullProgress& p) {
                 app.emit("ollama:pull", dump(to_json(p)));
             });
             return Outcome::from(done);
         }},
        {"ollama_cancel_pull", Runs::Main, {{"tag", desktop::ArgKind::Text}}, [](CommandContext& ctx) {
             ZUVO_ARG(tag, desktop::arg_string(ctx.call, "tag"));
             // Asks for the stop and does not wait for it. The pull notices the flag at its next
             // keep_going check, and its own command then answers with k_pull_cancelled.
             ctx.app.state<OllamaState>()->pulls.cancel(tag);
             return Outcome::success();
         }},
    };
}

} // namespace zuvo::ollama
