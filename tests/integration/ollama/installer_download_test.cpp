// The installer end to end: a crafted .tar.zst from the HTTPS download stand-in, its digest in place of
// the pin, HOME a private folder; then the installed server is found, started and answers.
#include <gtest/gtest.h>
#include <atomic>
#include <random>

#include "command_pool.h"
#include "common/file_io.h"
#include "common/test_endpoints.h"
#include "download/downloader.h"
#include "fake_server.h"
#include "ollama/installer.h"
#include "tests/fakes/download_server.h"
#include "tests/fakes/make_archive.h"

using namespace zuvo;
using namespace zuvo::ollama;
using namespace zuvo::test;

namespace {

// Script key, download address and request log share this path, so `script`, `point_at` and the
// `ranges` checks have to use the same one.
const std::string k_path = "/ollama/v9/ollama-linux-amd64.tar.zst";

// bin/ollama runs the model-server stand-in's `serve`; a megabyte of noise makes the download last.
void write_release(const fs::path& file, const std::string& version)
{
    // The fixed seed gives every release the same noise, so two releases differ by the version
    // line in their start script, which is enough to change the digest. Random bytes hardly
    // compress, so the archive stays near a megabyte and a cut at 300000 bytes lands inside it.
    std::mt19937 rng(7);
    std::string noise(1 << 20, '\0');
    for (auto& c : noise)
        c = static_cast<char>(rng());
    // For a symlink `content` is the link's target, for a file its bytes. Mode 0755 lets the
    // unpacked bin/ollama be executed.
    auto entry = [](std::string name, std::string content, ArchiveEntry::Type type = ArchiveEntry::Type::File) {
        ArchiveEntry e;
        e.name = std::move(name);
        e.type = type;
        (type == ArchiveEntry::Type::Symlink ? e.link : e.content) = std::move(content);
        e.mode = 0755;
        return e;
    };
    make_tar(file, ArchiveFormat::TarZst, {
        entry("./bin/ollama", zuvo::format("#!/bin/sh\n# {}\nFAKE_OLLAMA_SCRIPT= exec node '{}' \"$@\"\n", version, fake_ollama_js())),
        entry("./lib/ollama/libggml-base.so.0.0.0", noise),
        entry("./lib/ollama/libggml-base.so.0", "libggml-base.so.0.0.0", ArchiveEntry::Type::Symlink),
    });
}

std::string sha256_of(const fs::path& file) { return download::sha256_file(file).value(); }

// One installer event paired with the clock reading it was throttled by, so that gaps are measured
// between readings and not between arrivals.
struct Seen {
    std::chrono::steady_clock::time_point at; // when the installer's progress throttle read the clock last
    OrderedJson payload;
};

// The real time, remembering its last reading.
struct ReadingClock final : Clock {
    std::chrono::steady_clock::time_point now() const override
    {
        auto t = Clock::now();
        last.store(t);
        return t;
    }
    // Mutable because `now()` is const; atomic so that the reading may be stored and loaded on
    // different threads.
    mutable std::atomic<std::chrono::steady_clock::time_point> last {};
};

// Gives each test its own release, download server and HOME. `script` decides how the server
// answers, `point_at` decides which address and digest the installer expects, and `install` runs
// it; a test changes the first two before calling the third.
class InstallerDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the archive has to exist before it is hashed, and `point_at` asks the
        // running server for its address.
        write_release(m_dir.path / "release.tar.zst", "first");
        // Pauses between chunks stretch the download well past the 100 ms throttle, so several
        // progress events get through.
        m_server.emplace(script(m_dir.path / "release.tar.zst", R"([{"chunkDelayMs":40}])"));
        point_at(sha256_of(m_dir.path / "release.tar.zst"));
        setenv("HOME", m_home.c_str(), 1);
        fs::create_directories(m_home);
    }
    // The endpoints are set for the whole process, so they are cleared before another test can
    // pick up this fixture's server and pin.
    void TearDown() override { set_test_endpoints({}); }

    // `answers` is a JSON array used one entry per request: `[{"truncateAfter":300000},{}]` cuts
    // the first download short and serves the second in full.
    std::string script(const fs::path& content, const std::string& answers)
    {
        OrderedJson s = {{k_path, {{"file", content.string()}, {"answers", OrderedJson::parse(answers)}}}};
        return s.dump();
    }
    void point_at(const std::string& digest)
    {
        TestEndpoints seam;
        seam.model_server_archive = ArchiveSource {m_server->url(k_path), digest};
        seam.ca_file = m_server->ca_file().string();
        set_test_endpoints(seam);
    }
    // With no retry delays an interrupted download fails the run at once, so the resuming request
    // comes from the next `install` and not from a retry within the same one.
    download::DownloaderOptions quick_options() const
    {
        auto o = download::DownloaderOptions::for_app();
        o.retry_delays = {};
        return o;
    }
    Result<std::string> install(std::vector<Seen>* seen = nullptr)
    {
        // Built anew for each run, after the test's latest `point_at`.
        auto fetch = server_archive_fetch(quick_options());
        if (!fetch.ok())
            return fetch.error();
        // The throttle's own reading, not the time the event got here: a slow emit must not shorten the gap.
        auto emit = [this, seen](const OrderedJson& p) {
            if (seen)
                seen->push_back({m_clock.last.load(), p});
        };
        return install_ollama(true, {m_folder, m_home}, *fetch, emit, m_clock);
    }
    bool staging_left() const
    {
        // With an error code a missing .local/opt gives an empty loop instead of an exception, and
        // the answer is then false. The leading dot in the prefix keeps the finished `ollama`
        // folder from counting.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(m_home / ".local/opt", ec))
            if (e.path().filename().native().starts_with(".ollama-"))
                return true;
        return false;
    }

    ReadingClock m_clock;
    // Declared before `m_home` and `m_folder`, whose initialisers read its path, and before
    // `m_server`, which is therefore destroyed while the release it serves still exists.
    TempDir m_dir;
    fs::path m_home = m_dir.path / "home";
    fs::path m_folder = m_dir.path / "data/downloads/ollama-installer";
    std::optional<DownloadServer> m_server;
};

// Puts both outcomes into one string. `rfind("ok", 0)` then yields 0 for a success and npos for an
// error text that starts otherwise.
std::string text_of(const Result<std::string>& r) { return r.ok() ? "ok " + *r : r.error_text(); }

} // namespace

TEST_F(InstallerDownload, events_come_in_order_and_the_installed_server_starts)
{
    std::vector<Seen> seen;
    const auto link = m_home / ".local/bin/ollama";
    ASSERT_EQ(text_of(install(&seen)), "ok " + link.string());

    std::vector<std::string> phases;
    std::size_t progress = 0;
    bool complete = false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& p = seen[i].payload;
        EXPECT_EQ(p["id"], "ollama-installer");
        if (p.contains("phase")) {
            EXPECT_EQ(dump(p), dump(installer_phase_json(p["phase"].get<std::string>())));
            phases.push_back(p["phase"]);
            continue;
        }
        // This also makes the gap check below sound: while no phase has been seen, the event at `i
        // - 1` is a progress event too.
        EXPECT_TRUE(phases.empty()) << "progress after a phase";
        ++progress;
        // Only an update that completes the total may follow the one before sooner than 100 ms.
        bool completes = p["received"] == p["total"];
        complete = complete || completes;
        if (i > 0 && !completes) {
            EXPECT_GE(seen[i].at - seen[i - 1].at, std::chrono::milliseconds(100)) << i;
        }
    }
    EXPECT_GE(progress, 3u);
    EXPECT_TRUE(complete);
    // The first event must come before the whole archive has arrived, or progress would be
    // reported only at the end.
    EXPECT_LT(seen.front().payload["received"].get<std::uint64_t>(), fs::file_size(m_dir.path / "release.tar.zst"));
    EXPECT_EQ(phases, (std::vector<std::string> {"unpacking", "verifying", "installing"}));
    EXPECT_FALSE(fs::exists(server_archive_path(m_folder)));
    EXPECT_FALSE(staging_left());

    // Nothing listens on this port yet, so the status is "installed" first and turns to "running"
    // once `start_ollama` has run the program there.
    auto state = OllamaState::create(zuvo::format("http://127.0.0.1:{}", free_port()));
    ASSERT_TRUE(state.ok());
    auto found = find_ollama();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, link);
    EXPECT_EQ(dump(ollama_status((*state)->client().base, found).value()),
              OrderedJson({{"state", "installed"}, {"path", link.string()}}).dump());
    EXPECT_EQ(text_of(start_ollama(**state, *found)), "ok started");
    EXPECT_EQ(dump(ollama_status((*state)->client().base, found).value()), R"({"state":"running","version":"0.12.0"})");
    stop_started_server(**state);
}

TEST_F(InstallerDownload, a_wrong_digest_fails_the_security_check_and_unpacks_nothing)
{
    // As long as a SHA-256 in hex, so the run gets as far as comparing digests and fails there.
    const std::string pinned(64, '0');
    point_at(pinned);
    auto answer = text_of(install());
    EXPECT_EQ(answer, zuvo::format("The downloaded installer did not pass the security check (checksum {}, expected {}), so it was not installed.",
                                   sha256_of(m_dir.path / "release.tar.zst"), pinned));
    EXPECT_FALSE(fs::exists(m_home / ".local/opt/ollama"));
    EXPECT_FALSE(staging_left());
    // The rejected archive is removed, so a later run cannot take it for a finished download.
    EXPECT_FALSE(fs::exists(server_archive_path(m_folder)));
}

TEST_F(InstallerDownload, an_interrupted_download_is_resumed_by_the_next_run_and_a_verified_one_kept)
{
    m_server->set_script(script(m_dir.path / "release.tar.zst", R"([{"truncateAfter":300000},{}])"));
    auto first = text_of(install());
    EXPECT_EQ(first.rfind("ok", 0), std::string::npos) << first;
    EXPECT_TRUE(fs::exists(download::partial_path(server_archive_path(m_folder))));
    EXPECT_FALSE(fs::exists(m_home / ".local/opt/ollama"));

    ASSERT_EQ(text_of(install()).rfind("ok", 0), 0u);
    auto ranges = m_server->ranges(k_path);
    ASSERT_EQ(ranges.size(), 2u);
    // An empty entry is a request without a Range header. The second must start past byte 0, but
    // the exact offset is left open, as it depends on how much was written before the cut.
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges[1].rfind("bytes=", 0), 0u) << ranges[1];
    EXPECT_NE(ranges[1], "bytes=0-");
}

TEST_F(InstallerDownload, a_partial_download_of_another_pin_is_removed_not_resumed)
{
    m_server->set_script(script(m_dir.path / "release.tar.zst", R"([{"truncateAfter":300000},{}])"));
    EXPECT_NE(text_of(install()).rfind("ok", 0), 0u);
    // Kept now because the path depends on the pin, which `point_at` changes below.
    const auto first_archive = server_archive_path(m_folder);
    ASSERT_TRUE(fs::exists(download::partial_path(first_archive)));
    fs::create_directories(m_folder);
    std::ofstream(m_folder / "ollama-linux-amd64.tar.zst.part") << "from before archives were named by their pin";

    // An update pins another release: its download starts from the first byte.
    write_release(m_dir.path / "second.tar.zst", "second");
    m_server->set_script(script(m_dir.path / "second.tar.zst", "[{}]"));
    point_at(sha256_of(m_dir.path / "second.tar.zst"));
    ASSERT_NE(server_archive_path(m_folder), first_archive);
    ASSERT_EQ(text_of(install()).rfind("ok", 0), 0u);
    EXPECT_EQ(m_server->ranges(k_path).back(), "");
    // Reading through the link reaches the installed start script, whose version line tells the
    // two releases apart.
    EXPECT_NE(read_file(m_home / ".local/bin/ollama").value_or("").find("# second"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(m_folder)) << "no part file of either pin is left";
}

TEST_F(InstallerDownload, a_verified_archive_left_by_a_failed_run_is_used_without_a_request)
{
    fs::create_directories(m_folder);
    fs::copy_file(m_dir.path / "release.tar.zst", server_archive_path(m_folder));
    fs::create_directories(m_home / ".local/bin/ollama"); // a folder in the way of the link: the last step fails
    auto failed = text_of(install());
    EXPECT_EQ(failed.rfind("Installing Ollama failed: ", 0), 0u) << failed;
    EXPECT_TRUE(fs::exists(server_archive_path(m_folder)));
    // Removes the empty folder standing in for the link, so the second run can finish. The request
    // log is checked after both runs, so neither may have downloaded.
    fs::remove(m_home / ".local/bin/ollama");
    EXPECT_EQ(text_of(install()).rfind("ok", 0), 0u);
    EXPECT_TRUE(m_server->ranges(k_path).empty());
}

namespace {

// ollama_install through the application's dispatch, on a real task pool.
class InstallCommand : public InstallerDownload {
protected:
    void SetUp() override
    {
        InstallerDownload::SetUp();
        // Makes the command's download folder the same as the fixture's `m_folder`, which lies
        // under this data folder.
        setenv("ZUVO_DATA_DIR", (m_dir.path / "data").c_str(), 1);
        auto state = OllamaState::create(zuvo::format("http://127.0.0.1:{}", free_port()));
        ASSERT_TRUE(state.ok());
        m_pool.emplace(*state);
    }
    void TearDown() override
    {
        // The pool is missing when `SetUp` stopped at its assertion. Otherwise the server is
        // stopped while the folder holding its program still exists.
        if (m_pool)
            stop_started_server(*m_pool->state);
        InstallerDownload::TearDown();
    }
    std::future<std::string> call(const std::string& command, OrderedJson args = OrderedJson::object())
    {
        return m_pool->call(command, std::move(args));
    }

    // As a member of the derived class it is destroyed before the base fixture's server and
    // folders.
    std::optional<CommandPool> m_pool;
};

} // namespace

TEST_F(InstallCommand, installs_once_at_a_time_then_the_status_is_installed_and_running)
{
    // The answer is held back for 1500 ms, so the second call, made after about 300 ms, finds the
    // first install still waiting for its download.
    m_server->set_script(script(m_dir.path / "release.tar.zst", R"([{"delayMs":1500}])"));
    auto first = call("ollama_install", {{"consent", true}});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(call("ollama_install", {{"consent", true}}).get(), R"(error "Ollama is already being installed.")");
    const auto link = m_home / ".local/bin/ollama";
    EXPECT_EQ(first.get(), "ok " + OrderedJson(link.string()).dump());
    // Events are posted by the pool's tasks and reach the sink when pumped here. Four is the least
    // to expect: one progress update and the three phases.
    m_pool->app.process_pending();
    auto events = m_pool->sink->named("download:progress");
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.back().text, R"({"id":"ollama-installer","received":0,"total":null,"phase":"installing"})");
    EXPECT_EQ(events.back().target, "");

    EXPECT_EQ(call("ollama_status").get(), "ok " + OrderedJson({{"state", "installed"}, {"path", link.string()}}).dump());
    EXPECT_EQ(call("ollama_start").get(), R"(ok "started")");
    EXPECT_EQ(call("ollama_status").get(), R"(ok {"state":"running","version":"0.12.0"})");
}

// Without HOME the server goes under the password database's home, as every other folder does
// (server_home, in client_test.cpp); install_ollama's refusal without any home is in installer_test.cpp.
TEST_F(InstallCommand, no_consent_is_refused_before_anything_is_made)
{
    EXPECT_EQ(call("ollama_install", {{"consent", false}}).get(), R"(error "Installing Ollama needs your permission first.")");
    EXPECT_FALSE(fs::exists(m_dir.path / "data/downloads"));
    EXPECT_TRUE(m_server->ranges(k_path).empty());
    // Leaving `consent` out is an argument error, unlike a plain false, which reaches the
    // installer's refusal. Only the start of the message is compared.
    auto missing = call("ollama_install").get();
    EXPECT_EQ(missing.rfind(R"(error "invalid args `consent` for command `ollama_install`)", 0), 0u) << missing;
}
