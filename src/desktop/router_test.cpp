/*
 * Drives the router without a display: each routing test builds a Fixture, sends calls through
 * route() and compares the envelopes or JSON that come back. Calls answered on the test's own
 * thread are recorded before route() returns, while answers made on other threads wait until
 * process_pending() runs. The fixture's grants can be changed after the router is built, because
 * the router refers to the same context. The last two tests need no fixture and check the parsing
 * of page origins and page calls directly.
 */
#include "desktop/router.h"

#include <gtest/gtest.h>

#include <thread>

using namespace zuvo::desktop;
using zuvo::OrderedJson;

namespace {

// Runs each task on a thread of its own and waits for it: answers come from another thread, in order.
struct ThreadPerTask final : zuvo::Executor {
    // Joining before returning means one task ends before the next is spawned, so the order of
    // answers is fixed although each comes from a foreign thread.
    void spawn(std::function<void()> task) override { std::thread(std::move(task)).join(); }
};

struct Fixture {
    explicit Fixture(std::shared_ptr<zuvo::Executor> tasks = std::make_shared<zuvo::TaskPool>(2)) : app(std::move(tasks))
    {
        context.capability.windows = {"mascot", "chat"};
        context.capability.commands = {"event|emit"};
        router.add_facility("event|emit", [](Call, Responder r) { r(Answer::success("emitted")); });
        // Registered but left out of the granted commands, so a test can tell "not allowed" from
        // "not found".
        router.add_facility("window|start_dragging", [](Call, Responder r) { r(Answer::success(nullptr)); });
    }

    // The order of these members matters: the router takes references to the app and the context,
    // so both must be built before it and destroyed after it.
    App app;
    AppContext context;
    Router router {app, context};
    std::vector<std::string> answers;

    void call(const std::string& window, const std::string& command, bool own_page = true)
    {
        router.route({window, own_page, nullptr}, command, OrderedJson::object(),
            [this](Answer a) { answers.push_back(envelope(a)); });
    }
};

} // namespace

TEST(Router, answers_every_call_once_with_its_envelope)
{
    Fixture f;
    // The keys go in as b, then a, and the envelope must show them in that order, not sorted.
    f.router.set_commands(CommandTable({{"known", Runs::Main, [](CommandContext&) {
        return Outcome::success(OrderedJson {{"b", 1}, {"a", 2}});
    }}}));
    // Granted after the router was built, which works because it reads the context at each call.
    f.context.capability.commands.insert("twice|answer");
    f.router.add_facility("twice|answer", [](Call, Responder r) {
        r(Answer::success("once"));
        r(Answer::success("again")); // a second answer never reaches the page
    });
    f.call("mascot", "known");
    // Names match exactly: neither a different case nor a trailing space finds the command.
    f.call("mascot", "Known");
    f.call("mascot", "known ");
    f.call("mascot", "plugin:twice|answer");
    // Four calls give four answers even though the last handler answered twice.
    ASSERT_EQ(f.answers.size(), 4u);
    EXPECT_EQ(f.answers[0], R"({"ok":true,"value":{"b":1,"a":2}})");
    EXPECT_EQ(f.answers[1], R"({"ok":false,"error":"Command Known not found"})");
    EXPECT_EQ(f.answers[2], R"({"ok":false,"error":"Command known  not found"})");
    EXPECT_EQ(f.answers[3], R"({"ok":true,"value":"once"})");
}

TEST(Router, facilities_only_for_granted_windows_and_our_own_pages)
{
    Fixture f;
    f.call("chat", "plugin:event|emit");
    // The command is granted, but this window is not in the list.
    f.call("settings", "plugin:event|emit");
    f.call("mascot", "plugin:window|start_dragging"); // registered but not granted
    // Neither registered nor granted; the expected text shows that the missing handler is reported
    // first.
    f.call("mascot", "plugin:nothing|here");
    f.call("mascot", "plugin:event|emit", false);
    ASSERT_EQ(f.answers.size(), 5u);
    EXPECT_EQ(f.answers[0], R"({"ok":true,"value":"emitted"})");
    EXPECT_EQ(f.answers[1], R"({"ok":false,"error":"event|emit not allowed on window settings"})");
    EXPECT_EQ(f.answers[2], R"({"ok":false,"error":"window|start_dragging not allowed on window mascot"})");
    EXPECT_EQ(f.answers[3], R"({"ok":false,"error":"Command plugin:nothing|here not found"})");
    EXPECT_EQ(f.answers[4], R"({"ok":false,"error":"this page may not call the application"})");
}

TEST(Router, answers_from_other_threads_arrive_on_the_ui_thread_in_order)
{
    Fixture f(std::make_shared<ThreadPerTask>());
    auto ui = std::this_thread::get_id();
    std::vector<std::thread::id> seen;
    std::vector<CommandSpec> rows;
    for (auto* name : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16", "17", "18", "19"})
        rows.push_back({name, Runs::Task, [](CommandContext& ctx) { return Outcome::success(ctx.call.command); }});
    f.router.set_commands(CommandTable(std::move(rows)));
    for (int i = 0; i < 20; ++i) {
        f.router.route({"mascot", true, nullptr}, std::to_string(i), OrderedJson::object(), [&](Answer a) {
            seen.push_back(std::this_thread::get_id());
            f.answers.push_back(a.json);
        });
    }
    // The tasks have already finished here, since spawning joins them, so an empty list proves
    // that their answers were queued and not run on the worker threads.
    EXPECT_TRUE(f.answers.empty()); // nothing answered before the loop runs
    f.app.process_pending();
    ASSERT_EQ(f.answers.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        // The answer holds JSON text, so command 7 arrives as "7" with its quotes.
        EXPECT_EQ(f.answers[i], "\"" + std::to_string(i) + "\"");
        EXPECT_EQ(seen[i], ui);
    }
}

TEST(Router, raw_bodies_reach_the_command_with_their_headers)
{
    Fixture f;
    RawBody seen;
    f.router.set_commands(CommandTable({{"attachment_from_bytes", Runs::Main, [&](CommandContext& ctx) {
        seen = std::get<RawBody>(ctx.call.payload);
        return Outcome::success(seen.bytes.size());
    }}}));
    // The length is given because the first byte is zero, and a plain C string would end there
    // with no bytes at all.
    std::string bytes("\0\xff\x01", 3);
    f.router.route({"chat", true, nullptr}, "attachment_from_bytes", RawBody {bytes, {{"x-file-name", "a%20b.txt"}}},
        [&](Answer a) { f.answers.push_back(envelope(a)); });
    EXPECT_EQ(seen.bytes, bytes);
    // The header value arrives as sent, with %20 still encoded.
    EXPECT_EQ(seen.headers.at("x-file-name"), "a%20b.txt");
    EXPECT_EQ(f.answers.at(0), R"({"ok":true,"value":3})");
}

TEST(Router, own_pages_are_exactly_our_origin)
{
    EXPECT_TRUE(is_own_page("zuvo://localhost/index.html"));
    EXPECT_TRUE(is_own_page("zuvo://localhost/"));
    // Without the slash after the host even the exact origin is refused.
    EXPECT_FALSE(is_own_page("zuvo://localhost"));
    EXPECT_FALSE(is_own_page("zuvo://localhost.evil/"));
    EXPECT_FALSE(is_own_page("zuvo://localhost:80/"));
    EXPECT_FALSE(is_own_page("http://localhost/"));
    EXPECT_FALSE(is_own_page("about:blank"));
}

TEST(Router, page_calls_are_a_command_name_and_one_argument_value)
{
    auto call = parse_page_call(R"(["get_settings",{"a":[1,2]}])");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->command, "get_settings");
    EXPECT_EQ(call->args, OrderedJson::parse(R"({"a":[1,2]})"));

    // The cases fail at different checks: broken or trailing text at parsing, "{}" for not being
    // an array, one or three elements for the size, and a number for not being a command name. The
    // last one nests 65 arrays, the outer one included.
    const std::string refused[] = {
        "", "[", "{}", R"(["a"])", R"(["a",{},{}])", R"([1,{}])", R"(["a",{}] x)",
        "[\"a\"," + std::string(64, '[') + std::string(64, ']') + "]", // deeper than the bound
    };
    for (const auto& text : refused)
        EXPECT_FALSE(parse_page_call(text)) << text;
}
