// Speech-model installation through the command bodies, against the HTTPS stand-in and real archives.
#include "models/install_model.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/file_io.h"
#include "common/test_endpoints.h"
#include "desktop/app.h"
#include "download/download_state.h"
#include "models/catalogue.h"
#include "models/download_commands.h"
#include "models/models_dir.h"
#include "support/command_caller.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tests/fakes/download_server.h"
#include "tests/fakes/make_archive.h"

using namespace zuvo;
using namespace zuvo::models;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The tests drive the download commands through a CommandCaller on a real App, whose data folder
// is a temp folder and whose catalogue is rewritten to point two models at a local HTTPS server.
// Each test scripts the server's answers, calls the commands, then checks three things: the
// returned text, the progress events recorded by the sink, and the files under models. The server
// is shared by the suite, while the app, folders and archives are built anew for each test. The
// last test calls install_model directly, in a forked child that it kills.
const std::string k_id = "stt-final-whisper-base-en";
const std::string k_other = "stt-final-whisper-tiny-en";

std::string read(const fs::path& p) { return read_file(p).value_or(""); }

std::string digest_of(const fs::path& p) { return *download::sha256_file(p); }

// Bytes that do not compress, so an archive of them is as large as they are.
std::string noise(std::size_t n, std::uint32_t seed = 7)
{
    // A linear congruential generator on 32 bits, where unsigned overflow is the intended modulus.
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    // The same seed gives the same bytes: from 7 the state becomes 1025555898, whose top byte is
    // 61.
    std::string out(n, '\0');
    for (auto& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

test::ArchiveEntry file(std::string name, std::string content)
{
    test::ArchiveEntry e;
    e.name = std::move(name);
    e.content = std::move(content);
    return e;
}

// The application with DownloadState, the data folder in a temp folder, and the seam pointing the
// catalogue's speech models at the stand-in (through a host mapping, as the real application gets it).
class Installs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new test::DownloadServer(); }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
        // The endpoints are global to the process, so they are cleared for suites that run later.
        set_test_endpoints({});
    }

    // The archives must exist before publish and serve run, since publish reads both files to
    // compute their digests.
    Installs()
    {
        m_app.states().manage(std::make_shared<download::DownloadState>());
        m_app.set_event_sink(m_sink);
        // The archives: base (served slowly when asked), tiny with an unsafe entry.
        test::make_archive(m_dir / "base.tar.bz2", test::ArchiveFormat::TarBz2,
                           {file("whisper-base/base.en-tokens.txt", "tokens"), file("whisper-base/base.en-encoder.onnx", noise(640'000))});
        test::make_archive(m_dir / "tiny.tar.bz2", test::ArchiveFormat::TarBz2, {file("ok.txt", "1"), file("../escape", "x")});
        publish(digest_of(m_dir / "base.tar.bz2"));
        serve("[]");
    }

    // A catalogue whose two models download from the stand-in with `base_digest` for the first.
    void publish(const std::string& base_digest)
    {
        auto doc = OrderedJson::parse(catalogue_text());
        // Models are matched by id and the other entries stay as the catalogue has them. The first
        // URL has an upper-case extension and a query, so the archive type test and the file name
        // must cope with both.
        for (auto& m : doc["models"]) {
            if (m["id"] == k_id) {
                m["url"] = "https://downloads.zuvo.test/models/whisper-base.TAR.BZ2?download=1";
                m["sha256"] = base_digest;
            } else if (m["id"] == k_other) {
                m["url"] = "https://downloads.zuvo.test/models/whisper-tiny.tar.bz2";
                m["sha256"] = digest_of(m_dir / "tiny.tar.bz2");
            }
        }
        TestEndpoints seam;
        seam.catalogue_text = doc.dump();
        seam.ca_file = s_server->ca_file().string();
        // Connections meant for port 443 of the host go to the loopback port of the server, while
        // the URLs keep their public form. The CA file set above lets the server's certificate
        // verify.
        seam.connect_to = {zuvo::format("downloads.zuvo.test:443:127.0.0.1:{}", s_server->https_port)};
        set_test_endpoints(seam);
    }

    // `base_answers` is JSON text pasted in unquoted, so it must be a valid array. The tiny
    // archive has no answers of its own.
    void serve(const std::string& base_answers)
    {
        s_server->set_script(R"({"/models/whisper-base.TAR.BZ2": {"file": ")" + (m_dir / "base.tar.bz2").string()
                             + R"(", "answers": )" + base_answers + R"(}, "/models/whisper-tiny.tar.bz2": {"file": ")"
                             + (m_dir / "tiny.tar.bz2").string() + R"("}})");
    }

    std::string call(const std::string& command, const std::string& args)
    {
        // An error arrives as a JSON string, so it is decoded and prefixed. Tests can then compare
        // success and failure as one plain text; a command without a result gives "null".
        auto a = m_caller.call(command, args, "main", 60s);
        return a.ok ? a.json : "error: " + OrderedJson::parse(a.json).get<std::string>();
    }
    std::string download(const std::string& id, const char* force = nullptr)
    {
        // `force` is pasted as raw JSON, so "true" becomes a boolean, not a string. A null pointer
        // leaves the key out.
        return call("download_model", force ? R"({"id": ")" + id + R"(", "force": )" + force + "}" : R"({"id": ")" + id + R"("})");
    }
    std::vector<std::string> progress()
    {
        // The app's pending work must run first, or events still queued there would be missing
        // from the sink.
        m_app.process_pending();
        std::vector<std::string> out;
        for (auto& e : m_sink->named("download:progress"))
            out.push_back(e.text);
        return out;
    }
    // The server keeps one range per request, so their number is the number of requests.
    std::size_t requests(const std::string& path) { return s_server->ranges(path).size(); }
    fs::path models() { return m_data / "models"; }

    static test::DownloadServer* s_server;
    // Declaration order matters here: m_data needs m_dir, the environment variable must be set
    // before m_app is built, and m_caller refers to m_app. Destruction runs the other way round.
    test::TempDir m_dir {"install"};
    fs::path m_data = m_dir / "data";
    test::ScopedEnv m_env {"ZUVO_DATA_DIR", m_data.string()};
    desktop::App m_app;
    std::shared_ptr<test::RecordingSink> m_sink = std::make_shared<test::RecordingSink>();
    test::CommandCaller m_caller {m_app, download_commands()};
};

test::DownloadServer* Installs::s_server = nullptr;

bool installed_in_list(const std::string& list_json, const std::string& id)
{
    // An id missing from the list gives false too, the same as a model that is not installed.
    for (const auto& m : OrderedJson::parse(list_json))
        if (m["id"] == id)
            return m["installed"].get<bool>();
    return false;
}

} // namespace

TEST(DownloadProgressPayload, the_id_the_bytes_the_total_or_null_and_a_phase)
{
    // The whole text is compared, so the key order and the absence of "phase" are tested as well.
    EXPECT_EQ(download_progress_json("m", 100, 100), R"({"id":"m","received":100,"total":100})");
    EXPECT_EQ(download_progress_json("m", 0, std::nullopt, "unpacking"), R"({"id":"m","received":0,"total":null,"phase":"unpacking"})");
}

TEST_F(Installs, the_commands_through_an_install_its_repeat_and_its_forced_repeat)
{
    // Each of these is refused before a transfer starts: an id not in the catalogue, a model
    // without a file to download, and a `force` of the wrong JSON type.
    const std::pair<std::string, std::string> refusals[] = {
        {R"({"id": "nope"})", "error: unknown model 'nope'"},
        {R"({"id": "llm-phi4-mini"})", "error: model 'llm-phi4-mini' is not a downloadable file"},
        {R"({"id": ")" + k_id + R"(", "force": "yes"})", "error: invalid args `force` for command `download_model`: invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& [args, want] : refusals)
        EXPECT_EQ(call("download_model", args), want) << args;
    // Cancelling an id that has no download is not an error.
    EXPECT_EQ(call("cancel_download", R"({"id": "nothing-running"})"), "null");

    auto listed = call("list_models", "{}");
    auto list = OrderedJson::parse(listed);
    EXPECT_EQ(list.size(), OrderedJson::parse(catalogue_text())["models"].size());
    // The JSON object keeps insertion order, so back() is the value of the last key, "installed".
    EXPECT_EQ(list[0].back(), false);
    std::vector<std::string> keys;
    for (auto& [k, v] : list[0].items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string> {"id", "kind", "url", "sha256", "size_bytes", "installed_bytes", "ollama_tag", "license_id",
                                               "min_ram_gb", "status", "notes", "installed"}));

    // A leftover folder without marker goes before the new unpacking.
    fs::create_directories(models() / k_id);
    std::ofstream(models() / k_id / "stale.bin") << "old";
    EXPECT_EQ(download(k_id), "null");
    auto events = progress();
    // Stops the test when there are fewer than two events, since size() - 2 would wrap around
    // below.
    ASSERT_GE(events.size(), 2u);
    auto size = fs::file_size(m_dir / "base.tar.bz2");
    EXPECT_EQ(events.front(), zuvo::format(R"({"id":"{}","received":0,"total":{}})", k_id, size));
    // The next-to-last event is the end of the transfer, because the unpacking phase comes after
    // it.
    EXPECT_EQ(events[events.size() - 2], zuvo::format(R"({"id":"{}","received":{},"total":{}})", k_id, size, size));
    EXPECT_EQ(events.back(), zuvo::format(R"({"id":"{}","received":0,"total":null,"phase":"unpacking"})", k_id));
    EXPECT_EQ(read(models() / k_id / "whisper-base/base.en-tokens.txt"), "tokens");
    EXPECT_TRUE(fs::exists(models() / k_id / ".complete"));
    EXPECT_FALSE(fs::exists(models() / k_id / "stale.bin"));
    EXPECT_FALSE(fs::exists(models() / (k_id + ".extracting")));
    EXPECT_TRUE(fs::is_empty(models() / "downloads")) << "no archive is left";
    EXPECT_TRUE(installed_in_list(call("list_models", "{}"), k_id));

    // Installed: at once, no event, no request.
    m_sink->clear();
    // Later checks compare with this count instead of a fixed number.
    auto asked = requests("/models/whisper-base.TAR.BZ2");
    EXPECT_EQ(download(k_id), "null");
    EXPECT_TRUE(progress().empty());
    EXPECT_EQ(requests("/models/whisper-base.TAR.BZ2"), asked);

    // Forced: the folder goes and the whole archive is fetched again.
    EXPECT_EQ(download(k_id, "true"), "null");
    EXPECT_EQ(requests("/models/whisper-base.TAR.BZ2"), asked + 1);
    EXPECT_EQ(s_server->ranges("/models/whisper-base.TAR.BZ2").back(), "");
    EXPECT_TRUE(installed_in_list(call("list_models", "{}"), k_id));
    // The id is no longer registered as running once the call has answered.
    EXPECT_FALSE(m_app.state<download::DownloadState>()->running(k_id));
}

TEST_F(Installs, a_forced_install_that_fails_keeps_the_installed_model)
{
    ASSERT_EQ(download(k_id), "null");
    // The download fails (offline, the server refuses), then the archive downloaded does not unpack.
    serve(R"([{"status": 404}])");
    // rfind from position 0 is a starts-with test; the rest of the text is left open.
    EXPECT_EQ(download(k_id, "true").rfind("error: ", 0), 0u);
    // The digest published for the first model is now that of the tiny archive, so the download
    // verifies and the failure comes from the unpacking alone.
    publish(digest_of(m_dir / "tiny.tar.bz2"));
    s_server->set_script(R"({"/models/whisper-base.TAR.BZ2": {"file": ")" + (m_dir / "tiny.tar.bz2").string() + R"("}})");
    EXPECT_EQ(download(k_id, "true"), "error: The archive contains an unsafe path (../escape); it was not extracted.");
    // Both failures come before clean_path(final_dir) in install_model, so the first install is
    // untouched.
    EXPECT_EQ(read(models() / k_id / "whisper-base/base.en-tokens.txt"), "tokens");
    EXPECT_TRUE(fs::exists(models() / k_id / ".complete"));
    EXPECT_TRUE(installed_in_list(call("list_models", "{}"), k_id));
}

TEST_F(Installs, a_second_call_while_one_runs_joins_it_and_a_forced_one_removes_nothing)
{
    // The delay between chunks keeps the first transfer running while the other two calls arrive.
    serve(R"([{"chunkDelayMs": 300}])");
    // Declared before the threads, so that when an ASSERT leaves the test early the jthread
    // destructors join while the strings still exist.
    std::string first;
    std::string forced;
    std::jthread worker([&] { first = download(k_id); });
    // The partial file shows that the first call has really started, so the next two find a
    // running download.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(models() / "downloads/whisper-base.TAR.BZ2.part"); }, 20s));
    std::jthread joiner([&] { forced = download(k_id, "true"); });
    EXPECT_EQ(download(k_id), "null") << "answered as the running download ends";
    EXPECT_FALSE(m_app.state<download::DownloadState>()->running(k_id));
    // Both threads are joined before their strings are read, which would otherwise be a data race.
    worker.join();
    joiner.join();
    EXPECT_EQ(first, "null");
    EXPECT_EQ(forced, "null");
    EXPECT_EQ(requests("/models/whisper-base.TAR.BZ2"), 1u) << "one transfer served the three calls";
    EXPECT_TRUE(installed_model_dir(models(), k_id));
    EXPECT_EQ(read(models() / k_id / "whisper-base/base.en-tokens.txt"), "tokens");
}

TEST_F(Installs, a_cancel_keeps_the_partial_file_and_the_next_call_resumes_it)
{
    // The first answer is slow enough to be cancelled midway; the second, for the resumed request,
    // has no delay.
    serve(R"([{"chunkDelayMs": 100}, {}])");
    std::string first;
    std::jthread worker([&] { first = download(k_id); });
    auto part = models() / "downloads/whisper-base.TAR.BZ2.part";
    // A non-empty file is required, since with no bytes held there would be nothing to resume.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(part) && fs::file_size(part) > 0; }, 20s));
    EXPECT_EQ(call("cancel_download", R"({"id": ")" + k_id + R"("})"), "null");
    worker.join();
    EXPECT_EQ(first, "error: The download was cancelled.");
    // Measured after the join, when the file no longer grows. With 65536 bytes held, the next
    // request must ask for "bytes=65536-".
    auto held = fs::file_size(part);
    EXPECT_EQ(download(k_id), "null");
    EXPECT_EQ(s_server->ranges("/models/whisper-base.TAR.BZ2").back(), zuvo::format("bytes={}-", held));
    EXPECT_TRUE(installed_model_dir(models(), k_id));
}

TEST_F(Installs, unsafe_archives_wrong_digests_and_a_models_folder_that_is_a_file)
{
    auto unsafe = "error: The archive contains an unsafe path (../escape); it was not extracted.";
    // The entry before the unsafe one is harmless, so staging may already hold a file when the
    // unpacking fails, and it must still be gone afterwards.
    EXPECT_EQ(download(k_other), unsafe);
    EXPECT_FALSE(fs::exists(models() / (k_other + ".extracting")));
    EXPECT_TRUE(fs::exists(models() / "downloads/whisper-tiny.tar.bz2")) << "the verified archive stays";
    auto asked = requests("/models/whisper-tiny.tar.bz2");
    EXPECT_EQ(download(k_other), unsafe);
    EXPECT_EQ(requests("/models/whisper-tiny.tar.bz2"), asked) << "unpacked again without downloading";

    // As long as a real SHA-256 in hex, so the mismatch shows up when the digests are compared
    // after the transfer.
    publish(std::string(64, 'b'));
    auto wrong = download(k_id);
    EXPECT_EQ(wrong.rfind("error: The downloaded file is corrupted (expected checksum " + std::string(64, 'b') + ", got ", 0), 0u) << wrong;
    // The partial file goes too, or the next call would resume from corrupt bytes.
    EXPECT_FALSE(fs::exists(models() / "downloads/whisper-base.TAR.BZ2.part"));

    // The models folder is a file: a forced install fails on it, with the system's text.
    fs::remove_all(models());
    // Creates an empty file where the folder should be, so making "downloads" below it fails with
    // ENOTDIR, number 20 on Linux.
    std::ofstream(models()) << "";
    EXPECT_EQ(download(k_id, "true"),
              "error: Download failed: cannot create " + (models() / "downloads").string() + ": Not a directory (os error 20)");
}

TEST_F(Installs, a_kill_while_unpacking_leaves_no_marker_and_the_next_call_installs)
{
    // An archive that takes a while to unpack, already downloaded and verified.
    auto big = noise(24'000'000);
    auto archive = m_dir / "big.tar.bz2";
    test::make_archive(archive, test::ArchiveFormat::TarBz2, {file("a.bin", big), file("b.bin", big)});
    fs::create_directories(models() / "downloads");
    // The name must equal the last part of the URL below, because install_model looks for the
    // archive under that name.
    fs::copy_file(archive, models() / "downloads/big.tar.bz2");
    auto digest = digest_of(archive);
    InstallOptions options;
    options.downloader.ca_file = s_server->ca_file().string();
    auto url = s_server->url("/never-asked/big.tar.bz2");
    std::atomic<bool> never {false};
    // A separate process is needed because SIGKILL takes down the whole process. The child leaves
    // through _exit, so it runs neither the fixture's destructors nor the remaining tests.
    pid_t child = ::fork();
    if (child == 0) {
        auto r = install_model([](auto&, auto&) {}, k_id, models(), url, digest, never, options);
        ::_exit(r.ok() ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    // a.bin appears while most of the 48,000,000 bytes are still to be written, so the kill lands
    // before the marker. This is an EXPECT, not an ASSERT, so that the child is killed and reaped
    // even when the wait times out.
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(models() / (k_id + ".extracting/a.bin")); }, 60s));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(installed_model_dir(models(), k_id));
    EXPECT_FALSE(fs::exists(models() / k_id / ".complete"));

    std::vector<std::string> events;
    // The same arguments as in the child, now over the staging folder it left behind.
    auto r = install_model([&](auto&, const std::string& payload) { events.push_back(payload); }, k_id, models(), url, digest, never, options);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_TRUE(installed_model_dir(models(), k_id));
    // b.bin comes second in the archive, so its full size shows that the unpacking reached the
    // end.
    EXPECT_EQ(fs::file_size(models() / k_id / "b.bin"), big.size());
    EXPECT_FALSE(fs::exists(models() / (k_id + ".extracting")));
    EXPECT_EQ(requests("/never-asked/big.tar.bz2"), 0u);
    ASSERT_EQ(events.size(), 2u) << "the verified archive's one update, then the phase";
    EXPECT_EQ(events[0], zuvo::format(R"({"id":"{}","received":{},"total":{}})", k_id, fs::file_size(archive), fs::file_size(archive)));
}
