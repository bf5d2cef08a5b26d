// The model server client, status, start and installed-model commands against the stand-in server process.
#include <algorithm>
#include <future>
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/log.h"
#include "fake_server.h"
#include "ollama/commands.h"

using namespace zuvo;
using namespace zuvo::ollama;
using namespace zuvo::test;

namespace {

// Turns either outcome into one string, the models as JSON or the error text, so successes and
// failures are compared in the same way.
std::string text_of(const Result<Tags>& r) { return r.ok() ? local_models_to_json(r->models).dump() : r.error_text(); }

std::shared_ptr<OllamaState> state_for(const std::string& base)
{
    auto state = OllamaState::create(base);
    EXPECT_TRUE(state.ok());
    return *state;
}

// Keeps the value of a success, since started and already-running are both successes and must be
// told apart.
std::string text_of(const Result<std::string>& r) { return r.ok() ? *r : r.error_text(); }

// Captures the log lines written while it lives.
struct LogCapture {
    // The callback holds its own reference to the vector, so the lines do not depend on this
    // object's address or lifetime.
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    LogCapture()
    {
        auto l = lines;
        log::set_capture([l](const std::string& line) { l->push_back(line); });
    }
    // Takes the callback away, so that lines logged by later tests are not collected.
    ~LogCapture() { log::set_capture({}); }
};

} // namespace

TEST(OllamaClientServer, failure_texts_for_each_kind_of_answer)
{
    // A proxy in the environment must never be used, not even for loopback.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    // The replies are used up one per request in this order, so the calls of list_local_models
    // below must keep it. ollama_version asks another path and takes none of them.
    FakeServer server(R"({"version":"0.12.0","replies":{"GET /api/tags":[
        {"status":404,"error":"not here"},
        {"status":500},
        {"status":503,"body":"{\"models\":[]}"},
        {"status":200,"body":"<html>not json</html>"},
        {"status":200,"body":"{\"models\":[]} and more"},
        {"status":201,"body":{"models":[{"name":"qwen3:8b","size":5}]}},
        {"status":200,"body":"{\"models\":[{\"name\":\"a\",\"name\":\"b\"}]}"},
        {"destroy":true}
    ]}})");
    // The extra slashes are dropped from the base: the addresses in the expected texts have a
    // single slash before api.
    auto client = new_ollama_client(server.base + "///");
    ASSERT_TRUE(client.ok());
    const std::string tags = server.base + "/api/tags";
    EXPECT_EQ(text_of(ollama_version(*client)), "0.12.0");
    EXPECT_EQ(text_of(list_local_models(*client)), "HTTP status client error (404 Not Found) for url (" + tags + ")");
    EXPECT_EQ(text_of(list_local_models(*client)), "HTTP status server error (500 Internal Server Error) for url (" + tags + ")");
    // The status is judged before the body: this 503 carries a well-formed model list and is still
    // a failure.
    EXPECT_EQ(text_of(list_local_models(*client)), "HTTP status server error (503 Service Unavailable) for url (" + tags + ")");
    auto malformed = text_of(list_local_models(*client));
    EXPECT_EQ(malformed.rfind("unexpected answer from Ollama: ", 0), 0u) << malformed;
    EXPECT_NE(malformed.find("line 1, column"), std::string::npos) << malformed;
    // Text after a complete JSON value spoils the whole answer; the list in front of it is not
    // used.
    auto trailing = text_of(list_local_models(*client));
    EXPECT_EQ(trailing.rfind("unexpected answer from Ollama: ", 0), 0u) << trailing;
    // 201 is accepted just as 200 is.
    EXPECT_EQ(text_of(list_local_models(*client)), R"([{"name":"qwen3:8b","size":5}])");
    // A repeated key is refused instead of being settled in favour of a or b.
    EXPECT_EQ(text_of(list_local_models(*client)), "unexpected answer from Ollama: duplicate field `name`");
    // The connection closes without an answer, which gives the same kind of text as the stopped
    // server below.
    EXPECT_EQ(text_of(list_local_models(*client)), "error sending request for url (" + tags + ")");

    server.stop();
    EXPECT_EQ(text_of(ollama_version(*client)), "error sending request for url (" + server.base + "/api/version)");
}

TEST(OllamaClientServer, answers_are_held_up_to_their_bound)
{
    // `{"models":[]}` padded with blanks to `size` bytes; endless answers, one of them an error page.
    auto padded = [](std::size_t size) {
        // The JSON text is 13 characters long, so size - 13 blanks bring the body to exactly size
        // bytes. Blanks may follow a JSON value, so nothing but the length can make this answer
        // fail.
        return OrderedJson {{"chunks", {R"({"models":[]})", {{"fill", " "}, {"count", size - 13}}}}};
    };
    auto endless = [](const char* first, const char* again, int status = 200) {
        // Sends first once and then repeats again without end, so the client has to stop reading
        // by itself.
        return OrderedJson {{"status", status}, {"chunks", {first, {{"endless", again}}}}};
    };
    // The four model list replies are taken in order: exactly the bound, one byte more, an endless
    // list, and an endless page with status 500.
    OrderedJson script = {{"replies", {
        {"GET /api/tags", {padded(k_max_tags_answer), padded(k_max_tags_answer + 1), endless(R"({"models":[)", R"({"name":"m"},)"),
            endless("", "x", 500)}},
        {"GET /api/version", {endless(R"({"version":"1")", " ")}},
    }}};
    FakeServer server(dump(script));
    auto client = new_ollama_client(server.base);
    ASSERT_TRUE(client.ok());
    const std::string tags = server.base + "/api/tags";
    // Each answer ends at its bound: the client's 5 s limit on the transfer would end it with another
    // text. No clock here: reading 16 MiB after the transfer, under the sanitizers on a loaded
    // machine, can take the call past 5 s with the right answer.
    auto tags_answer = [&] { return text_of(list_local_models(*client)); };
    EXPECT_EQ(tags_answer(), "[]") << "exactly the bound";
    // One blank too many is enough to fail. The endless list in the next call gives the same text,
    // so the message does not depend on how much more would have come.
    EXPECT_EQ(tags_answer(), "error reading the answer from url (" + tags + "): it is longer than 16 MiB");
    EXPECT_EQ(tags_answer(), "error reading the answer from url (" + tags + "): it is longer than 16 MiB");
    // For an error status the text names the status and not the length, although this body never
    // ends.
    EXPECT_EQ(tags_answer(), "HTTP status server error (500 Internal Server Error) for url (" + tags + ")");
    // The version answer has a smaller bound of its own, 1 MiB against 16 MiB for the model list.
    EXPECT_EQ(text_of(ollama_version(*client)),
        "error reading the answer from url (" + server.base + "/api/version): it is longer than 1 MiB");
}

TEST(OllamaClientServer, status_is_running_installed_or_missing)
{
    FakeServer server(R"({"version":"0.9.1"})");
    TempDir dir;
    write_file(dir.path / "ollama", "");
    // A server that answers is reported as running with its version, whether or not a program path
    // is given.
    EXPECT_EQ(ollama_status(server.base, std::nullopt)->dump(), R"({"state":"running","version":"0.9.1"})");
    EXPECT_EQ(ollama_status(server.base, dir.path / "ollama")->dump(), R"({"state":"running","version":"0.9.1"})");

    // Nobody is expected to listen on a port from free_port, so the path alone now decides between
    // installed and missing.
    auto closed = zuvo::format("http://127.0.0.1:{}", free_port());
    EXPECT_EQ(ollama_status(closed, dir.path / "ollama")->dump(),
        OrderedJson({{"state", "installed"}, {"path", (dir.path / "ollama").string()}}).dump());
    EXPECT_EQ(ollama_status(closed, std::nullopt)->dump(), R"({"state":"missing"})");
    // The byte 0xff never occurs in UTF-8, so this path has no JSON form and the status fails with
    // a text.
    auto bad_path = ollama_status(closed, std::filesystem::path("/tmp/\xff/ollama"));
    ASSERT_FALSE(bad_path.ok());
    EXPECT_EQ(bad_path.error_text(), "path contains invalid UTF-8 characters");

    // Another program answers HTTP there, not as the model server; a server Zuvo installed was removed.
    FakeServer other(R"({"replies":{"GET /api/version":[{"status":404,"body":"no such page","repeat":true}]}})");
    // port_held is added to the state and does not replace it: it appears with missing here and
    // with installed in the next check.
    EXPECT_EQ(ollama_status(other.base, std::nullopt)->dump(), R"({"state":"missing","port_held":true})");
    EXPECT_EQ(ollama_status(other.base, dir.path / "ollama")->dump(),
        OrderedJson({{"state", "installed"}, {"path", (dir.path / "ollama").string()}, {"port_held", true}}).dump());
    // removed comes from the third argument. Nothing holds the closed port, so port_held is left
    // out.
    EXPECT_EQ(ollama_status(closed, std::nullopt, true)->dump(), R"({"state":"missing","removed":true})");
    // A program that takes the connection and closes it without HTTP holds the port too.
    FakeServer silent(R"({"replies":{"GET /api/version":[{"destroy":true,"repeat":true}]}})");
    EXPECT_EQ(ollama_status(silent.base, std::nullopt)->dump(), R"({"state":"missing","port_held":true})");
}

TEST(OllamaClientServer, the_installed_server_is_removed_when_its_link_names_nothing)
{
    TempDir home;
    // With no link at all there is no trace of an earlier install, so nothing counts as removed.
    EXPECT_FALSE(installed_server_removed(home.path));
    std::filesystem::create_directories(home.path / ".local/bin");
    // A symbolic link can be made before its target exists. It dangles until the file is written
    // below, and that dangling state is what counts as removed.
    std::filesystem::create_symlink(k_installed_server_link, home.path / ".local/bin/ollama");
    EXPECT_TRUE(installed_server_removed(home.path));
    std::filesystem::create_directories(home.path / ".local/opt/ollama/bin");
    write_file(home.path / ".local/opt/ollama/bin/ollama", "");
    // The same link now leads to a file, so the server is there again.
    EXPECT_FALSE(installed_server_removed(home.path));
    std::filesystem::remove(home.path / ".local/bin/ollama");
    // This link dangles as well, but its target is not k_installed_server_link. Both conditions
    // are needed, so the answer stays false.
    std::filesystem::create_symlink("/nowhere/ollama", home.path / ".local/bin/ollama");
    EXPECT_FALSE(installed_server_removed(home.path)) << "a link Zuvo did not make";
    // Without a home folder there is no link to look at, and the answer is false.
    EXPECT_FALSE(installed_server_removed(std::nullopt));
}

TEST(OllamaClientServer, has_and_list)
{
    {
        FakeServer server(R"({"models":[{"name":"qwen3:8b","size":5225387677},{"name":"granite4:3b","size":7}]})");
        // Blanks around the tag and letter case are ignored, so this finds qwen3:8b.
        EXPECT_EQ(*ollama_has(server.base, "  QWEN3:8B "), true);
        // A name without a colon stands for its latest tag. So granite4 does not match
        // granite4:3b, while in the next block granite4:latest matches a model listed as plain
        // granite4.
        EXPECT_EQ(*ollama_has(server.base, "granite4"), false);
        EXPECT_EQ(ollama_list(server.base)->dump(), R"([{"name":"qwen3:8b","size":5225387677},{"name":"granite4:3b","size":7}])");
    }
    {
        // This model has no size, and the lookup by name works without it.
        FakeServer server(R"({"models":[{"name":"granite4"}]})");
        EXPECT_EQ(*ollama_has(server.base, "granite4:latest"), true);
        EXPECT_EQ(*ollama_has(server.base, "granite4:3b"), false);
    }
    {
        FakeServer server(R"({"models":[]})");
        EXPECT_EQ(*ollama_has(server.base, "qwen3"), false);
        EXPECT_EQ(ollama_list(server.base)->dump(), "[]");
    }
    auto closed = zuvo::format("http://127.0.0.1:{}", free_port());
    // A server that cannot be reached is a failure and not false, so a caller can tell not
    // installed from not known.
    auto has = ollama_has(closed, "qwen3");
    ASSERT_FALSE(has.ok());
    EXPECT_EQ(has.error_text(), "error sending request for url (" + closed + "/api/tags)");
    EXPECT_FALSE(ollama_list(closed).ok());
}

TEST(OllamaStart, starts_the_program_with_serve_and_stops_it_at_exit)
{
    int port = free_port();
    ServerProgram program(R"({"version":"0.12.0","startup":{"readyDelayMs":600}})");
    auto state = state_for(zuvo::format("http://127.0.0.1:{}", port));
    EXPECT_EQ(text_of(start_ollama(*state, program.path)), "started");
    ASSERT_EQ(program.runs().size(), 1u);
    auto pid = program.last_pid();
    // A run is recorded as process id, arguments and host, joined by bars. The host is the state's
    // address without its scheme, so the program listens where the client will ask.
    EXPECT_EQ(program.runs()[0], zuvo::format("{}|serve|127.0.0.1:{}", pid, port));
    EXPECT_TRUE(state->holds_child());
    EXPECT_TRUE(answers(state->client().base));

    // The capture begins after the start, so the one line expected below comes from the stop.
    LogCapture log;
    stop_started_server(*state);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(state->holds_child());
    ASSERT_EQ(log.lines->size(), 1u);
    EXPECT_NE((*log.lines)[0].find("[app_lib::ollama::commands][INFO] stopped the Ollama server that Zuvo started"), std::string::npos);
    // The slot is empty by now, so a second stop does nothing and logs nothing; the count stays at
    // 1.
    stop_started_server(*state);
    EXPECT_EQ(log.lines->size(), 1u);
}

TEST(OllamaStart, already_running_spawns_nothing)
{
    FakeServer server;
    // This program could be started, so its empty list of runs shows that the answering server was
    // noticed before any spawn.
    ServerProgram program;
    auto state = state_for(server.base);
    LogCapture log;
    EXPECT_EQ(text_of(start_ollama(*state, program.path)), "already-running");
    EXPECT_TRUE(program.runs().empty());
    EXPECT_FALSE(state->holds_child());
    // The slot holds no child, so the stop leaves the running server alone and writes no line.
    stop_started_server(*state);
    EXPECT_TRUE(log.lines->empty());
}

TEST(OllamaStart, failures_leave_no_process_and_the_slot_unchanged)
{
    struct Case { const char* name; const char* script; const char* error; };
    const Case cases[] = {
        {"exits early", R"({"startup":{"exitCode":1}})", "Ollama stopped right after starting (exit status: 1)."},
        {"killed by a signal", R"({"startup":{"signal":"SIGKILL"}})", "Ollama stopped right after starting (signal: 9 (SIGKILL))."},
        {"never listens", R"({"startup":{"listen":false}})", "Ollama did not become ready within 20 seconds."},
    };
    QuickClock quick;
    StartTiming timing; // the real pauses and limit, slept quickly
    timing.clock = &quick;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProgram program(c.script);
        auto state = state_for(zuvo::format("http://127.0.0.1:{}", free_port()));
        // A server started earlier stays in the slot through a failed start.
        auto earlier = process::Child::spawn(process::Command("sleep", {"30"}));
        ASSERT_TRUE(earlier.ok());
        // The id is read before the child is moved into the slot, for the comparison at the end of
        // the case.
        pid_t earlier_pid = earlier->pid();
        state->put_child(std::move(earlier).value());

        // One clock serves all the cases, so this case's pauses are the difference from the count
        // taken here.
        int slept = quick.sleeps();
        EXPECT_EQ(text_of(start_ollama(*state, program.path, timing)), c.error);
        if (std::string_view(c.name) == "never listens") {
            // 80 times 250 ms is 20000 ms, the 20 seconds named in the error text. The count is
            // checked for this case alone, because the other programs end by themselves before the
            // limit.
            EXPECT_EQ(quick.sleeps() - slept, 80) << "80 pauses of 250 ms between the 81 probes";
        }
        ASSERT_EQ(program.runs().size(), 1u);
        // Holds for both kinds of failure: a program that ended by itself and one still running
        // when the time was up.
        EXPECT_TRUE(process_gone(program.last_pid()));
        // The same id as before shows that the failed start neither replaced nor dropped the
        // earlier child.
        auto kept = state->take_child();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->pid(), earlier_pid);
    }

    // The port is held by another program (an HTTP server, or one that speaks no HTTP), so the server
    // could not listen and ended.
    for (const char* holder : {R"({"status":404,"body":"no such page","repeat":true})", R"({"destroy":true,"repeat":true})"}) {
        SCOPED_TRACE(holder);
        FakeServer other(std::string(R"({"replies":{"GET /api/version":[)") + holder + "]}}");
        ServerProgram program(R"({"startup":{"exitCode":1}})");
        auto state = state_for(other.base);
        EXPECT_EQ(text_of(start_ollama(*state, program.path, timing)),
            "Ollama stopped right after starting (exit status: 1): another program is using its port " + ollama_host_value(other.base) + ".");
        EXPECT_FALSE(state->holds_child());
    }

    // Here the spawn itself fails, so the text carries the system's error instead of an exit
    // status. No probing follows it, so the ordinary clock costs no time.
    ServerProgram program;
    auto state = state_for(zuvo::format("http://127.0.0.1:{}", free_port()));
    EXPECT_EQ(text_of(start_ollama(*state, program.path.parent_path() / "missing")),
        "could not start Ollama: cannot run " + (program.path.parent_path() / "missing").string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(state->holds_child());
}

// A server that answers every probe with a failure: one probe before the start, then 81 probes
// with the 80 pauses between them, and no pause after the last.
TEST(OllamaStart, a_server_that_never_gets_ready_is_probed_81_times_after_the_start)
{
    // repeat gives the same 503 to every probe. An answer with that status does not count as
    // ready, nor does it stop the program from being started.
    FakeServer server(R"({"replies":{"GET /api/version":[{"status":503,"error":"starting","repeat":true}]}})");
    // The program stays alive without listening, so no early exit cuts the probing short.
    ServerProgram program(R"({"startup":{"listen":false}})");
    auto state = state_for(server.base);
    QuickClock quick;
    StartTiming timing;
    timing.clock = &quick;
    EXPECT_EQ(text_of(start_ollama(*state, program.path, timing)), "Ollama did not become ready within 20 seconds.");
    EXPECT_EQ(quick.sleeps(), 80);
    auto http = ollama::HttpClient::create(5000ms);
    ASSERT_TRUE(http.ok());
    auto log = http->get(server.base + "/__fake/requests", k_max_tags_answer);
    ASSERT_TRUE(log.ok()) << log.error_text();
    auto requests = parse_json(*log);
    ASSERT_TRUE(requests.ok());
    int probes = 0;
    for (const auto& r : *requests) {
        // Any other request during the start, such as one for the model list, fails here by name.
        EXPECT_EQ(r["method"].get<std::string>() + " " + r["path"].get<std::string>(), "GET /api/version");
        ++probes;
    }
    EXPECT_EQ(probes, 1 + 81);
    EXPECT_TRUE(process_gone(program.last_pid()));
    EXPECT_FALSE(state->holds_child());
}

TEST(OllamaStart, concurrent_starts_run_one_after_another)
{
    // The 400 ms of startup keep the first start busy when the second arrives. If the two did not
    // take turns, the second would also find a silent port and run the program again.
    ServerProgram program(R"({"startup":{"readyDelayMs":400}})");
    auto state = state_for(zuvo::format("http://127.0.0.1:{}", free_port()));
    auto a = std::async(std::launch::async, [&] { return text_of(start_ollama(*state, program.path)); });
    auto b = std::async(std::launch::async, [&] { return text_of(start_ollama(*state, program.path)); });
    std::vector<std::string> answers {a.get(), b.get()};
    // Either thread may come first, so the answers are sorted; already-running then stands before
    // started.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string> {"already-running", "started"}));
    EXPECT_EQ(program.runs().size(), 1u);
    auto pid = program.last_pid();
    stop_started_server(*state);
    EXPECT_TRUE(process_gone(pid));
}

TEST(OllamaState, a_replaced_child_is_killed_and_reaped)
{
    // This test sends no request, so the address just serves to build a state.
    auto state = state_for("http://127.0.0.1:1");
    auto first = process::Child::spawn(process::Command("sleep", {"30"}));
    auto second = process::Child::spawn(process::Command("sleep", {"30"}));
    ASSERT_TRUE(first.ok() && second.ok());
    pid_t first_pid = first->pid(), second_pid = second->pid();
    state->put_child(std::move(first).value());
    // The slot holds one child. Putting in another ends the one before it, so no process is left
    // running without an owner.
    state->put_child(std::move(second).value());
    EXPECT_TRUE(process_gone(first_pid));
    EXPECT_FALSE(process_gone(second_pid));
    // The stop ends the child now in the slot, which is the second one.
    stop_started_server(*state);
    EXPECT_TRUE(process_gone(second_pid));
}
