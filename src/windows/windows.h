// The mascot and chat windows: creation and placement, the chat that follows the mascot, and the
// window commands show_chat, hide_chat and focus_chat.
// Thread affinity: UI thread only.
#pragma once

#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "desktop/app.h"
#include "desktop/commands.h"
#include "desktop/window.h"
#include "windows/placement.h"

namespace zuvo::windows {

inline constexpr const char* k_mascot = "mascot";
inline constexpr const char* k_chat = "chat";
inline constexpr const char* k_state_file = "window-state.json";
inline constexpr const char* k_position_key = "mascot_position";

desktop::WindowOptions mascot_options();
desktop::WindowOptions chat_options();

// The work area of every monitor, in the order the system lists them.
std::vector<WorkArea> monitor_work_areas(const desktop::WindowHost&);
WorkArea primary_work_area(const desktop::WindowHost&, const std::vector<WorkArea>& areas);

// The window steps of the setup step: ChatFollowState, then the mascot created, placed and shown,
// then the chat created hidden, then the log line. Answers the mascot's position.
Result<Point> create_windows(desktop::App&, Clock& clock = Clock::real());

// Window-event handlers (exposed for tests over a fake host).
void on_mascot_event(desktop::App&, desktop::WindowEvent&, Clock&);
void on_chat_event(desktop::App&, desktop::WindowEvent&, Clock&);

Result<void> show_chat(desktop::App&, Clock& clock = Clock::real());
Result<void> hide_chat(desktop::App&);
// Focuses the chat; a hidden chat is placed and shown first, as show_chat does.
Result<void> focus_chat(desktop::App&, Clock& clock = Clock::real());

std::vector<desktop::CommandSpec> commands();

} // namespace zuvo::windows
