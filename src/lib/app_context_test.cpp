/*
 * Builds the real application context and checks it against the page sources and the embedded
 * assets. The first test compares identity, policy and grants with fixed values, and the granted
 * commands with the calls that a scan of the ui directory finds. The second reads back each
 * embedded asset and follows the links in the start page to the table entries they name. The scan
 * reads the source tree at run time, so the tests need it on disk.
 */
#include "lib/app_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

using zuvo::lib::build_app_context;

namespace {

// Every page-side facility a page script calls ("plugin:event|emit" -> "event|emit"), tests aside.
std::set<std::string> page_facility_calls()
{
    std::set<std::string> calls;
    // The captured group leaves out the quotes and the "plugin:" prefix, which gives the form the
    // grants use. A name put together at run time is not matched, so pages must write it as one
    // literal.
    const std::regex call(R"re(['"`]plugin:([a-z_]+\|[a-z_]+)['"`])re");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ZUVO_SOURCE_DIR "/ui")) {
        const auto name = entry.path().filename().string();
        // A test script such as "x.test.js" also ends in ".js", so it needs its own exclusion.
        if (entry.path().string().find("/node_modules/") != std::string::npos || !name.ends_with(".js") || name.ends_with(".test.js"))
            continue;
        std::ifstream in(entry.path());
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
            calls.insert((*it)[1].str());
    }
    return calls;
}

} // namespace

TEST(AppContext, identity_policy_and_grants)
{
    // Copying the shared pointer keeps the web part alive after the temporary StartContext is
    // gone.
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
    // A grant needs both halves: here the command is granted but the window is unknown, and in the
    // next line the window is known but the command is not granted.
    EXPECT_FALSE(context->capability.allows("other", "event|emit"));
    EXPECT_FALSE(context->capability.allows("chat", "global_shortcut|register"));
    // Exactly what the pages call, not the framework's whole default allowance (the real application's
    // test in tests/integration/webhost checks that each of these calls has a handler on both windows).
    auto calls = page_facility_calls();
    EXPECT_TRUE(calls.contains("event|emit") && calls.contains("http|fetch")) << "the page sources were read";
    // Equality works both ways: a page call without a grant fails, and so does a grant that no
    // page uses any more.
    EXPECT_EQ(context->capability.commands, calls);
    EXPECT_EQ(context->capability.windows, (std::vector<std::string> {"mascot", "chat"}));
}

TEST(AppContext, embedded_pages_decode_and_reference_each_other)
{
    auto context = build_app_context()->web;
    const auto& assets = context->assets;
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(assets.all().empty());
    for (const auto& asset : assets.all()) {
        auto bytes = assets.read(asset.path);
        ASSERT_TRUE(bytes.ok()) << asset.path;
        // The size recorded for the asset must match the decoded bytes, so a truncated asset shows
        // up here.
        EXPECT_EQ(bytes->size(), asset.original_size) << asset.path;
    }
    auto html = assets.read("/");
    ASSERT_TRUE(html.ok());
    EXPECT_NE(html->find("<title>Zuvo</title>"), std::string::npos);
    // The policy has no script-src, so default-src 'self' governs scripts and the browser would
    // refuse an inline one.
    EXPECT_EQ(html->find("<script>"), std::string::npos) << "no inline script";
    std::smatch m;
    // The names carry eight characters that may differ between builds, so the test matches their
    // shape and takes the actual path from the page. The match refers into the html text, which
    // must outlive it.
    for (const char* pattern : {R"re(src="(/assets/index-[A-Z0-9]{8}\.js)")re", R"re(href="(/assets/index-[A-Z0-9]{8}\.css)")re"}) {
        ASSERT_TRUE(std::regex_search(*html, m, std::regex(pattern))) << pattern;
        EXPECT_NE(assets.find(m[1].str()), nullptr) << m[1];
    }
    int fonts = 0, licences = 0, mascots = 0;
    for (const auto& asset : assets.all()) {
        // Each condition adds 0 or 1, so the sums count matching paths.
        fonts += asset.path.ends_with(".woff2");
        licences += asset.path.starts_with("/assets/licenses-");
        mascots += asset.path.starts_with("/assets/mascot-") && asset.path.ends_with(".png");
    }
    EXPECT_EQ(fonts, 2);
    EXPECT_EQ(licences, 1);
    EXPECT_EQ(mascots, 1);
    EXPECT_FALSE(assets.read("/assets/none.js").ok());
    // The length 8 covers the letters of "nonsense" without the terminator. Bad input must come
    // back as an error result.
    EXPECT_FALSE(zuvo::desktop::brotli_decompress(reinterpret_cast<const unsigned char*>("nonsense"), 8, 100).ok());
}
