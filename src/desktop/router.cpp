// Router: facility grants, the application's command table and the envelope of every answer.
#include "desktop/router.h"

#include <atomic>

#include "common/log.h"

namespace zuvo::desktop {

// Command and window must both be listed, compared exactly. The command comes without its prefix,
// as in "event|emit".
bool Capability::allows(const std::string& window, const std::string& command) const
{
    if (!commands.contains(command))
        return false;
    for (const auto& label : windows) {
        if (label == window)
            return true;
    }
    return false;
}

bool is_own_page(std::string_view uri)
{
    std::string_view origin = k_page_origin;
    return uri.size() > origin.size() && uri.substr(0, origin.size()) == origin && uri[origin.size()] == '/';
}

std::optional<PageCall> parse_page_call(std::string_view text)
{
    auto parsed = parse_json_ordered(text);
    if (!parsed.ok() || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string())
        return std::nullopt;
    return PageCall {(*parsed)[0].get<std::string>(), std::move((*parsed)[1])};
}

std::string envelope(const Answer& answer)
{
    std::string out;
    // The answer is already JSON text and is spliced in unparsed. The wrapping takes at most 21
    // characters, so 24 spare ones avoid a second allocation.
    out.reserve(answer.json.size() + 24);
    out += answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    out += answer.json;
    out += '}';
    return out;
}

// The context is kept by reference: it must outlive the router, and later changes to its grants
// take effect.
Router::Router(App& app, const AppContext& context) : m_app(app), m_context(context) {}

void Router::add_facility(const std::string& name, FacilityHandler handler) { m_facilities[name] = std::move(handler); }

namespace {

// Guards the one-answer rule and moves answers made on other threads to the UI thread.
Responder once_on_ui(App& app, Responder answer)
{
    // Copies of the returned responder share this flag, so the rule holds across all of them.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<Responder>(std::move(answer));
    return [&app, answered, shared](Answer a) {
        // The exchange is atomic: when two threads answer at once, just one sees false and goes
        // on.
        if (answered->exchange(true)) {
            log::error("app_lib", "a command answered twice; the second answer is dropped");
            return;
        }
        if (app.on_ui_thread()) {
            (*shared)(std::move(a));
            return;
        }
        app.post_to_ui([shared, a = std::move(a)]() mutable { (*shared)(std::move(a)); });
    };
}

} // namespace

void Router::route(const Caller& caller, std::string command, std::variant<OrderedJson, RawBody> payload, Responder answer)
{
    // Wrapped before anything else, so refusals and errors obey the same rule as real answers.
    auto respond = once_on_ui(m_app, std::move(answer));
    if (!caller.own_page) {
        respond(Answer::failure_text("this page may not call the application"));
        return;
    }
    Call call;
    call.window = caller.window;
    call.command = std::move(command);
    call.payload = std::move(payload);
    call.view = caller.view;
    try {
        if (std::string_view(call.command).starts_with(k_facility_prefix)) {
            auto name = call.command.substr(k_facility_prefix.size());
            // Looked up before the grant is checked, so an unregistered name reads as not found,
            // not as forbidden.
            auto it = m_facilities.find(name);
            if (it == m_facilities.end()) {
                respond(Answer::failure_text(command_not_found(call.command)));
                return;
            }
            if (!m_context.capability.allows(call.window, name)) {
                respond(Answer::failure_text(zuvo::format("{} not allowed on window {}", name, call.window)));
                return;
            }
            it->second(std::move(call), respond);
            return;
        }
        // Copied because the call is moved into dispatch(), while the name is still needed if no
        // command matches.
        std::string name = call.command;
        if (!m_commands.dispatch(m_app, std::move(call), respond))
            respond(Answer::failure_text(command_not_found(name)));
    } catch (const std::exception& e) {
        // If the handler had already answered before it threw, this answer is logged and dropped
        // by once_on_ui().
        log::error("app_lib", "page call failed: {}", e.what());
        respond(Answer::failure_text(e.what()));
    }
}

} // namespace zuvo::desktop
