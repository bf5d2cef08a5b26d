#include "windows/windows.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "desktop/store.h"
#include "hotkey/hook.h"
#include "windows/chat_follow.h"

using namespace zuvo;
using namespace zuvo::windows;
using namespace std::chrono_literals;

namespace {

// Windows and monitors without a display: positions change only when the code moves them.
struct FakeWindow final : desktop::Window {
    std::string name;
    Point position;
    Size size;
    Size created; // the size of the options
    bool visible = false;
    bool focused = false;
    std::optional<desktop::Monitor> monitor; // what the system reports the window on
    std::function<void(desktop::WindowEvent&)> handler;

    const std::string& label() const override { return name; }
    Result<Point> outer_position() const override { return position; }
    Result<Size> outer_size() const override { return size; }
    Result<bool> is_visible() const override { return visible; }
    Result<std::optional<desktop::Monitor>> current_monitor() const override { return monitor; }
    Result<void> set_position(Point p) override { position = p; return success(); }
    Result<Size> fit_within(Size b) override
    {
        size = {std::min(created.width, b.width), std::min(created.height, b.height)};
        return size;
    }
    Result<void> show() override { visible = true; return success(); }
    Result<void> hide() override { visible = false; return success(); }
    Result<void> set_focus() override { focused = true; return success(); }
    void on_event(std::function<void(desktop::WindowEvent&)> h) override { handler = std::move(h); }

    desktop::WindowEvent fire(desktop::WindowEvent e)
    {
        handler(e);
        return e;
    }
};

struct FakeHost final : desktop::WindowHost {
    std::vector<std::shared_ptr<FakeWindow>> windows;
    desktop::Monitor screen {"screen", {0, 0, 1440, 925}, {0, 25, 1440, 900}, 1};
    std::vector<desktop::Monitor> more; // beside the primary screen

    Result<std::shared_ptr<desktop::Window>> create_window(const desktop::WindowOptions& o) override
    {
        auto w = std::make_shared<FakeWindow>();
        w->name = o.label;
        w->size = w->created = {o.width, o.height};
        windows.push_back(w);
        return std::shared_ptr<desktop::Window>(w);
    }
    Result<std::shared_ptr<desktop::Window>> window(const std::string& label) const override
    {
        for (auto& w : windows)
            if (w->name == label)
                return std::shared_ptr<desktop::Window>(w);
        return Error(desktop::window_missing(label));
    }
    std::vector<desktop::Monitor> monitors() const override
    {
        std::vector<desktop::Monitor> all {screen};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
    std::optional<desktop::Monitor> primary_monitor() const override { return screen; }
    FakeWindow& get(const char* label) { return *std::static_pointer_cast<FakeWindow>(*window(label)); }
};

struct TestClock final : Clock {
    std::chrono::steady_clock::time_point t {std::chrono::seconds(1000)};
    std::chrono::steady_clock::time_point now() const override { return t; }
};

struct Fixture {
    desktop::App app {std::make_shared<InlineExecutor>()};
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    TestClock clock;
    std::filesystem::path dir = std::filesystem::temp_directory_path()
        / ("zuvo-windows-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Fixture()
    {
        app.states().manage<desktop::WindowHost>(host);
        app.states().manage(std::make_shared<desktop::Stores>(dir));
    }
    ~Fixture()
    {
        app.state<desktop::Stores>()->flush();
        std::filesystem::remove_all(dir);
    }
    std::optional<Json> stored() { return (*app.state<desktop::Stores>()->open(k_state_file))->get(k_position_key); }
};

desktop::WindowEvent moved(Point p) { return {desktop::WindowEventKind::Moved, p}; }

} // namespace

TEST(Windows, commands_before_the_windows_exist)
{
    Fixture f;
    EXPECT_EQ(focus_chat(f.app).error_text(), "window 'chat' does not exist");
    EXPECT_EQ(hide_chat(f.app).error_text(), "window 'chat' does not exist");
    EXPECT_EQ(show_chat(f.app, f.clock).error_text(), "window 'mascot' does not exist");
}

TEST(Windows, the_chat_follows_the_mascot_and_keeps_a_users_offset)
{
    Fixture f;
    auto at = create_windows(f.app, f.clock);
    ASSERT_TRUE(at.ok()) << at.error_text();
    auto& mascot = f.host->get("mascot");
    auto& chat = f.host->get("chat");
    EXPECT_EQ(*at, (Point {1232, 383}));
    EXPECT_TRUE(mascot.visible);
    EXPECT_FALSE(chat.visible);

    // Hidden chat: a mascot move leaves it alone.
    mascot.position = {1000, 400};
    mascot.fire(moved(mascot.position));
    EXPECT_EQ(chat.position, (Point {0, 0}));

    ASSERT_TRUE(show_chat(f.app, f.clock).ok());
    EXPECT_TRUE(chat.visible && chat.focused);
    EXPECT_EQ(chat.position, (Point {1000 - 420 - 8, 492 - 280}));

    // The echo of the program's own move (within 300 ms) is not a drag by the user.
    f.clock.t += 299ms;
    chat.fire(moved(chat.position));
    EXPECT_EQ(f.app.state<ChatFollowState>()->chat_offset(), (Offset {-428, -188}));

    // A drag by the user afterwards sets the offset the chat keeps when the mascot moves.
    f.clock.t += 2ms;
    chat.position = {chat.position.x - 50, chat.position.y + 10};
    chat.fire(moved(chat.position));
    EXPECT_EQ(f.app.state<ChatFollowState>()->chat_offset(), (Offset {-478, -178}));
    mascot.position = {900, 500};
    mascot.fire(moved(mascot.position));
    EXPECT_EQ(chat.position, (Point {900 - 478, 500 - 178}));

    // That follow was the program's move: its echo does not change the offset either.
    chat.fire(moved(chat.position));
    EXPECT_EQ(f.app.state<ChatFollowState>()->chat_offset(), (Offset {-478, -178}));

    // Showing the visible chat again places it anew and forgets the user's offset.
    f.clock.t += 1s;
    ASSERT_TRUE(show_chat(f.app, f.clock).ok());
    EXPECT_EQ(chat.position, (Point {900 - 420 - 8, 592 - 280}));
    EXPECT_EQ(f.app.state<ChatFollowState>()->chat_offset(), (Offset {-428, -188}));
}

TEST(Windows, mascot_positions_are_remembered_and_brought_back_on_screen)
{
    Fixture f;
    ASSERT_TRUE(create_windows(f.app, f.clock).ok());
    EXPECT_EQ(f.stored(), std::nullopt) << "placing the mascot at start stores nothing";
    auto& mascot = f.host->get("mascot");
    auto& chat = f.host->get("chat");

    mascot.position = {300, 200};
    mascot.fire(moved(mascot.position));
    EXPECT_EQ(f.stored(), (Json {{"x", 300}, {"y", 200}}));

    // Left off screen (a monitor that went away): show_chat brings it back first and stores that.
    mascot.position = {-900, 2000};
    ASSERT_TRUE(show_chat(f.app, f.clock).ok());
    EXPECT_EQ(mascot.position, (Point {0, 925 - 184}));
    EXPECT_EQ(f.stored(), (Json {{"x", 0}, {"y", 741}}));
    // Lower third, left of centre: to the right, bottoms level.
    EXPECT_EQ(chat.position, (Point {184 + 8, 925 - 560}));
}

TEST(Windows, a_dragged_mascot_is_dropped_whole_on_its_screen)
{
    Fixture f;
    desktop::Monitor right {"right", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1};
    f.host->more = {right};
    ASSERT_TRUE(create_windows(f.app, f.clock).ok());
    auto& mascot = f.host->get("mascot");
    struct Case {
        const char* name;
        Point dropped;
        std::optional<desktop::Monitor> reported;
        Point kept;
    };
    const Case cases[] = {
        {"past the top edge", {868, -141}, std::nullopt, {868, 25}},
        {"inside", {300, 200}, std::nullopt, {300, 200}},
        {"past the right screen's bottom", {2000, 950}, std::nullopt, {2000, 1080 - 184}},
        {"centre on no screen, reported on the right one", {3300, -100}, right, {1440 + 1920 - 184, 0}},
        {"centre on no screen, none reported", {3300, -100}, std::nullopt, {1440 - 184, 25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mascot.position = c.dropped;
        mascot.monitor = c.reported;
        mascot.fire(moved(mascot.position));
        mascot.fire({desktop::WindowEventKind::MoveEnded, mascot.position});
        EXPECT_EQ(mascot.position, c.kept);
        EXPECT_EQ(f.stored(), (Json {{"x", c.kept.x}, {"y", c.kept.y}}));
    }
    // After a drag the chat has the keyboard again, if it is shown; a hidden one stays hidden.
    auto& chat = f.host->get("chat");
    for (bool shown : {false, true}) {
        chat.visible = shown;
        chat.focused = false;
        mascot.fire({desktop::WindowEventKind::MoveEnded, mascot.position});
        EXPECT_EQ(chat.visible, shown);
        EXPECT_EQ(chat.focused, shown);
    }
    // So after a press on the mascot that gave it the keyboard (a flick, its menu); losing it is nothing.
    for (bool shown : {false, true})
        for (bool focused : {false, true}) {
            chat.visible = shown;
            chat.focused = false;
            desktop::WindowEvent e {desktop::WindowEventKind::Focused, {}};
            e.focused = focused;
            mascot.fire(e);
            EXPECT_EQ(chat.visible, shown);
            EXPECT_EQ(chat.focused, shown && focused);
        }
}

TEST(Windows, the_chat_fits_the_screen_it_is_placed_on)
{
    Fixture f;
    // A 1440 x 900 screen at scale 2 without a panel gives a work area shorter than the chat.
    f.host->screen = {"small", {0, 0, 720, 450}, {0, 25, 720, 425}, 1};
    desktop::Monitor wide {"wide", {720, 0, 1920, 1080}, {720, 0, 1920, 1080}, 1};
    f.host->more = {wide};
    ASSERT_TRUE(create_windows(f.app, f.clock).ok());
    auto& mascot = f.host->get("mascot");
    auto& chat = f.host->get("chat");
    mascot.monitor = f.host->screen;

    ASSERT_TRUE(show_chat(f.app, f.clock).ok());
    EXPECT_EQ(chat.size, (Size {420, 425})) << "as tall as the area, as wide as asked";
    EXPECT_EQ(mascot.position, (Point {720 - 184 - 24, 25 + (425 - 184) / 2}));
    EXPECT_EQ(chat.position, (Point {512 - 428, 25})) << "left of the mascot, centres level, whole in the area";

    // Following the mascot onto the wide screen, it gets its own size back, and shrinks again on the way back.
    mascot.position = {1500, 400};
    mascot.fire(moved(mascot.position));
    EXPECT_EQ(chat.size, (Size {420, 560}));
    EXPECT_EQ(chat.position, (Point {1500 - 428, 400 - 120})) << "at the offset of its placement";
    mascot.position = {600, 100};
    mascot.fire(moved(mascot.position));
    EXPECT_EQ(chat.size, (Size {420, 425}));
    EXPECT_EQ(chat.position, (Point {600 - 428, 25})) << "whole on the small screen";

    // Shown from the wide screen: placed there at its own size.
    mascot.position = {2000, 500};
    mascot.monitor = wide;
    ASSERT_TRUE(show_chat(f.app, f.clock).ok());
    EXPECT_EQ(chat.size, (Size {420, 560}));
    EXPECT_EQ(chat.position, (Point {2000 - 428, 500 + 92 - 280}));
}

TEST(Windows, close_requests_and_focus)
{
    Fixture f;
    ASSERT_TRUE(create_windows(f.app, f.clock).ok());
    auto& mascot = f.host->get("mascot");
    auto& chat = f.host->get("chat");
    ASSERT_TRUE(show_chat(f.app, f.clock).ok());

    auto closing = chat.fire({desktop::WindowEventKind::CloseRequested, {}});
    EXPECT_TRUE(closing.prevent_close);
    EXPECT_FALSE(chat.visible) << "closing the chat hides it";

    closing = mascot.fire({desktop::WindowEventKind::CloseRequested, {}});
    EXPECT_TRUE(closing.prevent_close) << "the mascot runs the session and stays";
    EXPECT_TRUE(mascot.visible);

    ASSERT_TRUE(show_chat(f.app, f.clock).ok());
    EXPECT_TRUE(chat.visible);

    // Closed by the window manager, then the mascot moves: a summon's focus_chat brings the chat
    // back beside the mascot where it is now, not where the chat was.
    Point was = chat.position;
    chat.fire({desktop::WindowEventKind::CloseRequested, {}});
    mascot.position = {200, 300};
    mascot.fire(moved(mascot.position));
    chat.focused = false;
    ASSERT_TRUE(focus_chat(f.app, f.clock).ok());
    EXPECT_TRUE(chat.visible && chat.focused);
    EXPECT_NE(chat.position, was);
    EXPECT_EQ(chat.position, (Point {200 + 184 + 8, 300 + 92 - 280})) << "right of a mascot left of the centre, centres level";
    chat.position = {10, 10}; // a visible chat only gets the focus
    ASSERT_TRUE(focus_chat(f.app, f.clock).ok());
    EXPECT_EQ(chat.position, (Point {10, 10}));

    // The chat's keyboard focus reaches the summon hook, which then lets Y through to the page.
    auto hook = std::make_shared<hotkey::HookState>([](auto, auto, auto) {});
    f.app.states().manage(hook);
    for (bool focused : {true, false, true}) {
        desktop::WindowEvent e {desktop::WindowEventKind::Focused, {}};
        e.focused = focused;
        chat.fire(e);
        EXPECT_EQ(hook->shared()->chat_focused(), focused);
    }
}
