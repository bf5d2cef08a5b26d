// Store files saved together on a full disk (a small tmpfs in a mount table of this process's own),
// with the old files held by extra links, so that replacing one frees no room.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "desktop/store.h"
#include "support/small_fs.h"
#include "support/temp_dir.h"

using namespace zuvo;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t k_page = 4096;

std::string read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t free_pages(const fs::path& at)
{
    struct statvfs st {};
    EXPECT_EQ(::statvfs(at.c_str(), &st), 0);
    return st.f_bavail * st.f_frsize / k_page;
}

// Fills the file system at `at` up to `pages` free pages.
void leave_free(const fs::path& at, std::uint64_t pages)
{
    auto fill = (free_pages(at) - pages) * k_page;
    std::ofstream(at / "filler", std::ios::binary) << std::string(fill, 'f');
    ASSERT_EQ(free_pages(at), pages);
}

} // namespace

TEST(StoresOnAFullDisk, a_put_back_without_room_is_said_in_the_error)
{
    if (!test::private_mount_table())
        GTEST_SKIP() << "cannot make a private mount table here (needs root)";
    test::TempDir dir("store-full");
    const fs::path data = dir / "data";
    fs::create_directories(data);
    test::SmallFs disk(data, "256k");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small file system here";
    // a.json takes five pages, b.json one; extra links hold both.
    const std::string a_text = "{\"a\": 1, \"long\": \"" + std::string(4 * k_page, 'x') + "\"}\n";
    std::ofstream(data / "a.json", std::ios::binary) << a_text;
    std::ofstream(data / "b.json", std::ios::binary) << R"({"b": [1, 2]})";
    fs::create_directories(data / "held");
    for (const char* name : {"a.json", "b.json"})
        ASSERT_EQ(::link((data / name).c_str(), (data / "held" / name).c_str()), 0);

    desktop::Stores stores(data, std::chrono::hours(1));
    ASSERT_TRUE(stores.open("c.json").ok());
    // Room for the three new files (5 + 1 + 1 pages), then the last rename refused by a folder in
    // c.json's place: b.json goes back into the page c.json's new file left, a.json finds no room.
    leave_free(data, 7);
    fs::create_directories(data / "c.json" / "x");
    auto refused = stores.save_together({{"a.json", "a", Json(2)}, {"b.json", "b", Json::array()}, {"c.json", "c", Json(3)}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "cannot replace " + (data / "c.json").string() + ": Is a directory; " + (data / "a.json").string()
                                        + " could not be put back: cannot write " + (data / "a.json.tmp").string()
                                        + ": No space left on device");
    EXPECT_EQ(read(data / "b.json"), R"({"b": [1, 2]})");
    EXPECT_EQ((*stores.open("a.json"))->get("a"), Json(1)) << "the memory keeps what was there";
}
