// Settings: the user's configuration record, its reading rules, sanitiser, JSON forms and settings.json.
// Thread affinity: the functions are pure or go through the store facility (any thread); SettingsState
// is safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "desktop/store.h"

namespace zuvo::desktop {
class App;
} // namespace zuvo::desktop

namespace zuvo::settings {

inline constexpr const char* k_settings_file = "settings.json";
inline constexpr const char* k_settings_key = "settings";
inline constexpr const char* k_default_chord = "CommandOrControl+Shift+Y";

enum class SummonMode : std::uint8_t { LongpressY = 0, Chord = 1 };

// "LongpressY" / "Chord", as log lines print the mode.
std::string_view summon_mode_name(SummonMode);
// "longpress-y" / "chord", as JSON carries it.
std::string_view summon_mode_json(SummonMode);

struct Summon {
    SummonMode mode = SummonMode::LongpressY;
    std::uint32_t threshold_ms = 400;
    std::string chord = k_default_chord;
    bool operator==(const Summon&) const = default;
};

struct FinalPassSettings {
    bool enabled = true;
    std::uint32_t timeout_seconds = 20;
    bool operator==(const FinalPassSettings&) const = default;
};

struct MicrophoneSettings {
    std::optional<std::string> device;
    bool operator==(const MicrophoneSettings&) const = default;
};

struct LlmSettings {
    std::optional<std::string> model_id;
    bool operator==(const LlmSettings&) const = default;
};

struct AppearanceSettings {
    bool animations = true;
    bool operator==(const AppearanceSettings&) const = default;
};

struct Settings {
    Summon summon;
    FinalPassSettings final_pass;   // JSON "finalPass"
    MicrophoneSettings microphone;
    LlmSettings llm;
    AppearanceSettings appearance;
    bool operator==(const Settings&) const = default;
};

// Builds a record from a stored or received value: object or array form, exact member names, defaults
// for what is missing, and any wrong type fails the whole record.
Result<Settings> settings_from_value(const Json& value);
Result<Settings> settings_from_value(const OrderedJson& value);

// Applies the limits: hold time 250..900, time limit 5..120, chord/device/model id trimmed,
// model id cut to 100 code points (the device name is kept whole), empty texts absent (an empty chord
// is the default).
Settings sanitize_settings(Settings);

// The reply and event form: compact JSON in declaration order.
std::string settings_to_json(const Settings&);
OrderedJson settings_to_ordered(const Settings&);
// The stored form: members sorted by name.
Json settings_to_value(const Settings&);

// settings.json, read once at start-up: the defaults when the file, the member or its value is
// missing or unreadable. Never fails; logs the mode and hold time it settled on.
Settings load_settings(desktop::Stores&);
// The record a settings.json text holds, read as load_settings reads the file (the store's parser: a
// member repeated in an object keeps its last value): the defaults when there is no text, it is not
// one JSON object, or the member or its value is missing or invalid; then sanitised. No log line.
Settings settings_of_file_text(const std::optional<std::string>& text);
Settings load_settings(desktop::App&);
// The record as the member "settings" of settings.json, for a write of several store files.
desktop::MemberSave settings_member(const Settings&);
// Writes the record under "settings" and saves settings.json now; the error is the store's text.
Result<void> save_settings(desktop::Stores&, const Settings&);
Result<void> save_settings(desktop::App&, const Settings&);

// The current record of the running application.
class SettingsState {
public:
    explicit SettingsState(Settings settings) : m_settings(std::move(settings)) {}
    Settings get() const
    {
        std::lock_guard lock(m_mutex);
        return m_settings;
    }
    void set(Settings settings)
    {
        std::lock_guard lock(m_mutex);
        m_settings = std::move(settings);
    }

private:
    mutable std::mutex m_mutex;
    Settings m_settings;
};

} // namespace zuvo::settings
