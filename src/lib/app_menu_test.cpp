#include "lib/app_menu.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "common/log.h"
#include "lib/run_event.h"
#include "ollama/ollama_state.h"
#include "support/recording_sink.h"
#include "uninstall/uninstall.h"

using namespace zuvo;

TEST(AppMenu, five_entries_in_order)
{
    auto menu = lib::build_app_menu();
    ASSERT_EQ(menu.entries.size(), 5u);
    using K = desktop::MenuEntry::Kind;
    const std::pair<const char*, const char*> items[] = {{"toggle", "Show / Hide"}, {"about", "About"}, {"", ""},
        {"quit", "Quit Zuvo"}, {"uninstall", "Uninstall Zuvo\xE2\x80\xA6"}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(menu.entries[i].kind, i == 2 ? K::Separator : K::Item);
        EXPECT_EQ(menu.entries[i].id, items[i].first);
        EXPECT_EQ(menu.entries[i].text, items[i].second);
        EXPECT_TRUE(menu.entries[i].enabled);
    }
    auto alert = lib::uninstall_confirmation(std::nullopt);
    EXPECT_EQ(alert.title, "Uninstall Zuvo?");
    EXPECT_EQ(alert.message, "Zuvo will stop its background helper, remove itself from your login items and move to the Trash.\n\n"
                             "You can also delete your settings, vocabulary and downloaded speech models.");
    EXPECT_EQ(alert.kind, desktop::AlertKind::Warning);
    EXPECT_EQ(alert.buttons, (std::vector<std::string> {"Uninstall", "Uninstall and Delete Data", "Cancel"}));
    // Installed by a package: nothing goes to the Trash, and the confirmation says how the package goes.
    auto packaged = lib::uninstall_confirmation("zuvo");
    EXPECT_EQ(packaged.message, "Zuvo will stop its background helper and remove itself from your login items. The zuvo "
                                "package stays installed; to remove it, run in a terminal:\n\nsudo apt remove zuvo\n\n"
                                "You can also delete your settings, vocabulary and downloaded speech models.");
    EXPECT_EQ(packaged.buttons, alert.buttons);
    EXPECT_EQ(uninstall::choice_of(uninstall::DialogAnswer::of(std::string("Cancel"))), std::nullopt);
    EXPECT_EQ(uninstall::choice_of(uninstall::DialogAnswer::of(std::nullopt)), std::nullopt);
    EXPECT_EQ(uninstall::choice_of(uninstall::DialogAnswer::of(std::string("Uninstall"))), uninstall::UninstallChoice::KeepData);
    EXPECT_EQ(uninstall::choice_of(uninstall::DialogAnswer::of(std::string("Uninstall and Delete Data"))), uninstall::UninstallChoice::DeleteData);
}

TEST(AppMenu, choices_go_to_the_mascot_or_end_the_application)
{
    desktop::App app(std::make_shared<InlineExecutor>());
    auto sink = std::make_shared<test::RecordingSink>();
    app.set_event_sink(sink);
    lib::handle_menu_event(app, "toggle");
    lib::handle_menu_event(app, "about");
    lib::handle_menu_event(app, "Quit"); // identifiers are compared exactly
    lib::handle_menu_event(app, "");
    app.process_pending();
    EXPECT_EQ(sink->lines(), (std::vector<std::string> {"mascot|tray:toggle|null", "mascot|tray:about|null"}));
    EXPECT_FALSE(app.exiting());
    lib::handle_menu_event(app, "quit");
    EXPECT_TRUE(app.exiting());
    EXPECT_EQ(app.run(), 0);
}

TEST(ExitHandler, the_held_model_server_child_is_killed_and_reaped_once)
{
    desktop::App app(std::make_shared<InlineExecutor>());
    auto state = ollama::OllamaState::create();
    ASSERT_TRUE(state.ok());
    app.states().manage(*state);
    auto child = process::Child::spawn(process::Command("sleep", {"60"}));
    ASSERT_TRUE(child.ok()) << child.error_text();
    pid_t pid = child->pid();
    (*state)->put_child(std::move(child).value());

    std::vector<std::string> lines;
    log::set_capture([&](const std::string& l) { lines.push_back(l); });
    lib::stop_started_model_server(app);
    lib::stop_started_model_server(app); // the slot is empty now: no second line
    log::set_capture({});

    EXPECT_FALSE((*state)->holds_child());
    // Gone and reaped: not even a zombie is left to signal.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[app_lib::ollama::commands][INFO] stopped the Ollama server that Zuvo started"), std::string::npos);
}
