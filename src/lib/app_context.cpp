// The application context, put together from compiled constants and the generated asset table.
#include "lib/app_context.h"

#include "common/app_paths.h"
#include "ui_assets.h"

namespace zuvo::lib {

std::shared_ptr<const desktop::AppContext> build_app_context()
{
    auto context = std::make_shared<desktop::AppContext>();
    context->product_name = k_product_name;
    context->version = k_version;
    context->identifier = k_bundle_identifier;
    context->description = k_description;
    context->content_security_policy = k_content_security_policy;
    context->assets = desktop::AssetTable(ui::embedded_assets());
    // What the pages use of the page-side facilities, for our two windows only.
    context->capability.windows = {"mascot", "chat"};
    context->capability.commands = {
        "event|listen", "event|unlisten", "event|emit", "event|emit_to",
        "window|start_dragging",
        "app|version", "app|name", "app|identifier",
        "autostart|enable", "autostart|disable", "autostart|is_enabled",
        "dialog|open", "dialog|save", "dialog|message",
        "http|fetch", "http|fetch_send", "http|fetch_read_body", "http|fetch_cancel", "http|fetch_cancel_body",
    };
    return context;
}

} // namespace zuvo::lib
