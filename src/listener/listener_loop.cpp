// One pass of the summon listener, free of threads and clocks so that every rule can be tried alone.
#include "listener/listener_loop.h"

#include "common/file_io.h"
#include "common/log.h"
#include "desktop/store.h"

namespace zuvo::listener {

namespace {

constexpr const char* k_target = "app_lib::listener::run";

bool same_kind(const ListenerMode& a, const ListenerMode& b) { return a.kind == b.kind; }

bool wants_switch(const ListenerMode& desired, const ListenerMode& current, bool pressing)
{
    using Kind = ListenerMode::Kind;
    if (!same_kind(desired, current))
        return !(desired.kind == Kind::Resting && pressing); // rest once the press is over
    switch (desired.kind) {
    case Kind::HoldY: return desired.threshold_ms != current.threshold_ms;
    case Kind::Shortcut: return desired.chord != current.chord;
    case Kind::Resting: return false;
    }
    return false;
}

} // namespace

settings::Summon summon_section_of(const std::optional<std::string>& text)
{
    return settings::settings_of_file_text(text).summon;
}

std::optional<std::string> read_settings_file(const std::filesystem::path& folder)
{
    // As the application's store reads it: a file past the bound is damaged, so the defaults.
    auto text = read_regular_file(folder / settings::k_settings_file, desktop::k_max_store_file);
    if (!text.ok())
        return std::nullopt;
    return std::move(text).value();
}

void ListenerLoop::pass(ListenerPorts& ports)
{
    const bool held = ports.running_lock_held();
    ListenerMode desired;
    if (held) {
        ports.clear_last_open(); // the first summon after the application quits opens it at once
        desired = ListenerMode::resting();
    } else {
        if (m_force || m_passes % 10 == 0) {
            std::optional<std::int64_t> mtime = ports.settings_mtime();
            if (m_force || mtime != m_settings_mtime)
                m_summon = summon_section_of(ports.read_settings());
            m_settings_mtime = mtime;
            bool trusted = ports.accessibility_trusted();
            if (m_force || trusted != m_trusted)
                log::info(k_target, "summon listener: Accessibility granted: {}", trusted);
            m_trusted = trusted;
        }
        if (m_trusted && m_summon.mode == settings::SummonMode::LongpressY)
            desired = ListenerMode::hold_y(m_summon.threshold_ms);
        else
            desired = ListenerMode::shortcut(m_summon.chord);
    }

    ++m_passes;
    const bool pressing = ports.pressing();
    if (wants_switch(desired, m_current, pressing)) {
        ports.unregister_shortcuts();
        switch (desired.kind) {
        case ListenerMode::Kind::Resting:
            ports.disable_hold_y();
            log::info(k_target, "Zuvo is running; summon listener resting");
            break;
        case ListenerMode::Kind::HoldY:
            if (auto error = ports.start_hold_y(desired.threshold_ms)) {
                log::warn(k_target, "summon listener: Hold-Y unavailable ({}); using the shortcut", *error);
                ports.listen_for_shortcut(m_summon.chord);
            } else {
                log::info(k_target, "summon listener: listening for Hold-Y");
            }
            break;
        case ListenerMode::Kind::Shortcut:
            ports.disable_hold_y();
            ports.listen_for_shortcut(desired.chord);
            break;
        }
        m_current = desired; // a failed Hold-Y start waits for the next change of the desired mode
    }
    m_force = held;
}

} // namespace zuvo::listener
