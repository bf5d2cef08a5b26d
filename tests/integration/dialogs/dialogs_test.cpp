// The alert under a real X server: its buttons in order, and the answer as a task of the pool.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "desktop/app.h"
#include "desktop/dialogs.h"
#include "support/log_capture.h"
#include "support/x_display.h"

using namespace zuvo::desktop;

namespace {

// Runs the GTK loop until `done` or about five seconds.
void pump_until(const std::atomic<bool>& done)
{
    // Gives up without a word when the time runs out, so a caller has to check the flag again
    // before it trusts what the answer wrote.
    for (int i = 0; i < 500 && !done.load(); ++i) {
        // Drains whatever is queued without blocking (FALSE), then sleeps, so the loop can notice
        // a flag set by another thread even when no GTK event arrives.
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Searches this process's toplevel windows for a message dialog with exactly this title. Gives
// nullptr when there is none and the last match in the list when there are several; the widget
// stays owned by GTK.
GtkWidget* find_dialog(const char* title)
{
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = tops; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0)
            found = GTK_WIDGET(l->data);
    // The list belongs to the caller but the widgets in it do not, so only the links are freed.
    g_list_free(tops);
    return found;
}

// GTK on a private X server of its own for each test.
class Alert : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_x.ok());
        // DISPLAY has to name the private server before GTK is initialised, because that is when
        // GTK opens its display.
        setenv("DISPLAY", m_x.name().c_str(), 1);
        // Keeps GTK from loading the accessibility bridge, which would look for a session bus.
        setenv("NO_AT_BRIDGE", "1", 1);
        // Unlike gtk_init, this reports a display that cannot be opened instead of ending the
        // process, and a fatal failure here keeps the test body from running.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }

    zuvo::test::XDisplay m_x;
};

} // namespace

TEST_F(Alert, buttons_in_order_and_the_answer_off_the_ui_thread)
{
    App app;
    const auto ui_thread = std::this_thread::get_id();
    // A button's response id is its index in the list: 1 is "Uninstall and Delete Data". The -1
    // stands for closing the alert without a button, which has to arrive as nullopt.
    for (int pick : {1, -1}) {
        std::atomic<bool> answered {false};
        // Starts as a text no button has, so a nullopt seen later must have come from the
        // callback.
        std::optional<std::string> answer {"unset"};
        std::thread::id answer_thread;
        show_alert(app, {"Uninstall Zuvo?", "Sure?", AlertKind::Warning, {"Uninstall", "Uninstall and Delete Data", "Cancel"}},
            [&](std::optional<std::string> a) {
                answer = a;
                answer_thread = std::this_thread::get_id();
                // Set last: the atomic store publishes the two plain variables written above it,
                // which the test thread reads only after it has seen the flag.
                answered = true;
            });
        GtkWidget* dialog = find_dialog("Uninstall Zuvo?");
        ASSERT_NE(dialog, nullptr);
        GtkMessageType type;
        g_object_get(dialog, "message-type", &type, nullptr);
        EXPECT_EQ(type, GTK_MESSAGE_WARNING);
        // The user picks the second button, or closes the alert.
        if (pick >= 0)
            gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), pick)));
        else
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
        pump_until(answered);
        // Fatal on purpose: without the flag, reading the answer and the thread id would race with
        // the callback.
        ASSERT_TRUE(answered.load());
        EXPECT_NE(answer_thread, ui_thread);
        if (pick >= 0)
            EXPECT_EQ(answer, "Uninstall and Delete Data");
        else
            EXPECT_EQ(answer, std::nullopt);
        EXPECT_EQ(find_dialog("Uninstall Zuvo?"), nullptr) << "the alert is gone once answered";
    }
}

TEST_F(Alert, an_answer_that_throws_is_logged_and_the_process_goes_on)
{
    zuvo::test::LogCapture logs;
    App app;
    std::atomic<bool> answered {false};
    show_alert(app, {"Throwing", "Sure?", AlertKind::Info, {"OK"}}, [&](std::optional<std::string>) {
        // The flag goes up before the throw, so it only says that the callback ran; the log line
        // about the failure may come later.
        answered = true;
        throw std::runtime_error("no way");
    });
    GtkWidget* dialog = find_dialog("Throwing");
    ASSERT_NE(dialog, nullptr);
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0)));
    pump_until(answered);
    ASSERT_TRUE(answered.load());
    // A second wait of up to five seconds, for the log line this time. It only sleeps and does not
    // run the GTK loop.
    for (int i = 0; i < 500 && !logs.has("[app_lib::dialogs][ERROR] the alert's answer failed: no way"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logs.has("[app_lib::dialogs][ERROR] the alert's answer failed: no way"));
}

TEST_F(Alert, an_alert_asked_again_while_open_is_one_question)
{
    App app;
    // Counts every match where find_dialog would give just one, so a duplicate alert shows up as
    // 2.
    auto count = [](const char* title) {
        int n = 0;
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next)
            n += GTK_IS_MESSAGE_DIALOG(l->data) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0;
        g_list_free(tops);
        return n;
    };
    std::atomic<int> answers {0};
    std::atomic<bool> answered {false};
    // The last field is the id. Three calls with "once" must leave one window, while the copy
    // below with its id cleared opens one window per call.
    AlertOptions question {"Once", "Sure?", AlertKind::Warning, {"Yes", "Cancel"}, "once"};
    for (int i = 0; i < 3; ++i)
        show_alert(app, question, [&](std::optional<std::string>) {
            ++answers;
            answered = true;
        });
    EXPECT_EQ(count("Once"), 1);
    // Without an id every call is its own alert.
    AlertOptions plain = question;
    plain.title = "Plain";
    plain.id.clear();
    std::atomic<int> plain_answers {0};
    for (int i = 0; i < 2; ++i)
        show_alert(app, plain, [&](std::optional<std::string>) { ++plain_answers; });
    EXPECT_EQ(count("Plain"), 2);

    gtk_dialog_response(GTK_DIALOG(find_dialog("Once")), 1);
    pump_until(answered);
    ASSERT_TRUE(answered.load());
    // The pump stops at the first answer, so this pause gives a wrongly repeated one time to
    // arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(answers.load(), 1) << "one question, one answer";
    EXPECT_EQ(count("Once"), 0);

    // Answered, it can be asked again.
    answered = false;
    // Shows that the id is released with the answer: the same question opens a new window, and
    // closing that one is answered too.
    show_alert(app, question, [&](std::optional<std::string>) { answered = true; });
    EXPECT_EQ(count("Once"), 1);
    gtk_dialog_response(GTK_DIALOG(find_dialog("Once")), GTK_RESPONSE_DELETE_EVENT);
    pump_until(answered);
    EXPECT_TRUE(answered.load());
    // Searches afresh after each response and runs no events in between, so it ends only because a
    // response takes the alert off the toplevel list at once.
    while (GtkWidget* open = find_dialog("Plain"))
        gtk_dialog_response(GTK_DIALOG(open), 1);
    // The callbacks of the plain alerts write to a local of this test, so both get time to finish
    // before it goes out of scope.
    for (int i = 0; i < 500 && plain_answers.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
