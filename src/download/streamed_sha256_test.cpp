// The download digest's worker: pieces and file prefixes in order, a restart while a file is read,
// and a file that shrank before it was read.
#include "download/streamed_sha256.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "download/downloader.h"
#include "support/temp_dir.h"

using namespace zuvo;
using namespace zuvo::download;
namespace fs = std::filesystem;

namespace {

// Each byte depends on its position: index 0 gives 0, index 1 gives 7919 >> 3 = 989, cut to 221.
// Pieces that are lost, repeated or hashed out of order therefore change the digest.
std::string bytes(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7919) >> 3);
    return s;
}

std::string digest_of(const std::string& content, const fs::path& scratch)
{
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before sha256_file reads it.
    std::ofstream(scratch, std::ios::binary) << content;
    return *sha256_file(scratch);
}

UniqueFd open_read(const fs::path& p) { return std::move(open_fd(p, O_RDONLY).value()); }

} // namespace

TEST(StreamedSha256, a_file_prefix_then_pieces_of_every_size_give_the_whole_digest)
{
    test::TempDir dir {"sha"};
    const auto whole = bytes(3 * 1024 * 1024 + 17);
    const std::size_t prefix = 1024 * 1024 + 5;
    std::ofstream(dir.path / "p", std::ios::binary) << whole; // longer than the prefix that is queued
    StreamedSha256 hash;
    for (int round = 0; round < 2; ++round) { // finish() leaves a fresh digest behind
        // feed_file takes the descriptor over, so each round opens the file anew and reads from
        // its start.
        hash.feed_file(open_read(dir.path / "p"), prefix);
        std::size_t at = prefix;
        for (std::size_t n : {1u, 65535u, 65536u, 65537u, 200'000u}) { // more than a buffer, and more than all of them
            hash.feed(std::string_view(whole).substr(at, n));
            at += n;
        }
        // The prefix of 1048581 bytes and the five pieces of 396609 together end at 1445190; this
        // last piece carries the remaining 1700555.
        hash.feed(std::string_view(whole).substr(at));
        // Read before finish(), which sets the count back to 0. Prefix and pieces both count.
        EXPECT_EQ(hash.fed(), whole.size());
        EXPECT_EQ(hash.finish().value_or(""), digest_of(whole, dir.path / "scratch")) << round;
        EXPECT_EQ(hash.fed(), 0u);
    }
}

TEST(StreamedSha256, a_restart_during_a_file_read_starts_clean_and_a_shrunk_file_is_an_error)
{
    test::TempDir dir {"sha"};
    const auto big = bytes(64 * 1024 * 1024);
    std::ofstream(dir.path / "p", std::ios::binary) << big;
    StreamedSha256 hash;
    hash.feed_file(open_read(dir.path / "p"), big.size());
    hash.feed("ignored");
    hash.restart();
    EXPECT_EQ(hash.fed(), 0u);
    // Had any byte of the file or of "ignored" survived the restart, the result would differ from
    // the published SHA-256 of "abc".
    hash.feed("abc");
    EXPECT_EQ(hash.finish().value_or(""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    fs::resize_file(dir.path / "p", 1000);
    // The file ends 1000 bytes short of the length asked for. The failure shows up in finish(),
    // not here.
    hash.feed_file(open_read(dir.path / "p"), 2000);
    auto shrunk = hash.finish();
    ASSERT_FALSE(shrunk.ok());
    EXPECT_EQ(shrunk.error().code, EIO);
    hash.feed("abc");
    EXPECT_EQ(hash.finish().value_or(""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") << "the error is not kept";
}

TEST(StreamedSha256, the_cancel_flag_ends_the_waits_for_a_long_file_read_and_drops_the_digest)
{
    test::TempDir dir {"sha"};
    std::ofstream(dir.path / "p").close();
    // The ull suffix matters: 16 << 30 does not fit a 32-bit int.
    fs::resize_file(dir.path / "p", 16ull << 30); // sparse: seconds to hash, no disk
    std::atomic<bool> cancel {false};
    StreamedSha256 hash(&cancel);
    // Runs a blocking call while a second thread raises the flag 100 ms later, and returns how
    // long the call took.
    const auto cancelled_after = [&](auto wait) {
        std::jthread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel = true;
        });
        auto start = std::chrono::steady_clock::now();
        wait();
        auto took = std::chrono::steady_clock::now() - start;
        // Joined before the flag is lowered; otherwise a late store could cancel the next step.
        // The time is taken earlier, so the join is not counted.
        setter.join();
        cancel = false;
        return std::chrono::duration_cast<std::chrono::milliseconds>(took);
    };
    // The end waits for everything queued; a piece waits for a free buffer while the file is read.
    hash.feed_file(open_read(dir.path / "p"), 16ull << 30);
    // Starts as a success, so the check below passes only if finish() really delivered an error.
    Result<std::string> ended = std::string();
    auto took = cancelled_after([&] { ended = hash.finish(); });
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().code, ECANCELED);
    EXPECT_LT(took.count(), 1000) << "returned after " << took.count() << " ms (the cancel came at 100 ms)";

    hash.feed_file(open_read(dir.path / "p"), 16ull << 30);
    const auto piece = bytes(1024 * 1024); // more than every buffer together
    bool fed = true;
    took = cancelled_after([&] { fed = hash.feed(piece); });
    EXPECT_FALSE(fed);
    EXPECT_LT(took.count(), 1000) << "returned after " << took.count() << " ms (the cancel came at 100 ms)";
    EXPECT_EQ(hash.fed(), 0u) << "dropped";
    // The flag is down again, and the same object must hash normally after both cancelled waits.
    hash.feed("abc");
    EXPECT_EQ(hash.finish().value_or(""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
