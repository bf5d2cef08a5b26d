// Opening the application for a summon while it is closed: at most once every 15 seconds, the
// opened application reaped and its failure logged. Safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/process.h"
#include "common/result.h"

namespace zuvo::listener {

// The bundle folder three steps above the executable when its name ends in ".app", else none.
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& executable);

// What a summon runs: "/usr/bin/open -n -a <bundle> --args --summon" for a bundle on macOS, else the
// Zuvo executable `program` itself with "--summon". An empty `program` (its path could not be found)
// fails with "cannot find Zuvo: {}".
using SummonCommand = std::function<Result<process::Command>()>;
SummonCommand summon_command_of(std::filesystem::path program);

// Waits for the opened application and logs how it ended when that was a failure.
void reap_open_child(process::Child& child);

// Starts the thread that waits for an opened application; throws std::system_error when it cannot.
using ReaperStart = std::function<void(std::function<void()>)>;
ReaperStart detached_reaper_start();

class Openings {
public:
    explicit Openings(SummonCommand command, const Clock& clock = Clock::real(), ReaperStart start_reaper = detached_reaper_start());
    // The applications still held are left running: the listener never ends one it opened.
    ~Openings();
    Openings(const Openings&) = delete;
    Openings& operator=(const Openings&) = delete;

    // The summon callback: opens the application unless it was opened less than 15 s ago. Answers
    // whether it opened it now.
    bool open_app_for_summon();
    // Forgets the last opening (the running lock was seen held).
    void clear();
    // Whether an opening happened and 15 s have passed since (none counts as over).
    bool throttle_over() const;
    // Reaps openings whose reaper thread could not be started (the loop calls it every pass).
    void reap_leftovers();

private:
    SummonCommand m_command;
    const Clock& m_clock;
    ReaperStart m_start_reaper;
    mutable std::mutex m_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_last_open;
    std::vector<process::Child> m_leftovers;
};

} // namespace zuvo::listener
