// Cancels seen in time: during a retry wait (within about 50 ms) and during a stall (within about a second).
#include "download/downloader.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tests/fakes/download_server.h"

using namespace zuvo;
using namespace zuvo::download;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the download on a thread; the cancel is set once `ready` holds; answers the time from cancel to return.
std::chrono::milliseconds cancel_when(test::DownloadServer& server, const fs::path& dest, const std::function<bool()>& ready,
                                      Result<void>& result)
{
    DownloaderOptions o;
    o.ca_file = server.ca_file().string();
    auto d = new_downloader(o);
    std::atomic<bool> cancel {false};
    std::atomic<bool> done {false};
    std::jthread worker([&] {
        result = download_file(*d, server.url("/f"), dest, std::nullopt, [](auto, auto) {}, cancel);
        done = true;
    });
    EXPECT_TRUE(test::wait_until(ready, 20s));
    auto set = std::chrono::steady_clock::now();
    cancel = true;
    EXPECT_TRUE(test::wait_until([&] { return done.load(); }, 10s, 1ms));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - set);
}

} // namespace

TEST(DownloadTiming, a_cancel_in_the_five_second_wait_ends_the_call_at_once)
{
    test::DownloadServer server(R"({"/f": {"text": "x", "answers": [{"status": 503}]}})");
    test::TempDir dir("download-timing");
    auto dest = dir / "m.zip";
    fs::create_directories(dir.path);
    std::ofstream(dir / "m.zip.part") << "held";
    test::LogCapture log;
    Result<void> result = success();
    auto took = cancel_when(server, dest, [&] { return log.has("download attempt 2/3 failed"); }, result);
    EXPECT_EQ(result.error_text(), "The download was cancelled.");
    EXPECT_LT(took, 150ms);
    EXPECT_TRUE(fs::exists(dir / "m.zip.part")) << "P stays";
}

TEST(DownloadTiming, a_cancel_during_a_stall_is_seen_within_about_a_second)
{
    test::TempDir dir("download-timing");
    std::ofstream(dir / "served", std::ios::binary) << std::string(100'000, 'z');
    test::DownloadServer server(R"({"/f": {"file": ")" + (dir / "served").string() + R"(", "answers": [{"stallAfter": 1000}]}})");
    auto dest = dir / "m.zip";
    Result<void> result = success();
    auto took = cancel_when(server, dest, [&] { return fs::exists(dir / "m.zip.part") && fs::file_size(dir / "m.zip.part") == 1000; }, result);
    EXPECT_EQ(result.error_text(), "The download was cancelled.");
    EXPECT_LT(took, 1500ms);
}

TEST(DownloadTiming, a_cancel_while_the_partial_file_is_hashed_is_seen_at_once)
{
    // A resume from 16 GiB of partial file (sparse, so it costs no disk): hashing it takes seconds,
    // while the body comes at once and fills the digest's buffers.
    constexpr std::uint64_t held = 16ull << 30;
    test::TempDir dir("download-timing");
    auto dest = dir / "m.zip";
    std::ofstream(dir / "m.zip.part").close();
    fs::resize_file(dir / "m.zip.part", held);
    test::DownloadServer server(R"({"/f": {"generate": {"size": )" + std::to_string(held + (64 << 20)) + "}}}");
    // The cancel comes once the body is held up: P has grown, then stays as it is for a while.
    std::uint64_t last = held;
    auto since = std::chrono::steady_clock::now();
    auto held_up = [&] {
        auto size = fs::file_size(dir / "m.zip.part");
        auto now = std::chrono::steady_clock::now();
        if (size != last) {
            last = size;
            since = now;
        }
        return size > held && now - since >= 300ms;
    };
    Result<void> result = success();
    auto took = cancel_when(server, dest, held_up, result);
    EXPECT_EQ(result.error_text(), "The download was cancelled.");
    EXPECT_LT(took, 250ms) << "seen after " << took.count() << " ms";
    EXPECT_GT(fs::file_size(dir / "m.zip.part"), held) << "P stays";
}
