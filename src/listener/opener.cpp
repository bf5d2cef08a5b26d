// Opening the application from the listener.
#include "listener/opener.h"

#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/thread.h"

namespace zuvo::listener {

namespace fs = std::filesystem;

namespace {

// The openings log under this target; the reaping functions below use "app_lib::listener".
constexpr const char* k_target = "app_lib::listener::run";
constexpr auto k_throttle = std::chrono::seconds(15);

// The match is exact and on the last extension only: "b.c.app" passes, "A.APP" does not.
bool has_app_extension(const fs::path& folder)
{
    std::string name = folder.filename().string();
    if (name.empty() || name == "..")
        return false;
    auto dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension, so ".app" alone is no bundle.
    if (dot == std::string::npos || dot == 0)
        return false;
    return name.substr(dot + 1) == "app";
}

} // namespace

std::optional<fs::path> find_app_bundle(const fs::path& executable)
{
    fs::path folder = executable;
    // From /Applications/X.app/Contents/MacOS/x the steps give MacOS, then Contents, then X.app.
    for (int step = 0; step < 3; ++step) {
        fs::path parent = folder.parent_path();
        // A path that is too short ends here: the parent of a bare name is empty, and the root is
        // its own parent.
        if (parent.empty() || parent == folder)
            return std::nullopt;
        folder = parent;
    }
    if (!has_app_extension(folder))
        return std::nullopt;
    return folder;
}

SummonCommand summon_command_of(fs::path program)
{
    // The path is checked when a summon comes, so an unknown path fails that summon and not the
    // setup.
    return [program]() -> Result<process::Command> {
        if (program.empty())
            return Error("cannot find Zuvo: the program's path is not known");
#ifdef __APPLE__
        if (auto bundle = find_app_bundle(program))
            return process::Command("/usr/bin/open", {"-n", "-a", bundle->string(), "--args", "--summon"});
#endif
        return process::Command(program.string(), {"--summon"});
    };
}

void reap_open_child(process::Child& child)
{
    // Blocks until the child ends, so it needs a thread of its own.
    auto ended = child.wait();
    if (!ended.ok())
        log::warn("app_lib::listener", "opening Zuvo: {}", ended.error_text());
    else if (!ended->success())
        log::warn("app_lib::listener", "opening Zuvo failed: {}", process::status_words(*ended));
}

ReaperStart detached_reaper_start()
{
    // Lives as long as the opened application; nothing waits for it.
    return [](std::function<void()> reap) { start_named("zuvo-open-reaper", [reap](std::stop_token) { reap(); }).detach(); };
}

Openings::Openings(SummonCommand command, const Clock& clock, ReaperStart start_reaper)
    : m_command(std::move(command)), m_clock(clock), m_start_reaper(std::move(start_reaper))
{
}

Openings::~Openings()
{
    std::lock_guard lock(m_mutex);
    // Only children without a reaper thread are here; the others belong to their thread's
    // callback.
    for (auto& child : m_leftovers)
        child.release(); // not the held child's kill of its process group
}

bool Openings::open_app_for_summon()
{
    std::lock_guard lock(m_mutex); // a Hold-Y and a chord summon at the same moment open once
    auto now = m_clock.now();
    if (m_last_open) {
        // A clock reading before the last opening counts as still throttled.
        if (now < *m_last_open)
            return false;
        // The cast cuts off fractions: 14.9 s becomes 14 and is refused, exactly 15 s passes.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - *m_last_open) < k_throttle)
            return false;
    }
    log::info(k_target, "summon while Zuvo is closed; opening Zuvo");
    auto command = m_command();
    // Both failure returns come before m_last_open is set, so the next summon may try again at
    // once.
    if (!command.ok()) {
        log::warn(k_target, "{}", command.error_text());
        return false;
    }
    // Its own session: stopping the listener never ends the application it opened.
    auto child = process::Child::spawn_in_session(*command);
    if (!child.ok()) {
        log::warn(k_target, "cannot open Zuvo: {}", child.error_text());
        return false;
    }
    // std::function needs a callable that can be copied, so the child is shared by pointer. The
    // reference kept here lets the catch block take the child back.
    auto opened = std::make_shared<process::Child>(std::move(*child));
    try {
        m_start_reaper([opened] { reap_open_child(*opened); });
    } catch (const std::system_error&) {
        m_leftovers.push_back(std::move(*opened)); // reaped by the loop instead
    }
    // Set even when no reaper could be started, because the application was opened all the same.
    m_last_open = now;
    return true;
}

void Openings::clear()
{
    std::lock_guard lock(m_mutex);
    m_last_open.reset();
}

bool Openings::throttle_over() const
{
    std::lock_guard lock(m_mutex);
    return !m_last_open || m_clock.now() - *m_last_open >= k_throttle;
}

void Openings::reap_leftovers()
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_leftovers.begin(); it != m_leftovers.end();) {
        // try_wait() does not block, so a summon waiting for the mutex is not held up by a running
        // application.
        if (auto ended = it->try_wait()) {
            if (!ended->success())
                log::warn("app_lib::listener", "opening Zuvo failed: {}", process::status_words(*ended));
            it = m_leftovers.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace zuvo::listener
