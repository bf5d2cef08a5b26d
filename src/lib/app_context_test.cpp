#include "lib/app_context.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using zuvo::lib::build_app_context;

TEST(AppContext, identity_policy_and_grants)
{
    auto context = build_app_context()->web;
    EXPECT_EQ(context->product_name, "Zuvo");
    EXPECT_EQ(context->version, "0.1.1");
    EXPECT_EQ(context->identifier, "com.rudozediziviz.zuvo");
    EXPECT_EQ(context->description, "Zuvo: speak unfiltered thoughts, get a clean prompt. Local-first.");
    // The bridge's origin is the only place pages may connect to.
    EXPECT_NE(context->content_security_policy.find("connect-src zuvo://localhost;"), std::string::npos);
    EXPECT_EQ(context->content_security_policy.find("11434"), std::string::npos);
    EXPECT_EQ(context->content_security_policy,
        "default-src 'self'; connect-src zuvo://localhost; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
    EXPECT_TRUE(context->capability.allows("mascot", "window|start_dragging"));
    EXPECT_TRUE(context->capability.allows("chat", "http|fetch"));
    EXPECT_FALSE(context->capability.allows("other", "event|emit"));
    EXPECT_FALSE(context->capability.allows("chat", "global_shortcut|register"));
    // Exactly what the pages use, not the framework's whole default allowance.
    const std::set<std::string> used {
        "event|listen", "event|unlisten", "event|emit", "event|emit_to",
        "window|start_dragging",
        "app|version",
        "autostart|enable", "autostart|disable", "autostart|is_enabled",
        "dialog|open", "dialog|save",
        "http|fetch", "http|fetch_send", "http|fetch_read_body", "http|fetch_cancel", "http|fetch_cancel_body",
    };
    EXPECT_EQ(context->capability.commands, used);
    EXPECT_EQ(context->capability.windows, (std::vector<std::string> {"mascot", "chat"}));
}

TEST(AppContext, embedded_pages_decode_and_reference_each_other)
{
    auto context = build_app_context()->web;
    const auto& assets = context->assets;
    ASSERT_FALSE(assets.all().empty());
    for (const auto& asset : assets.all()) {
        auto bytes = assets.read(asset.path);
        ASSERT_TRUE(bytes.ok()) << asset.path;
        EXPECT_EQ(bytes->size(), asset.original_size) << asset.path;
    }
    auto html = assets.read("/");
    ASSERT_TRUE(html.ok());
    EXPECT_NE(html->find("<title>Zuvo</title>"), std::string::npos);
    EXPECT_EQ(html->find("<script>"), std::string::npos) << "no inline script";
    std::smatch m;
    for (const char* pattern : {R"re(src="(/assets/index-[A-Z0-9]{8}\.js)")re", R"re(href="(/assets/index-[A-Z0-9]{8}\.css)")re"}) {
        ASSERT_TRUE(std::regex_search(*html, m, std::regex(pattern))) << pattern;
        EXPECT_NE(assets.find(m[1].str()), nullptr) << m[1];
    }
    int fonts = 0, licences = 0, mascots = 0;
    for (const auto& asset : assets.all()) {
        fonts += asset.path.ends_with(".woff2");
        licences += asset.path.starts_with("/assets/licenses-");
        mascots += asset.path.starts_with("/assets/mascot-") && asset.path.ends_with(".png");
    }
    EXPECT_EQ(fonts, 2);
    EXPECT_EQ(licences, 1);
    EXPECT_EQ(mascots, 1);
    EXPECT_FALSE(assets.read("/assets/none.js").ok());
    EXPECT_FALSE(zuvo::desktop::brotli_decompress(reinterpret_cast<const unsigned char*>("nonsense"), 8, 100).ok());
}
