// The mascot and chat windows: placement at start, following, and the window commands.
#include "windows/windows.h"

#include "common/log.h"
#include "desktop/store.h"
#include "hotkey/hook.h"
#include "windows/chat_follow.h"

namespace zuvo::windows {

namespace {

constexpr const char* k_target = "app_lib::windows";

std::shared_ptr<desktop::WindowHost> host_of(desktop::App& app) { return app.states().try_get<desktop::WindowHost>(); }

Result<std::shared_ptr<desktop::Window>> window_by_label(desktop::App& app, const std::string& label)
{
    auto host = host_of(app);
    if (!host)
        return Error(desktop::window_missing(label));
    return host->window(label);
}

std::shared_ptr<desktop::Store> state_store(desktop::App& app)
{
    auto stores = app.states().try_get<desktop::Stores>();
    if (!stores)
        return nullptr;
    auto store = stores->open(k_state_file);
    return store.ok() ? *store : nullptr;
}

struct Screens {
    std::vector<WorkArea> areas;
    WorkArea primary;
};

Screens screens_of(const desktop::WindowHost& host)
{
    auto areas = monitor_work_areas(host);
    auto primary = primary_work_area(host, areas);
    return {std::move(areas), primary};
}

// Written by the store's deferred save only.
void save_mascot_position(desktop::App& app, Point p)
{
    if (auto store = state_store(app))
        store->set(k_position_key, Json {{"x", p.x}, {"y", p.y}});
}

// The whole mascot back on the screen that holds its centre, else in `fallback` (the primary screen
// when none is given); the position it is moved to is stored, and `moved` logged.
void bring_mascot_back(desktop::App& app, desktop::Window& mascot, const std::optional<WorkArea>& fallback, std::string_view moved)
{
    auto host = host_of(app);
    auto at = mascot.outer_position();
    auto size = mascot.outer_size();
    if (!host || !at.ok() || !size.ok())
        return;
    auto screens = screens_of(*host);
    Point back = clamp_into_its_area(*at, *size, screens.areas, fallback.value_or(screens.primary));
    if (back == *at)
        return;
    log::info(k_target, "{}", moved);
    (void)mascot.set_position(back);
    save_mascot_position(app, back);
}

// After the user dragged the mascot: on the screen that holds its centre, or else on the one the
// system reports it on (most of it lies there), or else on the primary one.
void keep_mascot_on_its_screen(desktop::App& app, desktop::Window& mascot)
{
    std::optional<WorkArea> reported;
    if (auto monitor = mascot.current_monitor(); monitor.ok() && *monitor)
        reported = (*monitor)->work_area;
    bring_mascot_back(app, mascot, reported, "the mascot was dropped partly off screen; moved back");
}

} // namespace

desktop::WindowOptions mascot_options()
{
    desktop::WindowOptions o;
    o.label = k_mascot;
    o.title = "Zuvo";
    o.width = 184;
    o.height = 184;
    o.background_throttling = false;
    return o;
}

desktop::WindowOptions chat_options()
{
    desktop::WindowOptions o;
    o.label = k_chat;
    o.title = "Zuvo";
    o.width = 420;
    o.height = 560;
    return o;
}

std::vector<WorkArea> monitor_work_areas(const desktop::WindowHost& host)
{
    std::vector<WorkArea> areas;
    for (const auto& m : host.monitors())
        areas.push_back(m.work_area);
    return areas;
}

WorkArea primary_work_area(const desktop::WindowHost& host, const std::vector<WorkArea>& areas)
{
    auto primary = host.primary_monitor();
    return windows::primary_work_area(areas, primary ? std::optional<WorkArea>(primary->work_area) : std::nullopt);
}

Result<Point> create_windows(desktop::App& app, Clock& clock)
{
    app.states().manage(std::make_shared<ChatFollowState>());
    auto host = host_of(app);
    if (!host)
        return Error("no window host");

    auto mascot = host->create_window(mascot_options());
    ZUVO_TRY(mascot);
    auto screens = screens_of(*host);
    auto size = (*mascot)->outer_size();
    ZUVO_TRY(size);
    std::optional<Json> stored;
    if (auto store = state_store(app))
        stored = store->get(k_position_key);
    Point at = initial_mascot_position(stored, screens.areas, screens.primary, *size);
    ZUVO_TRY((*mascot)->set_position(at));
    ZUVO_TRY((*mascot)->show());
    (*mascot)->on_event([&app, &clock](desktop::WindowEvent& e) { on_mascot_event(app, e, clock); });

    auto chat = host->create_window(chat_options());
    ZUVO_TRY(chat);
    (*chat)->on_event([&app, &clock](desktop::WindowEvent& e) { on_chat_event(app, e, clock); });

    log::info(k_target, "windows created; mascot at ({}, {})", at.x, at.y);
    return at;
}

void on_mascot_event(desktop::App& app, desktop::WindowEvent& event, Clock& clock)
{
    if (event.kind == desktop::WindowEventKind::CloseRequested) {
        // Closing the mascot would end the window that runs the session; it stays.
        event.prevent_close = true;
        return;
    }
    if (event.kind == desktop::WindowEventKind::Focused) {
        // A press on the mascot gives it the keyboard, and it has no keys: the shown chat keeps it,
        // whether the press was a flick, a drag or the one that opened the mascot's menu.
        if (auto chat = window_by_label(app, k_chat); event.focused && chat.ok())
            desktop::focus_if_shown(**chat);
        return;
    }
    if (event.kind == desktop::WindowEventKind::MoveEnded) {
        if (auto mascot = window_by_label(app, k_mascot); mascot.ok())
            keep_mascot_on_its_screen(app, **mascot);
        // The press that began the drag gave the mascot the keyboard, and it has no keys: the shown
        // chat takes it back.
        if (auto chat = window_by_label(app, k_chat); chat.ok())
            desktop::focus_if_shown(**chat);
        return;
    }
    if (event.kind != desktop::WindowEventKind::Moved)
        return;
    save_mascot_position(app, event.position);
    auto host = host_of(app);
    auto follow = app.states().try_get<ChatFollowState>();
    auto mascot = window_by_label(app, k_mascot);
    auto chat = window_by_label(app, k_chat);
    if (!host || !follow || !mascot.ok() || !chat.ok())
        return;
    auto visible = (*chat)->is_visible();
    if (!visible.ok() || !*visible)
        return;
    auto m = (*mascot)->outer_position();
    auto cs = (*chat)->outer_size();
    if (!m.ok() || !cs.ok())
        return;
    auto screens = screens_of(*host);
    Offset offset = follow->chat_offset();
    Point candidate = shifted(*m, offset.dx, offset.dy);
    WorkArea area = area_for(screens.areas, candidate, *cs, screens.primary);
    // Whole on the screen it comes to, as show_chat places it.
    auto fitted = (*chat)->fit_within({area.width, area.height});
    if (!fitted.ok())
        return;
    Point at = clamp_into_area(candidate, *fitted, area);
    follow->mark_programmatic_move(clock.now());
    (void)(*chat)->set_position(at);
}

void on_chat_event(desktop::App& app, desktop::WindowEvent& event, Clock& clock)
{
    switch (event.kind) {
    case desktop::WindowEventKind::Moved: {
        auto follow = app.states().try_get<ChatFollowState>();
        auto mascot = window_by_label(app, k_mascot);
        auto chat = window_by_label(app, k_chat);
        if (!follow || !mascot.ok() || !chat.ok())
            return;
        if (follow->is_programmatic(clock.now()))
            return;
        auto visible = (*chat)->is_visible();
        if (!visible.ok() || !*visible)
            return;
        auto m = (*mascot)->outer_position();
        auto c = (*chat)->outer_position();
        if (!m.ok() || !c.ok())
            return;
        Point d = shifted(*c, -std::int64_t(m->x), -std::int64_t(m->y));
        follow->set_chat_offset({d.x, d.y});
        return;
    }
    case desktop::WindowEventKind::CloseRequested:
        event.prevent_close = true;
        if (auto chat = window_by_label(app, k_chat); chat.ok())
            (void)(*chat)->hide();
        return;
    case desktop::WindowEventKind::Focused:
        // While the chat has the keyboard, Hold-Y lets Y presses through to the chat page.
        if (auto hook = app.states().try_get<hotkey::HookState>())
            hook->shared()->set_chat_focused(event.focused);
        return;
    case desktop::WindowEventKind::MoveEnded:
        return; // the chat has no drag region
    }
}

Result<void> show_chat(desktop::App& app, Clock& clock)
{
    auto mascot = window_by_label(app, k_mascot);
    ZUVO_TRY(mascot);
    auto chat = window_by_label(app, k_chat);
    ZUVO_TRY(chat);
    auto host = host_of(app);

    // Bring the mascot back on screen first.
    bring_mascot_back(app, **mascot, std::nullopt, "the mascot was off screen; moved back");

    auto m = (*mascot)->outer_position();
    ZUVO_TRY(m);
    auto ms = (*mascot)->outer_size();
    ZUVO_TRY(ms);
    WorkArea area;
    auto monitor = (*mascot)->current_monitor();
    if (monitor.ok() && *monitor)
        area = (*monitor)->work_area;
    else
        area = screens_of(*host).primary;
    // The chat's own size where the area has room for it, else as much as the area holds.
    auto cs = (*chat)->fit_within({area.width, area.height});
    ZUVO_TRY(cs);
    Point at = place_chat(*m, *ms, *cs, area);
    if (auto follow = app.states().try_get<ChatFollowState>()) {
        Point d = shifted(at, -std::int64_t(m->x), -std::int64_t(m->y));
        follow->set_chat_offset({d.x, d.y});
        follow->mark_programmatic_move(clock.now());
    }
    ZUVO_TRY((*chat)->set_position(at));
    ZUVO_TRY((*chat)->show());
    ZUVO_TRY((*chat)->set_focus());
    return success();
}

Result<void> hide_chat(desktop::App& app)
{
    auto chat = window_by_label(app, k_chat);
    ZUVO_TRY(chat);
    return (*chat)->hide();
}

Result<void> focus_chat(desktop::App& app, Clock& clock)
{
    auto chat = window_by_label(app, k_chat);
    ZUVO_TRY(chat);
    // A chat hidden meanwhile (closed by the window manager) comes back beside the mascot where it
    // is now, as show_chat places it, not where it was.
    auto visible = (*chat)->is_visible();
    if (visible.ok() && !*visible)
        return show_chat(app, clock);
    return (*chat)->set_focus();
}

std::vector<desktop::CommandSpec> commands()
{
    using desktop::CommandContext;
    using desktop::Outcome;
    using desktop::Runs;
    return {
        {"show_chat", Runs::Main, [](CommandContext& c) { return Outcome::from(show_chat(c.app)); }},
        {"hide_chat", Runs::Main, [](CommandContext& c) { return Outcome::from(hide_chat(c.app)); }},
        {"focus_chat", Runs::Main, [](CommandContext& c) { return Outcome::from(focus_chat(c.app)); }},
    };
}

} // namespace zuvo::windows
