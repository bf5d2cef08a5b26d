// Router: the transport-independent path of every page call — facility or application command —
// to exactly one answer. Knows nothing of GTK or WebKit, so it is tested without a display.
// Thread affinity: route() on the UI thread; answers may be produced on any thread and are
// delivered on the UI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.h"
#include "desktop/app_context.h"
#include "desktop/command_table.h"
#include "desktop/commands.h"

namespace zuvo::desktop {

// Who is calling, as the transport knows it (never as the page claims it).
struct Caller {
    std::string window;          // label of the calling window
    bool own_page = false;       // the page is served from our own scheme
    std::shared_ptr<void> view;  // opaque handle of the calling view
};

// Page-side facility commands are named "plugin:<facility>|<command>".
inline constexpr std::string_view k_facility_prefix = "plugin:";

// A facility handler answers once per call, like a command.
using FacilityHandler = std::function<void(Call, Responder)>;

class Router {
public:
    Router(App& app, const AppContext& context);

    // Registers the handler of one facility command ("event|emit"); a second one replaces it.
    void add_facility(const std::string& name, FacilityHandler handler);
    // The application's commands; every other name answers "Command {} not found".
    void set_commands(CommandTable table) { m_commands = std::move(table); }

    // Routes one call; `answer` runs exactly once, on the UI thread.
    void route(const Caller& caller, std::string command, std::variant<OrderedJson, RawBody> payload, Responder answer);

private:
    App& m_app;
    const AppContext& m_context;
    std::map<std::string, FacilityHandler, std::less<>> m_facilities;
    CommandTable m_commands;
};

// A page's call as the script-message bridge carries it: the JSON text ["command", args].
struct PageCall {
    std::string command;
    OrderedJson args;
};

// Nothing for text that is not such a call (the bridge answers "malformed call").
std::optional<PageCall> parse_page_call(std::string_view text);

// The envelope a page receives: {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string envelope(const Answer& answer);

} // namespace zuvo::desktop
