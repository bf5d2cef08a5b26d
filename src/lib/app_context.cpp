// The compiled application context: identity, the pages' policy and grants, and the embedded pages.
#include "lib/app_context.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ui_assets.h"

namespace zuvo::lib {

extern const unsigned char k_window_icon_rgba[];
extern const std::size_t k_window_icon_rgba_size;

namespace {

std::shared_ptr<const desktop::AppContext> web_context(const AppIdentity& identity)
{
    auto web = std::make_shared<desktop::AppContext>();
    web->product_name = identity.product_name;
    web->version = identity.version;
    web->identifier = identity.identifier;
    web->description = identity.description;
    web->content_security_policy = k_content_security_policy;
    web->assets = desktop::AssetTable(ui::embedded_assets());
    if (!web->assets.find("/index.html"))
        throw std::runtime_error("the embedded pages have no index.html");
    // Only what the pages use of the page-side facilities, for our two windows only.
    web->window_icon = desktop::RgbaImage {32, 32, std::vector<std::uint8_t>(k_window_icon_rgba, k_window_icon_rgba + k_window_icon_rgba_size)};
    web->capability.windows = {"mascot", "chat"};
    // Events are heard in the page itself and an HTTP request is one call: no listen/unlisten or
    // streamed-body commands cross the bridge.
    web->capability.commands = {
        "event|emit", "event|emit_to",
        "window|start_dragging",
        "app|version",
        "autostart|enable", "autostart|disable", "autostart|is_enabled",
        "dialog|open", "dialog|save",
        "http|fetch", "http|fetch_cancel",
    };
    return web;
}

} // namespace

std::shared_ptr<const StartContext> build_app_context()
{
    const char* fail = std::getenv("ZUVO_TEST_FAIL_CONTEXT");
    if (fail && std::strcmp(fail, "1") == 0)
        throw std::runtime_error("ZUVO_TEST_FAIL_CONTEXT is set");
    auto context = std::make_shared<StartContext>();
    context->web = web_context(context->identity);
    return context;
}

} // namespace zuvo::lib
