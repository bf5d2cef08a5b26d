// The real application's start order: its builder's facilities, managed states and handlers, and
// the steps of its setup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/run_app.h"
#include "lib/setup_app.h"

using namespace zuvo;

TEST(StartOrder, facilities_then_states_then_handlers)
{
    char program[] = "zuvo";
    char* argv[] = {program, nullptr};
    auto names = lib::application_builder(1, argv, lib::build_app_context()).step_names();
    EXPECT_EQ(names, (std::vector<std::string> {
        // Facilities. "test endpoints" reads the automation's addresses once logging is up; the
        // web views are our framework's, installed once the facilities the pages reach exist.
        "single instance", "logging", "test endpoints", "store", "global shortcuts", "web requests",
        "start at login", "dialogs", "web views",
        // The six managed states.
        "AudioState", "DownloadState", "UpdateState", "SttState", "OllamaState", "FinalPassState",
        // Handlers.
        "command dispatcher", "menu handler", "setup",
    }));
}

TEST(StartOrder, setup_steps)
{
    std::vector<std::string> names;
    for (auto& step : lib::setup_steps())
        names.push_back(step.name);
    // The accessory policy has no step on Linux. "summon states" registers HookState and NoticeState;
    // "windows" registers ChatFollowState before it creates the windows; "tray" builds the menu first;
    // "package check" asks, off the UI thread, what the uninstall confirmation will say. "updates
    // folder" goes before any page can start a download.
    EXPECT_EQ(names, (std::vector<std::string> {
        "running lock", "settings", "summon states", "keyboard-permission watch", "summon", "updates folder", "windows",
        "tray", "package check",
    }));
}
