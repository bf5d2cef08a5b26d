// The test support library: temp folders, environment, log capture, event recording, command calls.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "common/log.h"
#include "support/command_caller.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zuvo::test {

TempDir::TempDir(const std::string& prefix)
{
    // mkdtemp replaces the six X characters in this buffer, so it needs a writable string, which
    // holds the real folder name afterwards. Prefix "log" gives "zuvo-log-" plus six chosen
    // characters.
    std::string pattern = (std::filesystem::temp_directory_path() / ("zuvo-" + prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    path = pattern;
}

TempDir::~TempDir()
{
    // Every filesystem call here reports through ec instead of throwing, because an exception
    // leaving a destructor would end the test run. The walk visits a folder before entering it, so
    // the added owner rights are in place when it descends.
    std::error_code ec;
    // A test may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, const std::string& text) const
{
    // The name must be relative: joining an absolute path would discard the temp folder and write
    // outside it.
    auto file = path / name;
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // path is returned. Binary mode keeps line endings as given.
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name))
{
    // The old value is saved before the change, since setenv may invalidate the pointer from
    // getenv. A variable set to empty text still counts as set and is restored as such.
    if (const char* before = std::getenv(m_name.c_str()))
        m_before = before;
    if (value)
        ::setenv(m_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (m_before)
        ::setenv(m_name.c_str(), m_before->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

LogCapture::LogCapture()
{
    // The callback keeps a pointer to this object, so the destructor must remove it before the
    // lines and the mutex go away.
    log::set_capture([this](const std::string& line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line);
    });
}

LogCapture::~LogCapture() { log::set_capture({}); }

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<std::string> LogCapture::matching(std::string_view text) const
{
    std::vector<std::string> out;
    // Searches a copy from lines(), which takes the lock itself, so this method must not already
    // hold it.
    for (const auto& line : lines())
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

void RecordingSink::deliver(const std::string& target, const std::string& event, const std::string& payload)
{
    // Parsing with exceptions off lets a payload that is not JSON still be recorded, with its raw
    // text beside a discarded value. It runs before the lock to keep that short.
    OrderedJson parsed = OrderedJson::parse(payload, nullptr, false);
    std::lock_guard lock(m_mutex);
    m_events.push_back({target, event, payload, std::move(parsed)});
}

std::vector<RecordedEvent> RecordingSink::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<RecordedEvent> RecordingSink::named(const std::string& event) const
{
    std::vector<RecordedEvent> out;
    for (auto& e : events())
        if (e.name == event)
            out.push_back(e);
    return out;
}

std::vector<std::string> RecordingSink::lines() const
{
    std::vector<std::string> out;
    for (auto& e : events())
        out.push_back(e.target + "|" + e.name + "|" + e.text);
    return out;
}

void RecordingSink::clear()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

CommandCaller::CommandCaller(desktop::App& app, std::vector<desktop::CommandSpec> rows) : m_app(app), m_table(std::move(rows)) {}

desktop::Answer CommandCaller::call(const std::string& command, const std::string& args, const std::string& window,
                                    std::chrono::milliseconds limit)
{
    // Parsing throws on malformed args, so the error reaches the test before anything is
    // dispatched.
    desktop::Call call {window, command, OrderedJson::parse(args), nullptr};
    return run(std::move(call), limit);
}

desktop::Answer CommandCaller::call_raw(const std::string& command, desktop::RawBody body, const std::string& window,
                                        std::chrono::milliseconds limit)
{
    desktop::Call call {window, command, std::move(body), nullptr};
    return run(std::move(call), limit);
}

desktop::Answer CommandCaller::run(desktop::Call call, std::chrono::milliseconds limit)
{
    struct Slot {
        std::mutex mutex;
        std::optional<desktop::Answer> answer;
    };
    // Shared with the callback, because an answer arriving after the time limit would otherwise
    // write to a dead stack frame.
    auto slot = std::make_shared<Slot>();
    // Copied now because call is moved into dispatch, and the failure messages below still need
    // the name.
    std::string name = call.command;
    bool known = m_table.dispatch(m_app, std::move(call), [slot](desktop::Answer answer) {
        std::lock_guard lock(slot->mutex);
        slot->answer = std::move(answer);
    });
    if (!known)
        return desktop::Answer::failure_text(desktop::command_not_found(name));
    // Pending work is pumped before the lock is taken: a callback run inside process_pending locks
    // the same mutex and would deadlock. With a limit of 0 the condition is still tried once.
    bool answered = wait_until([&] {
        m_app.process_pending();
        std::lock_guard lock(slot->mutex);
        return slot->answer.has_value();
    }, limit, std::chrono::milliseconds(1));
    m_app.process_pending();
    if (!answered) {
        ADD_FAILURE() << "command " << name << " gave no answer";
        return desktop::Answer::failure_text("no answer");
    }
    std::lock_guard lock(slot->mutex);
    return *slot->answer;
}

// Calls the row's body directly and returns its outcome, with no dispatch, pumping or time limit.
// The first row with a matching name wins.
desktop::Outcome run_row(desktop::App& app, const std::vector<desktop::CommandSpec>& rows, std::string_view command,
                         OrderedJson args, const std::string& window)
{
    for (const auto& spec : rows) {
        if (spec.name == command) {
            desktop::Call call {window, std::string(command), std::move(args), nullptr};
            // Held to the row's declared arguments, as the table holds it.
            call.declared = &spec.args;
            desktop::CommandContext context {app, call};
            return spec.body(context);
        }
    }
    ADD_FAILURE() << "no command " << command;
    return desktop::Outcome::failure("missing");
}

} // namespace zuvo::test
