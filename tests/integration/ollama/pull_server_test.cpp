// The model pull against the stand-in server process: scripted streams, error answers, the commands.
#include <gtest/gtest.h>

#include "command_pool.h"
#include "fake_server.h"
#include "ollama/pull.h"

using namespace zuvo;
using namespace zuvo::ollama;
using namespace zuvo::test;

namespace {

struct PullRun {
    std::vector<std::string> events;
    std::string answer; // "ok" or the failure text
};

// Runs one pull to its end on the calling thread and keeps the events as JSON text in the order
// they came. cancel stays false throughout.
PullRun pull(const std::string& base, const std::string& tag)
{
    PullRun run;
    std::atomic<bool> cancel {false};
    auto done = pull_model(base, tag, cancel, [&run](const PullProgress& p) { run.events.push_back(dump(to_json(p))); });
    run.answer = done.ok() ? "ok" : done.error_text();
    return run;
}

// completed and total are pasted in without quotes, so "1" becomes the number 1 and the default
// becomes null. status is not escaped, so it must be text that needs no escaping.
std::string ev(const std::string& status, const std::string& completed = "null", const std::string& total = "null")
{
    return R"({"status":")" + status + R"(","completed":)" + completed + R"(,"total":)" + total + "}";
}

const std::string k_success_line = R"({"line":{"status":"success"}})";

} // namespace

TEST(PullServer, scripted_streams_give_their_events_and_answer)
{
    // An error line ends the pull at once, even after success, and no later event is delivered.
    // Other lines after success still give events and leave the answer ok. A stream that ends
    // without success is a failure even if each of its lines was good.
    struct Case {
        std::string tag;
        std::string reply; // the stand-in's reply for this tag
        std::vector<std::string> events;
        std::string answer;
    };
    // 1100 * 1024 is 1126400 bytes, above the line bound of 1 MiB, which is 1048576. Just its
    // length is used, as the count of a fill.
    const std::string big(1100 * 1024, 'x');
    const std::string k_too_long = "<too long>"; // the failure text with the server's address
    const std::vector<Case> cases = {
        {"split-line", R"({"chunks":["{\"status\":\"pul",{"pauseMs":80},"ling\",\"completed\":1,\"total\":2}\n",)" + k_success_line + "]}",
         {ev("pulling", "1", "2"), ev("success")}, "ok"},
        {"split-character", R"({"chunks":["{\"status\":\"caf",{"hex":"c3"},{"pauseMs":80},{"hex":"a9"},"\"}\n{\"status\":\"success\"}"]})",
         {ev("caf\xc3\xa9"), ev("success")}, "ok"},
        {"blank-lines", R"({"chunks":["\n  \r\n\t\n",)" + k_success_line + "]}", {ev("success")}, "ok"},
        {"bad-lines", R"({"chunks":[{"hex":"ff7b7d0a"},"not json\n{\"status\":\n",)" + k_success_line + "]}", {ev("success")}, "ok"},
        {"no-success", R"([{"status":"pulling manifest"},{"status":"writing manifest"}])", {ev("pulling manifest"), ev("writing manifest")},
         "Cannot reach Ollama: the download ended before Ollama reported success"},
        {"empty-error", R"([{"status":"a"},{"error":""},{"status":"success"}])", {ev("a")}, "Ollama could not download the model: "},
        {"error-after-success", R"([{"status":"success"},{"status":"after"},{"error":"late"}])", {ev("success"), ev("after")},
         "Ollama could not download the model: late"},
        {"lines-after-success", R"([{"status":"success"},{"status":"after"}])", {ev("success"), ev("after")}, "ok"},
        {"odd-numbers", R"({"chunks":["{\"status\":\"n1\",\"completed\":12.5,\"total\":-1}\n{\"status\":\"n2\",\"completed\":12.0,\"total\":1e3}\n",)"
                            R"("{\"status\":\"n3\",\"completed\":18446744073709551616,\"total\":18446744073709551615}\n42\n",)" + k_success_line + "]}",
         {ev("n1"), ev("n2"), ev("n3", "null", "18446744073709551615"), ev(""), ev("success")}, "ok"},
        // A line past the bound is a failed answer: what came before it counts, nothing after it.
        {"over-long-line", R"({"chunks":[{"line":{"status":"pulling manifest"}},"{\"status\":\"",{"fill":"x","count":)" + std::to_string(big.size()) +
                               R"(},"\"}\n{\"status\":\"next\"}\n",)" + k_success_line + "]}",
         {ev("pulling manifest")}, k_too_long},
        {"endless-line", R"({"chunks":[{"line":{"status":"pulling manifest"}},"{\"status\":\"",{"endless":"x"}]})",
         {ev("pulling manifest")}, k_too_long},
        {"endless-line-after-success", R"({"chunks":[)" + k_success_line + R"(,{"endless":"x"}]})",
         {ev("success")}, k_too_long},
        {"last-line-without-end", R"({"chunks":["{\"status\":\"success\"}"]})", {ev("success")}, "ok"},
        {"error-status", R"({"status":500,"error":"pull model manifest: file does not exist"})", {},
         "Ollama could not download the model: pull model manifest: file does not exist"},
        {"error-not-json", R"({"status":502,"body":"<html>bad gateway</html>"})", {}, "Ollama could not download the model: HTTP 502"},
        {"error-not-string", R"({"status":400,"body":{"error":{"why":"x"}}})", {}, "Ollama could not download the model: HTTP 400"},
        {"error-huge-body", R"({"status":500,"chunks":[{"fill":"{","count":3000000}]})", {}, "Ollama could not download the model: HTTP 500"},
    };
    // The tag is the key of the script, so a case's name also selects its reply and one server
    // serves the whole table.
    OrderedJson script = {{"pull", OrderedJson::object()}};
    for (const auto& c : cases)
        script["pull"][c.tag] = OrderedJson::parse(c.reply);
    FakeServer server(script.dump());
    for (const auto& c : cases) {
        auto run = pull(server.base, c.tag);
        // A reply with an error status gives no events. Its text is the body's error when that is
        // a string; a body that is not JSON, an error that is an object and 3000000 bytes of
        // braces all fall back to the HTTP status.
        EXPECT_EQ(run.events, c.events) << c.tag;
        EXPECT_EQ(run.answer, c.answer == k_too_long ? pull_line_too_long(server.base + "/api/pull") : c.answer) << c.tag;
    }
    // The loop takes its expected text from this same function, so the wording is pinned here once
    // with a fixed address.
    EXPECT_EQ(pull_line_too_long("http://127.0.0.1:11434/api/pull"),
              "error reading the answer from url (http://127.0.0.1:11434/api/pull): a status line is longer than 1 MiB");
}

TEST(PullServer, a_broken_connection_and_a_refused_server_cannot_reach_ollama)
{
    // The pause lets the first line arrive before the connection is destroyed, so its event is
    // delivered in spite of the failure.
    FakeServer server(R"({"pull":{"m":{"chunks":[{"line":{"status":"pulling"}},{"pauseMs":50},{"destroy":true}]}}})");
    auto broken = pull(server.base, "m");
    EXPECT_EQ(broken.events, std::vector<std::string> {ev("pulling")});
    EXPECT_EQ(broken.answer.rfind("Cannot reach Ollama: the connection broke: ", 0), 0u) << broken.answer;
    // Some cause must follow the colon; its wording is left open.
    EXPECT_GT(broken.answer.size(), std::string("Cannot reach Ollama: the connection broke: ").size());

    // Nothing listens on this port, so the request fails before any stream begins: no events, and
    // the text of a failed request instead of a broken connection.
    auto base = zuvo::format("http://127.0.0.1:{}", free_port());
    auto refused = pull(base, "m");
    EXPECT_TRUE(refused.events.empty());
    EXPECT_EQ(refused.answer, zuvo::format("Cannot reach Ollama: error sending request for url ({}/api/pull)", base));
}

TEST(PullServer, the_request_is_the_compact_body_with_the_tag_as_given)
{
    FakeServer server;
    // The slashes at the end of the base are dropped, but the tag's leading blank, capitals and
    // quotes are kept, unlike in ollama_has, which ignores blanks and case.
    EXPECT_EQ(pull(server.base + "//", " Qwen3:8B \"x\"").answer, "ok");
    auto http = HttpClient::create(std::chrono::seconds(2));
    auto log = Json::parse(*http->get(server.base + "/__fake/requests", k_max_tags_answer));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/api/pull");
    // The body is compared as text, so the order of the keys and the absence of blanks between
    // them are checked too.
    EXPECT_EQ(log[0]["body"], R"({"model":" Qwen3:8B \"x\"","stream":true})");
}

namespace {

// The pull commands through the application's dispatch, on a real task pool.
class PullCommands : public ::testing::Test {
protected:
    // Has to come first in a test, since the helpers below go through m_pool, which is empty until
    // then.
    void start(const std::string& script)
    {
        m_server.emplace(script);
        auto state = OllamaState::create(m_server->base);
        ASSERT_TRUE(state.ok());
        m_pool.emplace(*state);
    }
    // Returns at once with a future, so a test can act while the pull runs; call_now gives the
    // finished answer instead. Answers read as ok or error followed by JSON text.
    std::future<std::string> call(const std::string& command, OrderedJson args) { return m_pool->call(command, std::move(args)); }
    std::string call_now(const std::string& command, OrderedJson args) { return m_pool->call_now(command, std::move(args)); }
    bool pulling(const std::string& tag) { return m_pool->state->pulls.running(tag); }
    bool events_reach(std::size_t n) { return m_pool->events_reach("ollama:pull", n); }

    // Members are destroyed in reverse order, so the pool goes while the server it talks to still
    // exists.
    std::optional<FakeServer> m_server;
    std::optional<CommandPool> m_pool;
};

} // namespace

TEST_F(PullCommands, the_same_tag_is_refused_another_spelling_pulls_apart_and_cancels_apart)
{
    // match looks for the quoted tag in the request body, so the spelling selects the reply.
    // Neither reply repeats, so each one hangs a single pull.
    start(R"({"replies":{"POST /api/pull":[
        {"match":"\"qwen3:8b\"","chunks":[{"line":{"status":"pulling manifest"}},{"pauseMs":60000}]},
        {"match":"\"Qwen3:8B\"","chunks":[{"line":{"status":"pulling manifest"}},{"pauseMs":60000}]}]}})");
    auto first = call("ollama_pull", {{"tag", "qwen3:8b"}});
    // The first event shows that the pull is under way, so the second call with the same tag is
    // sure to meet it.
    ASSERT_TRUE(events_reach(1));
    EXPECT_TRUE(pulling("qwen3:8b"));
    EXPECT_EQ(call_now("ollama_pull", {{"tag", "qwen3:8b"}}), R"(error "'qwen3:8b' is already downloading")");
    auto second = call("ollama_pull", {{"tag", "Qwen3:8B"}});
    ASSERT_TRUE(events_reach(2));
    EXPECT_TRUE(pulling("Qwen3:8B"));

    EXPECT_EQ(call_now("ollama_cancel_pull", {{"tag", "qwen3:8b"}}), "ok null");
    EXPECT_EQ(first.get(), R"(error "The download was cancelled.")");
    // The second pull must still be unfinished after 300 ms, which shows that the cancel reached
    // its own spelling alone.
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    // The entry is removed before the answer is given, so no wait is needed between get and this
    // check.
    EXPECT_FALSE(pulling("qwen3:8b"));
    EXPECT_TRUE(pulling("Qwen3:8B"));
    // Cancelling a tag that is not being pulled is no error and gives the same answer as a real
    // cancel.
    EXPECT_EQ(call_now("ollama_cancel_pull", {{"tag", "nothing"}}), "ok null");
    EXPECT_EQ(call_now("ollama_cancel_pull", {{"tag", "Qwen3:8B"}}), "ok null");
    EXPECT_EQ(second.get(), R"(error "The download was cancelled.")");
    EXPECT_FALSE(pulling("Qwen3:8B"));

    // The scripted hangs are used up: the same tag now pulls to its end at once.
    EXPECT_EQ(call_now("ollama_pull", {{"tag", "qwen3:8b"}}), "ok null");
    EXPECT_FALSE(pulling("qwen3:8b"));
    // Each event reaches the sink through a post to this thread's loop: count once all have come.
    EXPECT_TRUE(events_reach(8));
    auto lines = m_pool->texts("ollama:pull");
    // One event from each of the two cancelled pulls and six from the complete one make eight.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], ev("pulling manifest"));
    EXPECT_EQ(lines[1], ev("pulling manifest"));
    // The first two lines have the same text, so it does not matter which pull sent which. The
    // complete pull began after both had ended, so its events start at index 2.
    const std::vector<std::string> third(lines.begin() + 2, lines.end());
    EXPECT_EQ(third, (std::vector<std::string> {ev("pulling manifest"), ev("pulling 6a0746a1ec1a", "0", "1000"),
                                                ev("pulling 6a0746a1ec1a", "1000", "1000"), ev("verifying sha256 digest"),
                                                ev("writing manifest"), ev("success")}));
    for (const auto& e : m_pool->sink->named("ollama:pull"))
        EXPECT_EQ(e.target, "") << "to every window";
}

TEST_F(PullCommands, every_ending_removes_the_entry_and_a_missing_tag_is_refused)
{
    start(R"({"pull":{"bad":{"status":500,"error":"boom"},"short":[{"status":"pulling"}]}})");
    EXPECT_EQ(call_now("ollama_pull", {{"tag", "bad"}}), R"(error "Ollama could not download the model: boom")");
    EXPECT_EQ(call_now("ollama_pull", {{"tag", "short"}}),
              R"(error "Cannot reach Ollama: the download ended before Ollama reported success")");
    EXPECT_EQ(call_now("ollama_pull", {{"tag", "fine"}}), "ok null");
    for (const auto* tag : {"bad", "short", "fine"})
        EXPECT_FALSE(pulling(tag)) << tag;
    auto missing = call_now("ollama_pull", OrderedJson::object());
    EXPECT_EQ(missing.rfind("error \"invalid args `tag` for command `ollama_pull`", 0), 0u) << missing;
    // A value of the wrong type is refused with the same opening words as a missing one; the rest
    // of the text is left open.
    auto wrong = call_now("ollama_pull", {{"tag", 5}});
    EXPECT_EQ(wrong.rfind("error \"invalid args `tag` for command `ollama_pull`", 0), 0u) << wrong;
}
