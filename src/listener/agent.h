// The summon listener's start entry: installed or refreshed from the page, removed by the uninstall,
// kicked at exit. On Linux an XDG autostart entry; the launchd form lies in agent_launchd.h.
// Safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/commands.h"

namespace zuvo::listener {

inline constexpr const char* k_agent_label = "com.rudozediziviz.zuvo.summon-listener";

class ListenerAgent {
public:
    virtual ~ListenerAgent() = default;
    // Installs or refreshes the entry and makes sure the listener runs.
    virtual Result<void> register_agent(const std::string& bundle_identifier) = 0;
    // Stops the listener and removes the entry.
    virtual Result<void> unregister_agent() = 0;
    // Starts the listener when the entry is installed; failures are one warning.
    virtual void kick() = 0;
};

// The realisation of this platform.
std::shared_ptr<ListenerAgent> system_listener_agent();

Result<void> register_listener_agent(const std::string& bundle_identifier);
Result<void> unregister_listener_agent();
void kick_listener_agent();

// $XDG_CONFIG_HOME/autostart/<label>.desktop (else ~/.config/...), or "HOME is not set".
Result<std::filesystem::path> agent_entry_path();

// Starts the listener now, detached.
Result<void> kickstart_listener();

// At exit: when no listener holds its lock and the entry is installed, start the listener so that the
// summon keeps working while the application is closed. Logs its one warning; never fails.
void hand_summon_to_listener();

// summon_listener_ensure.
std::vector<desktop::CommandSpec> commands();

} // namespace zuvo::listener
