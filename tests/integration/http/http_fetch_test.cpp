// The pages' HTTP facility against a real loopback server on the model server's port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "common/task_pool.h"
#include "desktop/app.h"
#include "desktop/http_fetch.h"

using namespace std::chrono_literals;
using namespace zuvo::desktop;

namespace {

// Accepts connections on 127.0.0.1:<port> and answers each with `reply(request text)`; an empty
// reply holds the connection open without answering. An `endless` server follows the reply with
// bytes until the client goes.
class LoopbackServer {
public:
    LoopbackServer(int port, std::function<std::string(const std::string&)> reply, bool endless = false)
        : m_reply(std::move(reply)), m_endless(endless)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(m_fd, 8) == 0;
        if (m_ok)
            m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackServer()
    {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        if (m_thread.joinable())
            m_thread.join();
        for (int c : m_held)
            close(c);
    }
    bool ok() const { return m_ok; }
    std::string last_request()
    {
        std::lock_guard lock(m_mutex);
        return m_last;
    }

private:
    void serve()
    {
        while (!m_stop) {
            int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::string request;
            char buf[4096];
            // Read the head, then as much body as Content-Length says.
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            auto cl = request.find("Content-Length: ");
            if (cl != std::string::npos) {
                size_t want = std::strtoul(request.c_str() + cl + 16, nullptr, 10);
                size_t have = request.size() - (request.find("\r\n\r\n") + 4);
                while (have < want) {
                    auto n = read(c, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    request.append(buf, static_cast<size_t>(n));
                    have += static_cast<size_t>(n);
                }
            }
            {
                std::lock_guard lock(m_mutex);
                m_last = request;
            }
            auto answer = m_reply(request);
            if (answer.empty()) {
                m_held.push_back(c);
                continue;
            }
            [[maybe_unused]] auto w = send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            const std::string more(65536, ' ');
            while (m_endless && !m_stop && send(c, more.data(), more.size(), MSG_NOSIGNAL) > 0) {
            }
            close(c);
        }
    }

    std::function<std::string(const std::string&)> m_reply;
    bool m_endless = false;
    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_last;
    std::vector<int> m_held;
};

} // namespace

TEST(HttpScope, only_the_local_model_server_is_reachable)
{
    const char* refused[] = {
        "http://127.0.0.1:8080/",
        "http://localhost:11434/",
        "https://127.0.0.1:11434/",
        "http://user@127.0.0.1:11434/api/tags",
        "http://user:secret@127.0.0.1:11434/api/tags",
        "http://127.0.0.1:11434@example.com/",
        "http://127.0.0.1/",
        "http://[::1]:11434/",
        "http://[::ffff:127.0.0.1]:11434/",
        "http://127.0.0.1.:11434/",
        "http://127.0.0.1:11434\\@example.com/",
        "http://127.0.0.1:11434%40example.com/",
        "http://127.0.0.1:11434.example.com/",
        "ftp://127.0.0.1:11434/",
        "127.0.0.1:11434/api/tags",
        "not a url",
    };
    for (auto url : refused) {
        auto r = check_http_scope(url);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error_text(), std::string("url not allowed on the configured scope: ") + url);
    }
    // A NUL would cut the text where curl reads it: the whole text is what is checked.
    std::string cut("http://127.0.0.1:11434\0@example.com/", 36);
    auto cut_checked = check_http_scope(cut);
    ASSERT_FALSE(cut_checked.ok());
    EXPECT_EQ(cut_checked.error_text(), "url not allowed on the configured scope: " + cut);
    EXPECT_TRUE(check_http_scope("http://127.0.0.1:11434/api/chat").ok());
    EXPECT_TRUE(check_http_scope("http://127.0.0.1:11434").ok());
    EXPECT_TRUE(check_http_scope("HTTP://127.0.0.1:11434/api/tags?x=1").ok());
    // Other spellings of the same address and port are parsed to it, so they reach the same server.
    EXPECT_TRUE(check_http_scope("http://2130706433:11434/").ok());
    EXPECT_TRUE(check_http_scope("http://127.0.0.%31:011434/").ok());
}

TEST(HttpFetch, reaches_the_loopback_server_without_proxy_or_redirects)
{
    LoopbackServer server(11434, [](const std::string& req) -> std::string {
        if (req.starts_with("GET /moved"))
            return "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:8080/\r\nContent-Length: 0\r\n\r\n";
        return "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Test: yes\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
    });
    ASSERT_TRUE(server.ok()) << "port 11434 is busy";
    // A proxy in the environment must not be used for the loopback server.
    setenv("http_proxy", "http://127.0.0.1:9/", 1);
    setenv("HTTP_PROXY", "http://127.0.0.1:9/", 1);

    HttpFetcher fetcher;
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:11434/api/chat";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = R"({"model":"m","messages":[]})";
    auto res = fetcher.fetch(1, req);
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    ASSERT_TRUE(res.ok()) << res.error_text();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->status_text, "Created");
    EXPECT_EQ(res->body, "{\"ok\":true}");
    EXPECT_NE(std::find(res->headers.begin(), res->headers.end(), std::pair<std::string, std::string> {"X-Test", "yes"}),
        res->headers.end());
    auto seen = server.last_request();
    EXPECT_TRUE(seen.starts_with("POST /api/chat HTTP/1.1\r\n")) << seen;
    EXPECT_NE(seen.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"model\":\"m\",\"messages\":[]}")) << seen;

    HttpRequest moved;
    moved.url = "http://127.0.0.1:11434/moved";
    auto redirect = fetcher.fetch(2, moved);
    ASSERT_TRUE(redirect.ok()) << redirect.error_text();
    EXPECT_EQ(redirect->status, 302);

    HttpRequest bad;
    bad.url = "http://127.0.0.1:11434/";
    bad.headers = {{"X-Evil", "a\r\nInjected: 1"}};
    fetcher.reserve(3); // as the page call does before its task runs
    EXPECT_EQ(fetcher.fetch(3, bad).error_text(), "invalid HTTP header: X-Evil");
    // The refused request left nothing behind: a late cancel of its id does not stop the next one.
    fetcher.cancel(3);
    auto next = fetcher.fetch(3, moved);
    EXPECT_TRUE(next.ok()) << next.error_text();
}

TEST(HttpFetch, a_request_is_cancelled_by_its_id)
{
    LoopbackServer server(11434, [](const std::string&) { return std::string(); }); // never answers
    ASSERT_TRUE(server.ok()) << "port 11434 is busy";
    HttpFetcher fetcher;
    HttpRequest req;
    req.url = "http://127.0.0.1:11434/api/tags";
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        fetcher.cancel(99, "chat");  // another id: no effect
        fetcher.cancel(7, "mascot"); // the same id of another page: no effect
        std::this_thread::sleep_for(100ms);
        fetcher.cancel(7, "chat");
    });
    auto started = std::chrono::steady_clock::now();
    auto res = fetcher.fetch(7, req, "chat");
    canceller.join();
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error_text(), "Request cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms); // not stopped by the other page's cancel

    // A cancel before the task starts still counts (the page may abort at once).
    fetcher.reserve(8);
    fetcher.cancel(8);
    EXPECT_EQ(fetcher.fetch(8, req).error_text(), "Request cancelled");
}

TEST(HttpFetch, an_answer_is_bounded_in_size_and_time)
{
    const HttpFetchLimits limits {1024 * 1024, 1500ms};
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:11434/api/chat";
    req.body = "{}";
    {
        LoopbackServer endless(11434, [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n{\"message\":"); }, true);
        ASSERT_TRUE(endless.ok()) << "port 11434 is busy";
        HttpFetcher fetcher(11434, limits);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(fetcher.fetch(1, req).error_text(),
            "error reading the answer from url (http://127.0.0.1:11434/api/chat): it is longer than 1 MiB");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "ended by the bound, not the time limit";

        // The page gets it as an answer too long to read, not as a server out of reach.
        App app(std::make_shared<zuvo::InlineExecutor>());
        Call c;
        c.command = "plugin:http|fetch";
        c.payload = zuvo::OrderedJson::parse(R"({"rid":2,"url":"http://127.0.0.1:11434/api/chat","method":"POST","body":"{}"})");
        Answer got {true, "unset"};
        http_fetch_handler(app, std::make_shared<HttpFetcher>(11434, limits))(c, [&](Answer a) { got = a; });
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.json, R"({"kind":"too-long","message":"error reading the answer from url (http://127.0.0.1:11434/api/chat): it is longer than 1 MiB"})");
    }
    {
        auto exactly = std::string(1024 * 1024, ' ');
        LoopbackServer full(11434, [&](const std::string&) {
            return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(exactly.size()) + "\r\n\r\n" + exactly;
        });
        ASSERT_TRUE(full.ok()) << "port 11434 is busy";
        auto res = HttpFetcher(11434, limits).fetch(2, req);
        ASSERT_TRUE(res.ok()) << res.error_text();
        EXPECT_EQ(res->body.size(), exactly.size()) << "an answer of exactly the bound is whole";
    }
    {
        LoopbackServer silent(11434, [](const std::string&) { return std::string(); });
        ASSERT_TRUE(silent.ok()) << "port 11434 is busy";
        auto started = std::chrono::steady_clock::now();
        auto res = HttpFetcher(11434, limits).fetch(3, req);
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error_text().rfind("error sending request: Operation timed out after ", 0), 0u) << res.error_text();
        EXPECT_GE(took, 1400ms);
        EXPECT_LT(took, 10s);
    }
}

TEST(HttpFetch, page_calls_refuse_before_any_request)
{
    App app(std::make_shared<zuvo::InlineExecutor>());
    auto handler = http_fetch_handler(app, std::make_shared<HttpFetcher>());
    auto call = [&](const char* json) {
        Call c;
        c.command = "plugin:http|fetch";
        c.payload = zuvo::OrderedJson::parse(json);
        Answer got {true, "unset"};
        handler(c, [&](Answer a) { got = a; });
        return got;
    };
    auto a = call(R"({"rid":1,"url":"http://localhost:11434/api/tags"})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"("url not allowed on the configured scope: http://localhost:11434/api/tags")");
    a = call(R"({"rid":1})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"("invalid args `url` for command `plugin:http|fetch`: command plugin:http|fetch missing required key url")");
}
