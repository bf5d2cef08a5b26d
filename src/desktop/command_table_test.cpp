/*
 * Sends calls through CommandTable::dispatch to a small made-up table and checks what reaches the
 * responder. Most rows share one body that binds two numbers, counts its run and answers their
 * sum, so the counter tells whether binding let the body through. One test uses a TaskPool and has
 * to wait for its answers; the others use an InlineExecutor and expect each answer by the time
 * dispatch returns.
 */
#include "desktop/command_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "desktop/app.h"

using namespace zuvo::desktop;
using zuvo::OrderedJson;

namespace {

// A test-only command that binds two unsigned 32-bit arguments, like the savings record.
std::vector<CommandSpec> test_table(std::atomic<int>& body_runs)
{
    // The counter goes up only after both arguments are bound, so a call refused by binding leaves
    // it unchanged. The captured reference means the atomic must outlive the table.
    auto body = [&body_runs](CommandContext& c) {
        ZUVO_ARG(tokens_in, arg_u32(c.call, "tokensIn"));
        ZUVO_ARG(tokens_out, arg_u32(c.call, "tokensOut"));
        body_runs++;
        // Widened before adding: 4294967295 + 1 would wrap to 0 in 32 bits.
        return Outcome::success(std::uint64_t(tokens_in) + tokens_out);
    };
    const std::vector<ArgSpec> tokens {{"tokensIn", ArgKind::U32}, {"tokensOut", ArgKind::U32}};
    // savings_record and savings_task differ only in where they run. Rows written without an
    // argument list declare nothing, which suits "throws" because its body binds nothing, and
    // makes "undeclared" fail at its first argument.
    return {
        {"savings_record", Runs::Main, tokens, body},
        {"savings_task", Runs::Task, tokens, body},
        {"throws", Runs::Main, [](CommandContext&) -> Outcome { throw std::runtime_error("boom"); }},
        // Rows whose bodies bind what the row does not declare.
        {"undeclared", Runs::Main, body},
        {"other_kind", Runs::Main, {{"tokensIn", ArgKind::Text}, {"tokensOut", ArgKind::U32}}, body},
        {"other_key", Runs::Task, {{"tokens_in", ArgKind::U32}, {"tokensOut", ArgKind::U32}}, body},
    };
}

// Keeps a list rather than a single answer, so that a missing or a repeated answer shows in its
// size. The responder captures `this`, so the object must stay in place until the last answer has
// arrived.
struct Answered {
    std::vector<Answer> answers;
    Responder responder() { return [this](Answer a) { answers.push_back(std::move(a)); }; }
};

// `declared` is left alone here because dispatch sets it from the row.
Call call(const char* command, const char* json)
{
    Call c;
    c.command = command;
    c.payload = OrderedJson::parse(json);
    return c;
}

} // namespace

TEST(CommandTable, binding_errors_stop_the_body_with_the_shared_frames)
{
    struct Case {
        const char* payload;
        const char* error; // empty: success
    };
    // An error that ends in ": " is only the start of the expected text; the others are complete.
    // The body binds tokensIn first, so the row with two bad values reports that one alone.
    // 4294967296 is one past the largest u32, and the array row fails because only an object has
    // keys.
    const Case cases[] = {
        {R"({"tokensIn":10,"tokensOut":2,"extra":true})", ""},
        {R"({"tokensIn":10})",
            "invalid args `tokensOut` for command `savings_record`: command savings_record missing required key tokensOut"},
        {R"([10,2])",
            "invalid args `tokensIn` for command `savings_record`: command savings_record missing required key tokensIn"},
        {R"({"tokensIn":-1,"tokensOut":"x"})", "invalid args `tokensIn` for command `savings_record`: "},
        {R"({"tokensIn":4294967296,"tokensOut":2})", "invalid args `tokensIn` for command `savings_record`: "},
        {R"({"tokensIn":"10","tokensOut":2})", "invalid args `tokensIn` for command `savings_record`: "},
        {R"({"tokensIn":4294967295,"tokensOut":1.5})", "invalid args `tokensOut` for command `savings_record`: "},
    };
    std::atomic<int> runs {0};
    App app(std::make_shared<zuvo::InlineExecutor>());
    CommandTable table(test_table(runs));
    auto handler = [&](Call c, Responder r) { return table.dispatch(app, std::move(c), std::move(r)); };
    int successes = 0;
    for (const auto& c : cases) {
        Answered a;
        ASSERT_TRUE(handler(call("savings_record", c.payload), a.responder()));
        ASSERT_EQ(a.answers.size(), 1u) << c.payload; // answered before the handler returned
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(a.answers[0].ok) << a.answers[0].json;
            EXPECT_EQ(a.answers[0].json, "12");
            successes++;
            continue;
        }
        EXPECT_FALSE(a.answers[0].ok) << c.payload;
        auto text = OrderedJson::parse(a.answers[0].json).get<std::string>();
        // rfind with position 0 tries only the start of the text, so this is a prefix test.
        EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        if (std::string_view(c.error).ends_with(": ")) {
            EXPECT_GT(text.size(), std::string_view(c.error).size()) << "the reader's explanation follows";
        }
    }
    // Only the successful row may have reached the counter.
    EXPECT_EQ(runs.load(), successes);

    Answered bytes;
    Call raw;
    raw.command = "savings_record";
    // A bytes payload has no keys to look up, so it gets an error of its own and not the one for a
    // missing key.
    raw.payload = RawBody {"abc", {}};
    ASSERT_TRUE(handler(raw, bytes.responder()));
    EXPECT_EQ(OrderedJson::parse(bytes.answers.at(0).json).get<std::string>(),
        "invalid args `tokensIn` for command `savings_record`: command savings_record expected a value for key tokensIn but the IPC call used a bytes payload");
}

TEST(CommandTable, a_body_binds_only_what_its_row_declares)
{
    struct Case {
        const char* command;
        const char* error;
    };
    // The payload sent below is valid for the body in each case, so the refusal can come only from
    // the row: it declares nothing, another kind, or another spelling of the key.
    const Case cases[] = {
        {"undeclared", "command undeclared binds u32 `tokensIn`, which its row does not declare"},
        {"other_kind", "command other_kind binds u32 `tokensIn`, which its row does not declare"},
        {"other_key", "command other_key binds u32 `tokensIn`, which its row does not declare"},
    };
    std::atomic<int> runs {0};
    App app(std::make_shared<zuvo::InlineExecutor>());
    CommandTable table(test_table(runs));
    for (const auto& c : cases) {
        Answered a;
        ASSERT_TRUE(table.dispatch(app, call(c.command, R"({"tokensIn":1,"tokensOut":1})"), a.responder()));
        ASSERT_EQ(a.answers.size(), 1u) << c.command;
        EXPECT_FALSE(a.answers[0].ok) << c.command;
        EXPECT_EQ(OrderedJson::parse(a.answers[0].json).get<std::string>(), c.error);
    }
    EXPECT_EQ(runs.load(), 0);
}

TEST(CommandTable, names_match_exactly)
{
    std::atomic<int> runs {0};
    App app(std::make_shared<zuvo::InlineExecutor>());
    CommandTable table(test_table(runs));
    auto handler = [&](Call c, Responder r) { return table.dispatch(app, std::move(c), std::move(r)); };
    // The names differ from the real one by case, a trailing space, a leading space and a cut-off
    // end, and the last is empty.
    for (const char* name : {"Savings_record", "savings_record ", " savings_record", "savings", ""}) {
        Answered a;
        EXPECT_FALSE(handler(call(name, R"({"tokensIn":1,"tokensOut":1})"), a.responder())) << name;
        // An unknown name gets no answer from the table, so whoever called dispatch still has to
        // reply.
        EXPECT_TRUE(a.answers.empty());
    }
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(command_not_found("Savings_record"), "Command Savings_record not found");
}

TEST(CommandTable, task_commands_run_off_the_calling_thread_and_answer_once)
{
    std::atomic<int> runs {0};
    auto pool = std::make_shared<zuvo::TaskPool>(4);
    App app(pool);
    CommandTable table(test_table(runs));
    auto handler = [&](Call c, Responder r) { return table.dispatch(app, std::move(c), std::move(r)); };
    // Guards both containers, which the pool's threads fill at the same time.
    std::mutex mutex;
    // A multiset keeps duplicates, so a call answered twice would not be hidden. The sums run from
    // 0 to 199 and are all different.
    std::multiset<std::string> answers;
    std::set<std::thread::id> threads;
    std::atomic<int> done {0};
    for (int i = 0; i < 200; ++i) {
        std::string json = R"({"tokensIn":)" + std::to_string(i) + R"(,"tokensOut":0})";
        ASSERT_TRUE(handler(call("savings_task", json.c_str()), [&](Answer a) {
            std::lock_guard lock(mutex);
            answers.insert(a.json);
            threads.insert(std::this_thread::get_id());
            done++;
        }));
    }
    Answered bad;
    // The empty object lacks both keys. dispatch still returns true, because the name was found
    // and binding happens inside the task.
    ASSERT_TRUE(handler(call("savings_task", "{}"), [&](Answer a) {
        std::lock_guard lock(mutex);
        bad.answers.push_back(a);
        done++;
    }));
    // 200 good calls and the bad one make 201. Each callback stores its answer before it raises
    // the counter, so once the total is reached the containers can be read without the lock.
    while (done.load() < 201)
        std::this_thread::yield();
    EXPECT_EQ(answers.size(), 200u);
    EXPECT_EQ(answers.count("199"), 1u);
    // The test's own thread must not have run a body, not even while it was waiting.
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    ASSERT_EQ(bad.answers.size(), 1u);
    EXPECT_FALSE(bad.answers[0].ok); // the task reports its own binding error
}

TEST(CommandTable, a_failing_body_still_answers)
{
    std::atomic<int> runs {0};
    App app(std::make_shared<zuvo::InlineExecutor>());
    CommandTable table(test_table(runs));
    auto handler = [&](Call c, Responder r) { return table.dispatch(app, std::move(c), std::move(r)); };
    Answered a;
    ASSERT_TRUE(handler(call("throws", "{}"), a.responder()));
    ASSERT_EQ(a.answers.size(), 1u);
    EXPECT_FALSE(a.answers[0].ok);
    // The answer is JSON, so the quotes around the message are part of the expected text.
    EXPECT_EQ(a.answers[0].json, R"("command throws failed: boom")");
}
