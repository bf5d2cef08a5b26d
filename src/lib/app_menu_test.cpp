/*
 * Tests the application menu: its entries, the uninstall confirmation for the places a program can
 * be in, the routing of menu choices, and the stop of a model server child that the application
 * holds. The tests that need an App make their own over an inline executor and put the state or
 * event sink they need into it. Events are read from a recording sink after the pending work has
 * run. Two tests reach outside the process's own data: one waits for an answer from another
 * thread, the other starts a real child process.
 */
#include "lib/app_menu.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <future>

#include "common/log.h"
#include "desktop/autostart.h"
#include "lib/run_event.h"
#include "ollama/ollama_state.h"
#include "support/recording_sink.h"
#include "support/wait_until.h"
#include "uninstall/uninstall.h"

using namespace zuvo;
namespace fs = std::filesystem;

TEST(AppMenu, five_entries_in_order)
{
    auto menu = lib::build_app_menu();
    ASSERT_EQ(menu.entries.size(), 5u);
    using K = desktop::MenuEntry::Kind;
    const std::pair<const char*, const char*> items[] = {{"toggle", "Show / Hide"}, {"about", "About"}, {"", ""},
        {"quit", "Quit Zuvo"}, {"uninstall", "Uninstall Zuvo\xE2\x80\xA6"}};
    // Index 2 is the separator, which has an empty id and an empty text; it too counts as enabled.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(menu.entries[i].kind, i == 2 ? K::Separator : K::Item);
        EXPECT_EQ(menu.entries[i].id, items[i].first);
        EXPECT_EQ(menu.entries[i].text, items[i].second);
        EXPECT_TRUE(menu.entries[i].enabled);
    }
    // Only a bundle goes to the Trash; a package says how it goes; any other program stays in its folder.
    const fs::path program = "/home/u/zuvo/build/release/zuvo";
    const std::pair<uninstall::ProgramPlace, std::string> texts[] = {
        {{std::nullopt, "/Apps/Zuvo.app", "/Apps/Zuvo.app/Contents/MacOS/zuvo"},
         "Zuvo will stop its background helper, remove itself from your login items and move to the Trash."},
        {{"zuvo", std::nullopt, "/usr/bin/zuvo"},
         "Zuvo will stop its background helper and remove itself from your login items. The zuvo package stays installed; "
         "to remove it, run in a terminal:\n\nsudo apt remove zuvo"},
        {{std::nullopt, std::nullopt, program},
         "Zuvo will stop its background helper and remove itself from your login items. The program itself stays where it is, "
         "in /home/u/zuvo/build/release."},
        {{}, "Zuvo will stop its background helper and remove itself from your login items. The program itself stays where it is."},
    };
    // The place decides the first paragraph alone. The offer to delete data, the title, the kind
    // and the three buttons are the same for all four places, including the empty one, whose text
    // names no folder.
    for (const auto& [place, text] : texts) {
        auto alert = lib::uninstall_confirmation(place);
        EXPECT_EQ(alert.title, "Uninstall Zuvo?");
        EXPECT_EQ(alert.message, text + "\n\nYou can also delete your settings, vocabulary and downloaded speech models.");
        EXPECT_EQ(alert.kind, desktop::AlertKind::Warning);
        EXPECT_EQ(alert.buttons, (std::vector<std::string> {"Uninstall", "Uninstall and Delete Data", "Cancel"}));
    }
    // choice_of gets the label of the pressed button, so the labels here must match the alert's
    // buttons letter for letter. Cancel and a dialog closed without an answer both mean that
    // nothing is uninstalled.
    EXPECT_EQ(uninstall::choice_of(uninstall::DialogAnswer::of(std::string("Cancel"))), std::nullopt);
    EXPECT_EQ(uninstall::choice_of(uninstall::DialogAnswer::of(std::nullopt)), std::nullopt);
    EXPECT_EQ(uninstall::choice_of(uninstall::DialogAnswer::of(std::string("Uninstall"))), uninstall::UninstallChoice::KeepData);
    EXPECT_EQ(uninstall::choice_of(uninstall::DialogAnswer::of(std::string("Uninstall and Delete Data"))), uninstall::UninstallChoice::DeleteData);
}

TEST(AppMenu, the_confirmation_knows_the_package_from_the_question_asked_at_start)
{
    desktop::App app(std::make_shared<InlineExecutor>());
    auto exe = desktop::current_executable();
    ASSERT_TRUE(exe.ok());
    // Before the question is asked, and while the package manager has not answered: no package.
    EXPECT_EQ(uninstall::program_place(app).package, std::nullopt);
    std::promise<void> release;
    std::atomic<int> asked {0};
    // This question blocks until the promise is set further down, so it must not run on the
    // calling thread: the test would never get past this call. The future is shared because that
    // makes the lambda copyable.
    uninstall::ask_installing_package(app, [&, held = release.get_future().share()] {
        ++asked;
        held.wait();
        return std::optional<std::string>("zuvo");
    });
    uninstall::ask_installing_package(app, [&] { // once only
        ++asked;
        return std::optional<std::string>("other");
    });
    auto open = uninstall::program_place(app); // at once, whatever the question does
    EXPECT_EQ(open.package, std::nullopt);
    EXPECT_EQ(open.program, *exe);
    EXPECT_EQ(open.bundle, std::nullopt);
    // With neither bundle nor package, the text names the folder of the running test program.
    EXPECT_NE(lib::uninstall_confirmation(open).message.find("stays where it is, in " + exe->parent_path().string() + "."),
              std::string::npos);
    release.set_value();
    // The answer is stored by another thread at a moment the test cannot know, so it polls instead
    // of reading once.
    ASSERT_TRUE(test::wait_until([&] { return uninstall::program_place(app).package.has_value(); }));
    EXPECT_EQ(uninstall::program_place(app).package, "zuvo");
    EXPECT_EQ(asked.load(), 1);
}

TEST(AppMenu, choices_go_to_the_mascot_or_end_the_application)
{
    desktop::App app(std::make_shared<InlineExecutor>());
    auto sink = std::make_shared<test::RecordingSink>();
    app.set_event_sink(sink);
    // The two choices meant for the mascot are sent first and "quit" last, so that exiting() can
    // be seen false before it turns true.
    lib::handle_menu_event(app, "toggle");
    lib::handle_menu_event(app, "about");
    lib::handle_menu_event(app, "Quit"); // identifiers are compared exactly
    lib::handle_menu_event(app, "");
    app.process_pending();
    // A recorded line holds target, event name and payload, as in "mascot|tray:toggle|null".
    // "Quit" and the empty id leave no line.
    EXPECT_EQ(sink->lines(), (std::vector<std::string> {"mascot|tray:toggle|null", "mascot|tray:about|null"}));
    EXPECT_FALSE(app.exiting());
    lib::handle_menu_event(app, "quit");
    EXPECT_TRUE(app.exiting());
    // The exit was asked for before the loop starts, so run() comes back instead of waiting for
    // events.
    EXPECT_EQ(app.run(), 0);
}

TEST(ExitHandler, the_held_model_server_child_is_killed_and_reaped_once)
{
    desktop::App app(std::make_shared<InlineExecutor>());
    auto state = ollama::OllamaState::create();
    ASSERT_TRUE(state.ok());
    app.states().manage(*state);
    // The child would sleep for a minute, far longer than the test, so if it is gone afterwards
    // the call has ended it.
    auto child = process::Child::spawn(process::Command("sleep", {"60"}));
    ASSERT_TRUE(child.ok()) << child.error_text();
    // The pid is copied now because the child object is moved into the state next.
    pid_t pid = child->pid();
    (*state)->put_child(std::move(child).value());

    std::vector<std::string> lines;
    log::set_capture([&](const std::string& l) { lines.push_back(l); });
    lib::stop_started_model_server(app);
    lib::stop_started_model_server(app); // the slot is empty now: no second line
    // The capture refers to the local `lines`, so it is taken off before that vector goes away.
    log::set_capture({});

    EXPECT_FALSE((*state)->holds_child());
    // Gone and reaped: not even a zombie is left to signal.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[app_lib::ollama::commands][INFO] stopped the Ollama server that Zuvo started"), std::string::npos);
}
