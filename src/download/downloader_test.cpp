// The downloader against the HTTPS stand-in on loopback: status rules, the partial file, faults.
#include "download/downloader.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/file_io.h"
#include "common/format.h"
#include "common/process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tests/fakes/download_server.h"

using namespace zuvo;
using namespace zuvo::download;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A file that cannot be read gives "", so a failed download shows up as a content mismatch and not
// as a crash.
std::string read(const fs::path& p) { return read_file(p).value_or(""); }

// Replaces what the file held. The stream is a temporary, so the bytes are written out and the
// file is closed when the statement ends. The folder has to exist already, since a failed open
// goes unnoticed here.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The bytes depend on position alone, so a shorter content is a prefix of a longer one with the
// same seed. The i * 131 part repeats every 256 bytes; i >> 9 shifts it by one every 512, which
// makes blocks written at a wrong offset visible. With seed 1, bytes 0 and 256 are both 7, while
// byte 512 is 8.
std::string content(std::size_t n, int seed = 1)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

// The expected digest comes from sha256_file over a scratch copy, so a download that passes with
// it also shows that the digest fed chunk by chunk equals the one of the whole file. The scratch
// file stays in place and is overwritten by the next call.
std::string sha(const std::string& bytes, const fs::path& scratch)
{
    write(scratch, bytes);
    return *sha256_file(scratch);
}

// Sleeps are counted, not slept; an optional hook runs at the first one.
class CountingClock final : public Clock {
public:
    // Const because the options hold a const Clock pointer, which is why the members are mutable.
    // now() is not overridden, so the idle limit still runs on the base clock.
    void sleep_for(std::chrono::milliseconds d) const override
    {
        std::lock_guard lock(m_mutex);
        m_slept += d;
        m_slices.push_back(d);
        if (m_hook) {
            // Taken out of the member before the call, so later slices do not run it again. The
            // hook runs with m_mutex held: calling slept, longest_slice or sleep_for on this clock
            // from inside it would deadlock.
            auto hook = std::move(m_hook);
            m_hook = nullptr;
            hook();
        }
    }
    std::chrono::milliseconds slept() const
    {
        std::lock_guard lock(m_mutex);
        return m_slept;
    }
    // Zero when nothing slept, so the 50 ms bound also holds for cases that fail without a retry.
    std::chrono::milliseconds longest_slice() const
    {
        std::lock_guard lock(m_mutex);
        return m_slices.empty() ? 0ms : *std::max_element(m_slices.begin(), m_slices.end());
    }
    // Set by a test before the download starts. The first slice of the first retry wait runs it,
    // on the downloading thread, between the failed attempt and the next one.
    mutable std::function<void()> m_hook;

private:
    mutable std::mutex m_mutex;
    mutable std::chrono::milliseconds m_slept {0};
    mutable std::vector<std::chrono::milliseconds> m_slices;
};

using Calls = std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>;

// The server is shared by the whole suite, while the folder, clock, cancel flag and recorded calls
// are new for each test. Tests that count requests therefore take the count before the download
// and look at what was added after it.
class Downloads : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new test::DownloadServer(); }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    test::DownloadServer& server() { return *s_server; }

    // Retry delays keep their defaults of 2 and 5 seconds, but this clock makes them cost no time.
    // The server's own CA file is what lets its certificate pass, as requests go over HTTPS.
    DownloaderOptions options()
    {
        DownloaderOptions o;
        o.clock = &m_clock;
        o.ca_file = server().ca_file().string();
        return o;
    }

    // Serves `bytes` at /f with the given answers (a JSON array) and downloads it to dest.
    void serve(const std::string& bytes, const std::string& answers = "[]")
    {
        // The path is pasted into the JSON as it is. Answers are used in order, one per request,
        // and the last one goes on for further requests: a single 503 entry fails all three
        // attempts. An empty object or an empty list is a plain, faultless answer.
        write(m_dir / "served", bytes);
        server().set_script(R"({"/f": {"file": ")" + (m_dir / "served").string() + R"(", "answers": )" + answers + "}}");
    }

    // Each call builds a new Downloader, so nothing but the files on disk carries over from one
    // call to the next. Progress is appended to calls; a test that looks at one download out of
    // several clears it first.
    Result<void> get(const std::string& url, const std::optional<std::string>& digest, DownloaderOptions o)
    {
        auto d = new_downloader(std::move(o));
        EXPECT_TRUE(d.ok());
        return download_file(*d, url, dest, digest, [this](std::uint64_t r, std::optional<std::uint64_t> t) { calls.emplace_back(r, t); },
                             cancel);
    }
    Result<void> get(const std::optional<std::string>& digest = std::nullopt) { return get(server().url("/f"), digest, options()); }

    static test::DownloadServer* s_server;
    // Declared before dest and part because their initialisers use it, and members are initialised
    // in declaration order.
    test::TempDir m_dir {"download"};
    CountingClock m_clock;
    // The "out" folder is not made here: download_file creates it, and a test that puts a partial
    // file in place has to create it first.
    fs::path dest = m_dir / "out/model.tar.bz2";
    fs::path part = m_dir / "out/model.tar.bz2.part";
    std::atomic<bool> cancel {false};
    Calls calls;
};

test::DownloadServer* Downloads::s_server = nullptr;

} // namespace

// The partial file that a 416 confirms reaches the device before it is verified and renamed, as a
// body's end does: seen in the system calls of this test run once more under strace.
TEST_F(Downloads, a_confirming_416_flushes_the_partial_file_before_renaming_it)
{
    const auto file = content(300);
    auto digest = sha(file, m_dir / "scratch");
    serve(file);
    fs::create_directories(part.parent_path());
    // P already holds all 300 bytes, so the request asks for the range from byte 300, past the
    // end, and gets the 416.
    write(part, file);
    // Set in the child started below. That run does the download and returns here; without the
    // return it would start strace on itself again.
    if (std::getenv("ZUVO_TRACED_RUN")) {
        auto r = get(digest);
        EXPECT_TRUE(r.ok()) << r.error_text();
        EXPECT_EQ(server().ranges("/f"), (std::vector<std::string> {"bytes=300-"}));
        return;
    }
    const auto* me = ::testing::UnitTest::GetInstance()->current_test_info();
    auto trace = m_dir / "trace";
    // The option -f follows the threads and -y prints the path behind a descriptor in angle
    // brackets. Sync calls take a descriptor and renames take quoted paths, hence the two endings
    // searched for below, .part> and .part".
    process::Command traced("strace", {"-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o",
                                       trace.string(), fs::read_symlink("/proc/self/exe").string(),
                                       zuvo::format("--gtest_filter={}.{}", me->test_suite_name(), me->name())});
    // The leak checker cannot work under a tracer.
    traced.env_set = {{"ZUVO_TRACED_RUN", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    auto ran = process::run(traced, 120s);
    ASSERT_TRUE(ran.ok()) << ran.error_text() << " (scripts/install-deps.sh installs strace)";
    // strace says so itself when the machine refuses it the tracing of its child.
    ASSERT_TRUE(ran->success()) << ran->stdout_text << ran->stderr_text;
    std::istringstream lines(read(trace));
    bool flushed = false;
    bool renamed = false;
    for (std::string line; std::getline(lines, line);) {
        // The search stops at the first rename of P, so a flush that came later would not count.
        // Lines are matched by file name, as the child works in the folder of its own fixture.
        if (line.find("rename") != std::string::npos && line.find("model.tar.bz2.part\"") != std::string::npos) {
            renamed = true;
            EXPECT_TRUE(flushed) << "renamed before any flush: " << line;
            break;
        }
        // "sync(" matches both fsync and fdatasync.
        if (line.find("sync(") != std::string::npos && line.find("model.tar.bz2.part>") != std::string::npos)
            flushed = true;
    }
    EXPECT_TRUE(renamed) << read(trace);
}

// Three attempts have two waits between them and none after the last, so a status that keeps
// failing sleeps 2000 + 5000 = 7000 ms. A status that is final ends the call after one request,
// with no wait.
TEST_F(Downloads, retried_statuses_wait_two_then_five_seconds_and_others_fail_at_once)
{
    struct Case {
        const char* answers;
        std::string error;
        std::size_t requests;
        std::chrono::milliseconds slept;
    };
    const Case cases[] = {
        {R"([{"status": 503}])", "Download failed: HTTP 503", 3, 7000ms},
        {R"([{"status": 429}])", "Download failed: HTTP 429", 3, 7000ms},
        {R"([{"status": 404}])", "The server answered with HTTP 404.", 1, 0ms},
        {R"([{"status": 403}])", "The server answered with HTTP 403.", 1, 0ms},
        {R"([{"status": 503}, {"status": 500}, {}])", "", 3, 7000ms},
    };
    for (const auto& c : cases) {
        // A clock of its own for each case, since the slept time adds up over the life of the
        // clock.
        CountingClock clock;
        auto o = options();
        o.clock = &clock;
        serve(content(5000), c.answers);
        auto before = server().ranges("/f").size();
        test::LogCapture log;
        auto r = get(server().url("/f"), std::nullopt, o);
        EXPECT_EQ(r.ok() ? "" : r.error_text(), c.error) << c.answers;
        EXPECT_EQ(server().ranges("/f").size() - before, c.requests) << c.answers;
        EXPECT_EQ(clock.slept(), c.slept) << c.answers;
        EXPECT_LE(clock.longest_slice(), 50ms) << "waits are cut into slices";
        // The last case also makes three requests but succeeds on the third, so it is left out by
        // its empty error.
        if (c.requests == 3 && !c.error.empty()) {
            auto warns = log.matching("[app_lib::download][WARN]");
            // The log line carries the bare retry text, such as "HTTP 503"; the prefix is added
            // when the last attempt's text becomes the returned error.
            auto text = c.error.substr(std::string("Download failed: ").size());
            ASSERT_EQ(warns.size(), 3u);
            for (int i = 0; i < 3; ++i)
                EXPECT_NE(warns[i].find(zuvo::format("download attempt {}/3 failed: {}", i + 1, text)), std::string::npos) << warns[i];
            EXPECT_FALSE(fs::exists(part)) << "no error body is written";
        }
        // Removes the destination, P and their folder, so that the next case starts from nothing.
        fs::remove_all(dest.parent_path());
    }
}

// Each case puts a P in place, lets the server answer, and checks the ranges asked for, the first
// progress call of the body and the final file. An empty string in ranges is a request without a
// Range header: after a discard P is gone, so the retry asks for the whole file.
TEST_F(Downloads, the_partial_file_through_each_answer)
{
    const auto file = content(200);
    struct Case {
        const char* what;
        std::size_t held;        // bytes of the file already in P (or garbage when `stale`)
        // The stale P is 201 bytes against a file of 200, so the range starts past the end and the
        // size in the 416 does not match what P holds.
        bool stale;
        const char* answers;
        std::vector<std::string> ranges;
        // Left empty for the confirming 416, which has no body and so no opening progress call.
        std::optional<std::uint64_t> first_total;
        std::uint64_t first_received;
    };
    const Case cases[] = {
        {"a 206 from the offset continues", 100, false, "[]", {"bytes=100-"}, 200, 100},
        {"a 200 to a resume starts again from 0", 100, false, R"([{"range": "ignore"}])", {"bytes=100-"}, 200, 0},
        {"a 206 from another byte discards P", 100, false, R"([{"contentRange": "bytes 0-199/200"}, {}])", {"bytes=100-", ""}, 200, 0},
        {"a 206 without Content-Range discards P", 100, false, R"([{"contentRange": null}, {}])", {"bytes=100-", ""}, 200, 0},
        {"a 206 without a total takes offset + length", 100, false, R"([{"contentRange": "bytes 100-199/*"}])", {"bytes=100-"}, 200, 100},
        {"a 416 confirming P finishes without another request", 200, false, "[]", {"bytes=200-"}, std::nullopt, 200},
        {"a 416 not confirming P discards it", 201, true, "[]", {"bytes=201-", ""}, 200, 0},
        {"no P, no Range", 0, false, "[]", {""}, 200, 0},
    };
    auto digest = sha(file, m_dir / "scratch");
    for (const auto& c : cases) {
        serve(file, c.answers);
        auto before = server().ranges("/f").size();
        fs::create_directories(part.parent_path());
        if (c.held)
            write(part, c.stale ? std::string(c.held, 'x') : file.substr(0, c.held));
        calls.clear();
        test::LogCapture log;
        auto r = get(digest);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error_text();
        EXPECT_EQ(read(dest), file) << c.what;
        EXPECT_FALSE(fs::exists(part)) << c.what;
        auto ranges = server().ranges("/f");
        EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<long>(before), ranges.end()), c.ranges) << c.what;
        ASSERT_FALSE(calls.empty());
        // Skips the confirming 416, whose one call is the completion (200, 200). Elsewhere the
        // opening call reports the starting offset: 100 for a continued P, 0 after a restart. A
        // discarding attempt ends before it reports anything, so it adds no call.
        if (c.first_total || c.first_received != 200) {
            // The first call of the attempt that reached the body.
            auto first = std::find_if(calls.begin(), calls.end(), [&](auto& call) { return call.first == c.first_received; });
            ASSERT_NE(first, calls.end()) << c.what;
            EXPECT_EQ(first->second, c.first_total) << c.what;
        }
        EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>(200, 200))) << c.what;
        // One side is a std::string, so this compares the text and not two pointers. The message
        // belongs to the ignored range alone; a discard and retry must not log it.
        EXPECT_EQ(log.has("server ignored the Range request; restarting the download"), c.answers == std::string(R"([{"range": "ignore"}])")) << c.what;
        fs::remove_all(dest.parent_path());
    }
}

TEST_F(Downloads, progress_calls_and_an_existing_destination)
{
    auto file = content(300'000);
    auto digest = sha(file, m_dir / "scratch");
    serve(file);
    ASSERT_TRUE(get(digest).ok());
    // Makes the indexes below valid. In fact 300,000 bytes in reads of at most 65,536 take five
    // chunks or more, plus the opening and the completion call.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>(0, 300'000)));
    // Leaves out the last call, which repeats the count of the final chunk and so would not be
    // greater.
    for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
        EXPECT_GT(calls[i].first, calls[i - 1].first) << "one call after every chunk";
        EXPECT_LE(calls[i].first - calls[i - 1].first, 65536u) << "reads of at most 64 KiB";
    }
    EXPECT_EQ(calls[calls.size() - 2], calls.back()) << "the last chunk, then the completion call";

    // Present and matching (the digest in capitals with blanks): one call, no request.
    auto requests = server().requests().size();
    calls.clear();
    std::string upper;
    for (char ch : digest)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The given digest is trimmed and put in lower case before the compare, so it equals the hash
    // of the file on disk and the call returns without a request.
    ASSERT_TRUE(get("  " + upper + "\t\n").ok());
    EXPECT_EQ(calls, (Calls {{300'000, 300'000}}));
    EXPECT_EQ(server().requests().size(), requests);

    // Without a digest the same file is fetched again.
    calls.clear();
    // With no digest nothing can vouch for the file on disk: it is removed and fetched again from
    // byte 0.
    ASSERT_TRUE(get().ok());
    EXPECT_EQ(server().requests().size(), requests + 1);
    EXPECT_EQ(read(dest), file);
}

// The need is the missing bytes plus a tenth: 1,000,000,000 + 100,000,000 = 1,100,000,000. One
// byte less is refused and exactly that much is enough. Both figures in the message read 1100 MB
// because 1,099,999,999 is rounded.
TEST_F(Downloads, the_space_check_at_its_two_figures)
{
    server().set_script(R"({"/big": {"generate": {"size": 1000000000, "seed": 1}}})");
    const std::pair<std::uint64_t, std::string> cases[] = {
        {1'099'999'999, "Not enough free disk space: 1100 MB needed, 1100 MB available."},
        {1'100'000'000, "The download was cancelled."},
    };
    for (const auto& [free, error] : cases) {
        auto o = options();
        fs::path asked;
        // The query stands in for the real disk and notes the folder it was asked about. Written
        // free = free because a structured binding cannot be captured directly before C++20.
        o.free_space = [&asked, free = free](const fs::path& p) -> Result<std::uint64_t> {
            asked = p;
            return free;
        };
        auto d = new_downloader(o);
        // A cancel at the first progress call shows that the check let it through.
        auto r = download_file(*d, server().url("/big"), dest, std::nullopt,
                               [this](std::uint64_t, std::optional<std::uint64_t>) { cancel = true; }, cancel);
        // The flag belongs to the fixture; left set, it would cancel a later download before its
        // first request.
        cancel = false;
        EXPECT_EQ(r.error_text(), error);
        EXPECT_EQ(asked, dest.parent_path());
    }
}

// With the total known, a clean close is judged by the count, which gives the "990 of 1000" text.
// A reset is a transfer error, so its text continues with libcurl's own words and just the start
// is compared. Both keep the 990 bytes, and the second attempt asks from byte 990.
TEST_F(Downloads, a_cut_body_resumes_from_the_exact_byte)
{
    auto file = content(1000);
    auto digest = sha(file, m_dir / "scratch");
    const std::tuple<const char*, const char*, std::string> cases[] = {
        {"a clean close", R"([{"truncateAfter": 990}, {}])", "connection closed early (990 of 1000 bytes)"},
        {"a reset", R"([{"resetAfter": 990}, {}])", "connection interrupted: "},
    };
    for (const auto& [what, answers, text] : cases) {
        serve(file, answers);
        auto before = server().ranges("/f").size();
        test::LogCapture log;
        auto r = get(digest);
        ASSERT_TRUE(r.ok()) << what << ": " << r.error_text();
        EXPECT_EQ(read(dest), file);
        auto ranges = server().ranges("/f");
        EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<long>(before), ranges.end()),
                  (std::vector<std::string> {"", "bytes=990-"})) << what;
        auto warns = log.matching("download attempt 1/3 failed: " + text);
        EXPECT_EQ(warns.size(), 1u) << what << ": " << (log.lines().empty() ? "" : log.lines().back());
        fs::remove_all(dest.parent_path());
    }
}

TEST_F(Downloads, a_stall_ends_the_attempt_after_the_idle_limit)
{
    auto file = content(100'000);
    serve(file, R"([{"stallAfter": 1000}, {}])");
    auto o = options();
    // This second passes for real, since the counting clock replaces sleeping but not now(). The
    // check runs about once a second, so the attempt may end somewhat later than the limit.
    o.idle_limit = 1s;
    test::LogCapture log;
    auto r = get(server().url("/f"), sha(file, m_dir / "scratch"), o);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_TRUE(log.has("download attempt 1/3 failed: connection interrupted: no data for 1 seconds"));
    EXPECT_EQ(server().ranges("/f").back(), "bytes=1000-");
}

TEST_F(Downloads, the_server_killed_mid_body_and_restarted_on_its_port)
{
    auto file = content(600'000);
    auto digest = sha(file, m_dir / "scratch");
    serve(file, R"([{"killAfter": 200000}])");
    // In the wait after the failed attempt the stand-in comes back without the fault.
    m_clock.m_hook = [this] {
        // Serving the same bytes again without answers drops the kill, so the second attempt meets
        // a healthy server.
        serve(read(m_dir / "served"));
        server().restart();
    };
    auto r = get(digest);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(read(dest), file);
    auto ranges = server().ranges("/f");
    ASSERT_GE(ranges.size(), 1u);
    // How many bytes reached P before the kill is not fixed, so the test asks for a resume from
    // some byte other than 0 and not for an exact offset.
    EXPECT_EQ(ranges.back().rfind("bytes=", 0), 0u) << "the next call resumes";
    EXPECT_NE(ranges.back(), "bytes=0-");
}

// Refused addresses and too many redirects come back as transfer errors before any head was
// judged, so they are retried like a lost connection. For the redirect the text names the plain
// address it led to, not the one first asked for.
TEST_F(Downloads, addresses_and_redirects_that_are_not_https_send_nothing_in_clear)
{
    serve("secret");
    server().set_script(R"({"/f": {"text": "x"}, "/to-plain": {"text": "", "answers": [{"redirect": "{http}/f"}]},
        "/loop": {"text": "", "answers": [{"redirect": "{https}/loop"}]},
        "/hop": {"text": "", "answers": [{"redirect": "{https}/hop2"}]}, "/hop2": {"text": "", "answers": [{"redirect": "{https}/f"}]}})");
    const std::tuple<std::string, std::string> cases[] = {
        {server().plain_url("/f"), "Download failed: refused a non-HTTPS address (" + server().plain_url("/f") + ")"},
        {server().url("/to-plain"), "Download failed: refused a non-HTTPS address (" + server().plain_url("/f") + ")"},
        {server().url("/loop"), "Download failed: Maximum (10) redirects followed"},
    };
    for (const auto& [url, error] : cases) {
        test::LogCapture log;
        auto r = get(url, std::nullopt, options());
        EXPECT_EQ(r.error_text(), error) << url;
        EXPECT_EQ(log.matching("[WARN]").size(), 3u) << url << ": retried, then failed";
    }
    EXPECT_EQ(server().plain_http_requests(), 0u);
    ASSERT_TRUE(get(server().url("/hop"), std::nullopt, options()).ok());
    EXPECT_EQ(read(dest), "x") << "an HTTPS chain is followed";
}

TEST_F(Downloads, a_wrong_digest_and_a_full_disk)
{
    serve(content(1000));
    // Has the form of a digest but does not match, so the whole body arrives and the compare in
    // finish_download fails. P is deleted there, as resuming it would lead to the same mismatch,
    // and the error is final: no second attempt.
    auto r = get(std::string(64, 'a'));
    EXPECT_EQ(download_error_kind(r.error()), DownloadErrorKind::Corrupted);
    EXPECT_EQ(r.error_text(), "The downloaded file is corrupted (expected checksum " + std::string(64, 'a') + ", got "
                                  + sha(content(1000), m_dir / "scratch") + "). It was deleted; please try again.");
    // The error text carries both checksums for the record; the sentence for the user leaves them
    // out.
    EXPECT_EQ(download_error_message(r.error()), "The downloaded file did not match its checksum, so it was deleted. Please try again.");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(dest));

    fs::create_directories(part.parent_path());
    // Writes to /dev/full fail with ENOSPC, which gives a full disk without filling one. The
    // device has no file size, so the download starts at byte 0 and opens the link for writing.
    fs::create_symlink("/dev/full", part);
    auto full = get();
    EXPECT_EQ(full.error_text(), "Download failed: The disk is full. Free some space and try again; the download continues where it stopped.");
    EXPECT_TRUE(fs::is_symlink(part)) << "P is kept";
}

TEST_F(Downloads, a_downloader_killed_with_sigkill_leaves_a_prefix_that_the_next_run_completes)
{
    auto file = content(2'000'000);
    auto digest = sha(file, m_dir / "scratch");
    // The delay between chunks gives the parent time to kill the child in mid-body; the second
    // answer has none, so the resumed run is quick.
    serve(file, R"([{"chunkDelayMs": 20}, {}])");
    fs::create_directories(part.parent_path());
    // The child gets copies of the fixture and leaves through _exit or the kill. Neither runs
    // destructors, so the folder and the server that the parent still uses are left alone.
    pid_t child = ::fork();
    if (child == 0) {
        auto d = new_downloader(options());
        std::atomic<bool> never {false};
        (void)download_file(*d, server().url("/f"), dest, digest, [](std::uint64_t, std::optional<std::uint64_t>) {}, never);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Waits until P holds a good part of the 2,000,000 bytes, so the kill hits a running body and
    // not the start.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(part) && fs::file_size(part) > 300'000; }, 20s));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Read after waitpid, when the child can write no more. What it had passed to write() outlives
    // the process, as the kernel holds it.
    auto held = read(part);
    ASSERT_GT(held.size(), 0u);
    EXPECT_EQ(held, file.substr(0, held.size())) << "P is a prefix of the file";
    // A new run has hashed nothing yet, so it reads the held bytes from P first and then feeds the
    // rest. The digest passes only if both parts join exactly.
    ASSERT_TRUE(get(digest).ok());
    EXPECT_EQ(read(dest), file);
    EXPECT_EQ(server().ranges("/f").back(), "bytes=" + std::to_string(held.size()) + "-");
}

// The folder is made before the first look at the cancel flag, so a cancelled call leaves the
// folder behind but sends no request.
TEST_F(Downloads, the_folder_of_the_destination_is_made_and_a_cancel_is_seen_first)
{
    serve("abc");
    cancel = true;
    auto before = server().requests().size();
    EXPECT_EQ(get().error_text(), "The download was cancelled.");
    EXPECT_TRUE(fs::is_directory(dest.parent_path()));
    EXPECT_EQ(server().requests().size(), before);
    // The suffix is added to the whole name and does not replace the extension. A path that ends
    // in a slash has no file name, so P is ".part" inside that folder.
    EXPECT_EQ(partial_path("a/archive.zip"), fs::path("a/archive.zip.part"));
    EXPECT_EQ(partial_path("a/"), fs::path("a/.part"));

    // A folder in the way of the destination's folder.
    write(m_dir / "blocker", "");
    auto d = new_downloader(options());
    // The cancel flag is still set here; the folder error is returned because that step comes
    // first.
    auto r = download_file(*d, server().url("/f"), m_dir / "blocker/x/y", std::nullopt, [](auto, auto) {}, cancel);
    EXPECT_EQ(r.error_text(), "Download failed: cannot create " + (m_dir / "blocker/x").string() + ": Not a directory (os error 20)");
}

// Without a stated length the byte count proves nothing, so a body cut short must count as an
// interruption even when the connection closed in an orderly way. Just a clean end of the chunked
// body, or a total learned from the resumed answer, lets the download finish.
TEST_F(Downloads, a_body_of_unknown_length_cut_anywhere_is_resumed_never_taken_as_complete)
{
    // Chunked 200 answers (no Content-Length) cut before their last chunk; a digest only in some cases,
    // since without one a cut file taken as complete is not even noticed.
    const auto file = content(300'000);
    const auto digest = sha(file, m_dir / "scratch");
    struct Case {
        std::uint64_t cut;
        const char* resumed; // the answer to the range request
        bool with_digest;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {0, "{}", false, {"", ""}},
        {1, "{}", true, {"", "bytes=1-"}},
        {65536, "{}", false, {"", "bytes=65536-"}},
        {120'000, "{}", true, {"", "bytes=120000-"}},
        {120'000, R"({"contentLength": false, "contentRange": "bytes 120000-299999/*"})", false, {"", "bytes=120000-"}},
        {299'999, "{}", false, {"", "bytes=299999-"}},
    };
    for (const auto& c : cases) {
        const auto what = zuvo::format("cut at {}, resumed with {}", c.cut, c.resumed);
        serve(file, R"([{"contentLength": false, "truncateAfter": )" + std::to_string(c.cut) + "}, " + c.resumed + "]");
        auto before = server().ranges("/f").size();
        calls.clear();
        test::LogCapture log;
        auto r = get(c.with_digest ? std::optional(digest) : std::nullopt);
        ASSERT_TRUE(r.ok()) << what << ": " << r.error_text();
        EXPECT_EQ(read(dest), file) << what;
        auto ranges = server().ranges("/f");
        EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<long>(before), ranges.end()), c.ranges) << what;
        EXPECT_EQ(log.matching("download attempt 1/3 failed: connection interrupted: ").size(), 1u) << what;
        EXPECT_EQ(log.matching("[WARN]").size(), 1u) << what;
        // The completion call gives the received count as the total, so the last call has a total
        // even when no answer stated one.
        EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>(300'000, 300'000))) << what;
        fs::remove_all(dest.parent_path());
    }
}

// The status is handled at the blank line that ends the head, so it counts even with no body. A
// 200 empties P first, hence "0 of 1000" and a retry without Range. A 206 keeps P, and the count
// starts at its 100 bytes. The 404 and 503 are decided before P is opened, so P stays as it was.
TEST_F(Downloads, an_answer_cut_after_its_head_still_gets_the_status_rules)
{
    // The connection closes after the status line and headers, before any body byte. P holds 100
    // bytes of the 1,000 when the download starts.
    const auto file = content(1000);
    const auto digest = sha(file, m_dir / "scratch");
    struct Case {
        const char* what;
        const char* answers;
        std::string error;                // empty: the next attempt succeeds
        std::string first_failure;        // the first attempt's retry text
        std::vector<std::string> ranges;
        // Checked just for the case that fails for good; when a retry succeeds, P has been renamed
        // to the destination.
        std::size_t part_after_failure;   // P's size when the call has failed
    };
    const Case cases[] = {
        {"200 to a range request", R"([{"range": "ignore", "truncateAfter": 0}, {}])", "",
         "connection closed early (0 of 1000 bytes)", {"bytes=100-", ""}, 0},
        {"206", R"([{"truncateAfter": 0}, {}])", "", "connection closed early (100 of 1000 bytes)", {"bytes=100-", "bytes=100-"}, 0},
        {"404", R"([{"status": 404, "truncateAfter": 0}, {}])", "The server answered with HTTP 404.", "", {"bytes=100-"}, 100},
        {"503", R"([{"status": 503, "truncateAfter": 0}, {}])", "", "HTTP 503", {"bytes=100-", "bytes=100-"}, 0},
    };
    for (const auto& c : cases) {
        serve(file, c.answers);
        auto before = server().ranges("/f").size();
        fs::create_directories(part.parent_path());
        write(part, file.substr(0, 100));
        test::LogCapture log;
        auto r = get(digest);
        EXPECT_EQ(r.ok() ? "" : r.error_text(), c.error) << c.what;
        auto ranges = server().ranges("/f");
        EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<long>(before), ranges.end()), c.ranges) << c.what;
        if (c.error.empty()) {
            EXPECT_EQ(read(dest), file) << c.what;
            EXPECT_EQ(log.matching("[WARN]").size(), 1u) << c.what;
            EXPECT_TRUE(log.has("download attempt 1/3 failed: " + c.first_failure)) << c.what << ": "
                                                                                    << (log.lines().empty() ? "" : log.lines().back());
        } else {
            EXPECT_TRUE(log.matching("[WARN]").empty()) << c.what << ": fails at once";
            EXPECT_EQ(fs::file_size(part), c.part_after_failure) << c.what;
        }
        EXPECT_EQ(log.has("server ignored the Range request; restarting the download"), std::string(c.what) == "200 to a range request")
            << c.what;
        fs::remove_all(dest.parent_path());
    }
}

// The refused option makes perform itself fail, before a transfer exists. That is final, unlike an
// error during a transfer, since the same request would be refused again.
TEST_F(Downloads, an_option_the_http_library_refuses_fails_before_any_request)
{
    serve("abc");
    auto before = server().requests().size();
    test::LogCapture log;
    // libcurl refuses an address longer than 8,000,000 bytes.
    auto r = get(server().url("/f?") + std::string(8'000'001, 'a'), std::nullopt, options());
    EXPECT_EQ(r.error_text(), "Download failed: A libcurl function was given a bad argument");
    EXPECT_EQ(download_error_kind(r.error()), DownloadErrorKind::Failed);
    EXPECT_EQ(server().requests().size(), before);
    EXPECT_TRUE(log.matching("[WARN]").empty()) << "not retried";
}
