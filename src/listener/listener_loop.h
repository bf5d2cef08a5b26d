// The summon listener's pass: looks at the running lock, the settings file and the keyboard
// permission, and switches between resting, Hold-Y and the chord. Runs on the listener thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/settings.h"

namespace zuvo::listener {

struct ListenerMode {
    enum class Kind { Resting, HoldY, Shortcut };
    Kind kind = Kind::Resting;
    std::uint32_t threshold_ms = 0; // HoldY
    std::string chord;              // Shortcut
    bool operator==(const ListenerMode&) const = default;

    static ListenerMode resting() { return {}; }
    static ListenerMode hold_y(std::uint32_t t) { return {Kind::HoldY, t, {}}; }
    static ListenerMode shortcut(std::string chord) { return {Kind::Shortcut, 0, std::move(chord)}; }
};

// What a pass reads and does; the listener's real world or a test's script.
class ListenerPorts {
public:
    virtual ~ListenerPorts() = default;
    virtual bool running_lock_held() = 0;
    // The settings file's modification time in nanoseconds; none when it cannot be examined.
    virtual std::optional<std::int64_t> settings_mtime() = 0;
    // The settings file's text; none when it is missing or unreadable.
    virtual std::optional<std::string> read_settings() = 0;
    virtual bool accessibility_trusted() = 0;
    // The listener's own Hold-Y press is not Idle.
    virtual bool pressing() = 0;
    virtual void clear_last_open() = 0;
    // Rest: unregister, then the Hold-Y detector off.
    virtual void unregister_shortcuts() = 0;
    virtual void disable_hold_y() = 0;
    // Starts (or re-arms) Hold-Y with the hold time; the error's message when it cannot.
    virtual std::optional<std::string> start_hold_y(std::uint32_t threshold_ms) = 0;
    virtual void listen_for_shortcut(const std::string& chord) = 0;
};

// The summon section of a settings file's text, read as the application reads the file: defaults
// for a missing, unreadable or invalid file (no log line), then sanitised.
settings::Summon summon_section_of(const std::optional<std::string>& text);

// The text of settings.json in `folder` as the settings store reads it: none when it is missing,
// unreadable, not a regular file (a pipe in its place is refused at once) or past the store's bound.
std::optional<std::string> read_settings_file(const std::filesystem::path& folder);

class ListenerLoop {
public:
    void pass(ListenerPorts&);

    const ListenerMode& mode() const { return m_current; }
    std::uint32_t passes() const { return m_passes; }

private:
    settings::Summon m_summon;
    std::optional<std::int64_t> m_settings_mtime;
    bool m_trusted = false;
    ListenerMode m_current;
    std::uint32_t m_passes = 0;
    bool m_force = true;
};

} // namespace zuvo::listener
