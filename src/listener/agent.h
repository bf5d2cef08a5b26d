// The summon listener's start entry (an XDG autostart entry) and its kickstart: a detached start of
// "<exe> --summon-listener", which keeps itself single through its own lock. Safe from any thread.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace zuvo::listener {

inline constexpr const char* k_agent_label = "com.rudozediziviz.zuvo.summon-listener";

// $XDG_CONFIG_HOME/autostart/<label>.desktop (else ~/.config/...), or "HOME is not set".
Result<std::filesystem::path> agent_entry_path();

// Starts the listener now, detached.
Result<void> kickstart_listener();

// At exit: when no listener holds its lock and the entry is installed, start the listener so that the
// summon keeps working while the application is closed. Logs its one warning; never fails.
void hand_summon_to_listener();

} // namespace zuvo::listener
