// The summon listener's setup step, its ports over the real lock files, settings file, key hook
// and shortcuts, and the loop thread.
#include "listener/listener_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/app_paths.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/process.h"
#include "common/thread.h"
#include "desktop/app_builder.h"
#include "desktop/chord.h"
#include "desktop/facilities.h"
#include "desktop/shortcuts.h"
#include "desktop/x11_display_watch.h"
#include "hotkey/hook.h"
#include "hotkey/x11_key_tap.h"
#include "listener/listener_loop.h"
#include "listener/listener_stop.h"
#include "listener/program_watch.h"
#include "listener/running_lock.h"
#include "platform/keyboard_access.h"
#include "settings/settings.h"

namespace zuvo::listener {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_target = "app_lib::listener::run";
constexpr auto k_pass_sleep = std::chrono::milliseconds(100);
constexpr int k_register_attempts = 7;
constexpr auto k_register_retry = std::chrono::milliseconds(150);
// How long the exit waits for a pass under way (a chord registration retries for about a second).
constexpr auto k_stop_wait = std::chrono::seconds(5);
// How long a new program file's listener gets to take the lock before this one goes on.
constexpr auto k_handover_wait = std::chrono::seconds(10);
// How long a listener waits for its X display to answer before it ends (a server still starting).
constexpr auto k_display_wait = std::chrono::seconds(5);

// The loop's stop at exit: it ends between passes, before the static destructors run under it.
struct LoopStop {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop_requested = false;
    bool ended = false;
};

class RealPorts final : public ListenerPorts {
public:
    RealPorts(desktop::App& app, fs::path folder, std::shared_ptr<hotkey::HookState> hook, std::shared_ptr<Openings> openings)
        : m_app(app), m_folder(std::move(folder)), m_running_lock(m_folder / k_running_lock), m_hook(std::move(hook))
        , m_openings(std::move(openings))
    {
    }

    bool running_lock_held() override { return m_running_lock.held(); }

    std::optional<std::int64_t> settings_mtime() override
    {
        struct stat st {};
        if (::stat((m_folder / settings::k_settings_file).c_str(), &st) != 0)
            return std::nullopt;
        return std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }

    std::optional<std::string> read_settings() override { return read_settings_file(m_folder); }

    bool accessibility_trusted() override { return platform::system_keyboard_access()->accessibility_trusted(); }

    bool pressing() override { return m_hook->shared()->press_state().kind != hotkey::PressKind::Idle; }

    void clear_last_open() override { m_openings->clear(); }

    void unregister_shortcuts() override
    {
        if (auto shortcuts = m_app.states().try_get<desktop::GlobalShortcuts>())
            (void)shortcuts->unregister_all(); // nothing registered is fine too
    }

    void disable_hold_y() override { m_hook->shared()->disable_hook(); }

    // Off for a listener that hands over to another: its grabs go, so that the other one gets them.
    void stop_listening()
    {
        unregister_shortcuts();
        disable_hold_y();
    }

    std::optional<std::string> start_hold_y(std::uint32_t threshold_ms) override
    {
        std::weak_ptr<hotkey::HookShared> shared = m_hook->shared();
        auto openings = m_openings;
        auto error = hotkey::start_hook(*m_hook, [shared, openings] {
            // X11 grabs are exclusive: the opened application must be able to take the Y key.
            if (openings->open_app_for_summon())
                if (auto s = shared.lock())
                    s->release_grabs();
        });
        if (error)
            return error->message;
        m_hook->shared()->set_hold_time(threshold_ms);
        m_hook->shared()->enable();
        return std::nullopt;
    }

    void listen_for_shortcut(const std::string& chord) override
    {
        // Registration goes through the UI thread, where the shortcut handlers run.
        listener::listen_for_shortcut(m_app, chord, *m_openings);
    }

    // The Y grabs given up for an opening that never took the running lock come back once the
    // throttle is over, so the next summon is seen.
    void take_back_grabs()
    {
        auto shared = m_hook->shared();
        if (shared->enabled() && shared->grabs_released() && m_openings->throttle_over())
            shared->enable();
    }

private:
    desktop::App& m_app;
    fs::path m_folder;
    LockProbe m_running_lock;
    std::shared_ptr<hotkey::HookState> m_hook;
    std::shared_ptr<Openings> m_openings;
};

// Whether the listener lock in the folder is still the file this process locked. A folder that was
// removed or replaced leaves the listener with nothing to serve: it would go on taking Y (or the chord)
// from whatever X server answers at its display later.
// `held` is the locked descriptor's fstat, taken once: the file behind it never changes.
bool lock_file_is_ours(const fs::path& lock_path, const struct stat& held)
{
    return file_id(lock_path) == FileId {held.st_dev, held.st_ino};
}

// Whether the data folder is there (a folder, or a link to one).
bool folder_present(const fs::path& folder)
{
    std::error_code ec;
    return fs::is_directory(folder, ec);
}

ProgramFiles program_files(const fs::path& program)
{
    auto listener = listener_program_of(program);
    return {file_id(program), listener ? file_id(*listener) : std::nullopt};
}

// How a hand-over ended.
enum class Handover {
    Done,    // another listener holds the lock now: this one is to end
    TooSlow, // the new program did not take the lock in time; this one goes on
    Failed,  // it could not start or it ended; this one goes on
    Stopped, // this process is being stopped (an uninstall, the session's end): the new program went too
};

// An upgrade renamed a new program file over ours: the new program listens in our place. Our lock goes
// first so that the new listener can take it. When the new program does not take it, this listener
// takes its lock back and goes on.
Handover hand_over_to(const fs::path& program, RealPorts& ports, int lock_fd, const struct stat& lock_file, LoopStop& stop)
{
    auto lock_taken = [&] { return flock_holder(FileId {lock_file.st_dev, lock_file.st_ino}).has_value(); };
    auto stop_requested = [&] {
        std::lock_guard lock(stop.mutex);
        return stop.stop_requested;
    };
    log::info(k_target, "summon listener: {} was replaced; the new program takes over", program.string());
    ports.stop_listening();
    ::flock(lock_fd, LOCK_UN);
    std::string failure;
    Handover outcome = Handover::Failed;
    auto started = process::Child::spawn_in_session(process::Command(program.string(), {"--summon-listener"}));
    if (started.ok()) {
        const auto deadline = Clock::real().now() + k_handover_wait;
        for (;;) {
            // Stopped while the lock is free: whoever stops us finds no other listener, so none may run on.
            if (stop_requested()) {
                started->kill_and_reap();
                return Handover::Stopped;
            }
            if (lock_taken()) {
                started->release(); // ours ends now; the new listener runs on in its own session
                return Handover::Done;
            }
            if (auto ended = started->try_wait()) {
                failure = process::status_words(*ended);
                break;
            }
            if (Clock::real().now() >= deadline) {
                failure = "it did not take the lock in time";
                outcome = Handover::TooSlow;
                break;
            }
            Clock::real().sleep_for(std::chrono::milliseconds(20));
        }
        started->kill_and_reap(); // started late: it must not take the lock behind our back
    } else {
        failure = started.error_text();
    }
    // Another listener may have taken the lock meanwhile: then that one serves.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0)
        return Handover::Done;
    log::warn(k_target, "summon listener: the new program did not take over ({}); this one goes on{}", failure,
        outcome == Handover::TooSlow ? " and tries it again later" : "");
    return outcome;
}

// The X display the listener serves (DISPLAY). Once its server has ended, so has the session: the
// grabs went with it, and the next login starts a listener of its own, which needs our lock. A display
// that does not answer yet is waited for a little while.
class DisplayPresence {
public:
    enum class Look { Present, Waiting, Gone };

    Look look()
    {
        if (m_watch) {
            if (m_watch->alive())
                return Look::Present;
            m_watch.reset();
            log::warn(k_target, "summon listener: the X server of display {} has ended; the listener ends", display_name());
            return Look::Gone;
        }
        auto opened = desktop::x11::DisplayWatch::open();
        if (opened.ok()) {
            m_watch = std::move(opened).value();
            return Look::Present;
        }
        if (Clock::real().now() - m_since < k_display_wait)
            return Look::Waiting;
        log::warn(k_target, "summon listener: the X display {} does not answer ({}); the listener ends", display_name(), opened.error_text());
        return Look::Gone;
    }

private:
    static std::string display_name()
    {
        const char* name = std::getenv("DISPLAY");
        return name && *name ? name : "(DISPLAY is not set)";
    }

    std::unique_ptr<desktop::x11::DisplayWatch> m_watch;
    std::chrono::steady_clock::time_point m_since = Clock::real().now();
};

void run_summon_listener(desktop::App& app, fs::path folder, fs::path program, int lock_fd, LoopStop& stop)
{
    // lock_fd is held open for the life of the process: the lock is ours until we end
    auto hook = std::make_shared<hotkey::HookState>(hotkey::x11_tap_runner());
    auto openings = std::make_shared<Openings>(summon_command_of(program));
    RealPorts ports(app, folder, hook, openings);
    ListenerLoop loop;
    const fs::path lock_path = folder / k_listener_lock;
    struct stat held {};
    const bool held_known = ::fstat(lock_fd, &held) == 0;
    ProgramWatch watch(program_files(program));
    DisplayPresence display;
    auto rest = [&] {
        std::unique_lock lock(stop.mutex);
        return Clock::real().wait_for(stop.changed, lock, k_pass_sleep, [&] { return stop.stop_requested; });
    };
    for (std::uint64_t pass = 1;; ++pass) {
        if (!held_known || !lock_file_is_ours(lock_path, held)) {
            log::warn(k_target, "summon listener: {} is gone; the listener ends", lock_path.string());
            app.exit(0);
            return;
        }
        switch (display.look()) {
        case DisplayPresence::Look::Present: break;
        case DisplayPresence::Look::Waiting:
            // No pass: a chord refused for want of a display would stay refused once it answers.
            if (rest())
                return;
            continue;
        case DisplayPresence::Look::Gone: app.exit(0); return;
        }
        // About once a second, never in the middle of a press.
        if (pass % 10 == 0 && !program.empty() && !ports.pressing()) {
            switch (watch.check(program_files(program), Clock::real().now())) {
            case ProgramWatch::Action::None: break;
            case ProgramWatch::Action::End:
                // Removed with its package: the summon would only find it missing. Our grabs and lock go with us.
                log::warn(k_target, "summon listener: {} is gone; the listener ends", program.string());
                app.exit(0);
                return;
            case ProgramWatch::Action::HandOver:
                switch (hand_over_to(program, ports, lock_fd, held, stop)) {
                case Handover::Done: app.exit(0); return;
                case Handover::Stopped: return;
                case Handover::TooSlow: watch.handover_failed(true, Clock::real().now()); break;
                case Handover::Failed: watch.handover_failed(false, Clock::real().now()); break;
                }
                loop = ListenerLoop(); // listens again from the start: the hand-over turned it all off
                break;
            }
        }
        try {
            loop.pass(ports);
            if (loop.mode().kind == ListenerMode::Kind::HoldY)
                ports.take_back_grabs();
            openings->reap_leftovers();
        } catch (const std::exception& e) {
            log::error(k_target, "summon listener pass failed: {}", e.what());
        }
        if (rest())
            return;
    }
}

} // namespace

void listen_for_shortcut(desktop::App& app, const std::string& chord, Openings& openings, const Clock& clock)
{
    auto parsed = desktop::parse_chord(chord);
    if (!parsed.ok()) {
        log::warn(k_target, "summon listener: invalid shortcut '{}'", chord);
        return;
    }
    auto shortcuts = app.states().try_get<desktop::GlobalShortcuts>();
    if (!shortcuts) {
        log::warn(k_target, "summon listener: could not register '{}': {}", chord, "system-wide shortcuts are not available");
        return;
    }
    // The application that just quit may still hold the chord until the X server has seen it go.
    Result<void> registered = Error("not tried");
    for (int attempt = 1; attempt <= k_register_attempts; ++attempt) {
        registered = shortcuts->register_chord(*parsed, [&openings](desktop::ShortcutState state) {
            if (state == desktop::ShortcutState::Pressed)
                (void)openings.open_app_for_summon();
        });
        if (registered.ok() || attempt == k_register_attempts)
            break;
        clock.sleep_for(k_register_retry);
    }
    if (!registered.ok()) {
        log::warn(k_target, "summon listener: could not register '{}': {}", chord, registered.error_text());
        return;
    }
    log::info(k_target, "summon listener: listening for the shortcut");
}

std::optional<fs::path> listener_program_of(const fs::path& program)
{
    const fs::path folder = program.parent_path();
    for (const fs::path& candidate : {folder / k_listener_program, folder / ".." / "lib" / "zuvo" / k_listener_program}) {
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.lexically_normal();
    }
    return std::nullopt;
}

void run_listener_application(fs::path program)
{
    desktop::AppBuilder builder;
    // The log file goes only into a data folder that is there: the listener never makes that folder.
    auto data = app_data_dir();
    auto log_dir = app_log_dir();
    std::optional<fs::path> log_file;
    if (data.ok() && folder_present(*data) && log_dir.ok())
        log_file = *log_dir / "summon-listener.log";
    builder.step("logging", desktop::logging_facility(log_file, 40'000))
        .step("global shortcuts", [](desktop::App& app) {
            desktop::install_global_shortcuts(app);
            return success();
        });
    auto built = builder.build();
    if (!built.ok()) {
        std::fprintf(stderr, "error while building the summon listener: %s\n", built.error_text().c_str());
        std::exit(1);
    }
    auto& app = **built;
    app.route_exit_signals();
    app.set_setup([program](desktop::App& a) { return start_summon_listener(a, program); });
    std::exit(app.run());
}

Result<void> start_summon_listener(desktop::App& app, fs::path program)
{
    // An accessory application (no Dock icon) has no counterpart here: the listener has no windows.
    // The data folder is found, never made: once it was deleted (an uninstall with its data, a removed
    // test folder) nothing is left to serve, and a listener that made it again would listen on.
    auto folder = app_data_dir();
    ZUVO_TRY(folder);
    if (!folder_present(*folder)) {
        log::warn(k_target, "summon listener: {} is missing; the listener ends", folder->string());
        app.exit(0);
        return success();
    }
    // Folders of earlier versions were made for everyone to read.
    if (auto tightened = make_private(*folder, k_web_data_folder); !tightened.ok())
        log::warn(k_target, "summon listener: {}", tightened.error_text());
    fs::path lock_path = *folder / k_listener_lock;
    // Held by a process of another user: that is no listener of this user's, and it is not waited for.
    auto tried = try_lock_file(lock_path, [&](const std::string& holder) {
        log::warn(k_target, "summon listener: {} is held by {}, not by this user's listener; a new lock file takes its place",
            lock_path.string(), holder);
    });
    if (tried.outcome == LockTry::Outcome::Failed)
        return tried.error;
    if (tried.outcome == LockTry::Outcome::Busy) {
        log::info(k_target, "summon listener already running; this copy exits");
        std::exit(0);
    }
    UniqueFd lock = std::move(tried.fd);
    int fd = lock.get();
    auto stop = std::make_shared<LoopStop>();
    try {
        start_named("zuvo-summon-listener", [&app, dir = *folder, program, fd, stop](std::stop_token) {
            struct Ended {
                LoopStop& stop;
                ~Ended()
                {
                    std::lock_guard lock(stop.mutex);
                    stop.ended = true;
                    stop.changed.notify_all();
                }
            } ended {*stop};
            run_summon_listener(app, dir, program, fd, *stop);
        }, {k_target, "summon listener"}).detach();
    } catch (const std::system_error& e) {
        return Error(zuvo::format("cannot start the summon listener: {}", e.what()));
    }
    (void)lock.release(); // the loop holds it for the life of the process
    // The process ends by exit(): the loop stops first, so no pass runs while the statics go. A pass
    // that does not end in time is left behind rather than holding up the exit.
    app.add_exit_hook([stop] {
        std::unique_lock lock(stop->mutex);
        stop->stop_requested = true;
        stop->changed.notify_all();
        (void)stop->changed.wait_for(lock, k_stop_wait, [&] { return stop->ended; });
    });
    log::info(k_target, "summon listener started");
    return success();
}

} // namespace zuvo::listener
