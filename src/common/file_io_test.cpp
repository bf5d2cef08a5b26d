/*
 * Runs the file helpers against real files, folders, a FIFO, a pipe and device and /proc files, so
 * the errno codes and texts checked are the kernel's own. Most tests build their files in a
 * TempDir, call one helper, then compare the bytes, the `code` and often the exact sentence of the
 * error. The reading tests cover size bounds and things that are not files. The replacing tests
 * check what is on disk after success and after each failing step, and the last test follows one
 * descriptor number through its owners.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

using namespace zuvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FileIo, read_file_gives_the_bytes_and_says_why_it_cannot)
{
    test::TempDir dir("fileio");
    // The length 3 is needed: built from the bare literal, the string would end at the NUL and the
    // test would not show that the bytes after it survive.
    auto path = dir.write("a.bin", std::string("x\0y", 3));
    EXPECT_EQ(read_file(path).value(), std::string("x\0y", 3));

    auto missing = read_file(dir / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error_text(), "cannot read " + (dir / "none").string() + ": No such file or directory");

    // Linux lets a folder be opened for reading and answers EISDIR to the read itself, so this
    // covers a failure that comes after a successful open.
    auto folder = read_file(dir.path);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().code, EISDIR);
}

TEST(FileIo, read_bound_admits_exactly_the_limit_and_refuses_one_byte_more)
{
    test::TempDir dir("fileio");
    // Larger than one read buffer, so the bound is checked across reads.
    std::string big(100'000, 'z');
    auto path = dir.write("big", big);
    // The bound is inclusive: 100,000 bytes pass a bound of 100,000 and fail one of 99,999.
    EXPECT_EQ(read_file(path, big.size()).value().size(), big.size());
    auto over = read_file(path, big.size() - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().code, EFBIG);
    EXPECT_EQ(read_file(dir.write("empty", ""), 0).value(), "");

    // A regular file past the bound by its size (a sparse terabyte) is refused at once.
    auto huge = dir.write("huge", "{}");
    std::filesystem::resize_file(huge, 1ull << 40);
    auto refused = read_regular_file(huge, 1u << 20);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, EFBIG);
    EXPECT_EQ(read_regular_file(path, big.size()).value(), big);
}

TEST(FileIo, read_bound_holds_for_files_that_report_no_size)
{
    // /proc files say size 0; the bound must still stop the read.
    auto over = read_file("/proc/self/maps", 16);
    // One line of this file is already longer than 16 bytes and a running process has at least one
    // mapping, so the read must hit the bound.
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().code, EFBIG);
}

TEST(FileIo, read_regular_file_refuses_at_once_whatever_stands_in_for_the_file)
{
    test::TempDir dir("fileio");
    auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO with no writer would hold a blocking open forever: the read must come back by itself.
    auto read = std::async(std::launch::async, [&] { return read_regular_file(fifo); });
    if (read.wait_for(5s) != std::future_status::ready) {
        // FAIL returns from the test, and the destructor of a future from std::async waits for its
        // task. Without a writer that wait would never end; opening and then closing the write end
        // gives the reader its end of file.
        UniqueFd unblock(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC)); // lets the stuck read end
        FAIL() << "read_regular_file waited on a FIFO";
    }
    const std::pair<fs::path, Result<std::string>> refused[] = {
        {fifo, read.get()},
        {dir.path, read_regular_file(dir.path)},
        {"/dev/zero", read_regular_file("/dev/zero")}, // endless: only the descriptor's type stops it
    };
    // All three must fail alike, whether the path names a FIFO, a folder or a device, so callers
    // need to know only one code.
    for (const auto& [path, result] : refused) {
        ASSERT_FALSE(result.ok()) << path;
        EXPECT_EQ(result.error().code, EINVAL) << path;
        EXPECT_EQ(result.error_text(), "cannot read " + path.string() + ": not a regular file");
    }

    auto file = dir.write("setup.json", "{}");
    EXPECT_EQ(read_regular_file(file, 2).value(), "{}");
    // The type check does not hide other failures: a regular file keeps EFBIG, and a missing one
    // keeps the ENOENT of its open.
    EXPECT_EQ(read_regular_file(file, 1).error().code, EFBIG);
    EXPECT_EQ(read_regular_file(dir / "none").error().code, ENOENT);
}

TEST(FileIo, replace_atomically_creates_replaces_and_leaves_no_temp)
{
    test::TempDir dir("fileio");
    // Two folder levels are missing, so the first call has to create more than the direct parent.
    auto path = dir / "sub" / "deeper" / "state.json";
    ASSERT_TRUE(replace_atomically(path, "one").ok());
    ASSERT_TRUE(replace_atomically(path, "two", 0600).ok());
    EXPECT_EQ(read_file(path).value(), "two");
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileIo, replace_atomically_failures_keep_the_old_file_and_name_their_step)
{
    test::TempDir dir("fileio");
    auto path = dir.write("keep.json", "old");

    // The temp name is taken by a folder: the write step fails.
    fs::create_directories(path.string() + ".tmp");
    // `step` is shared by the three failing calls, and each expects a different value from the one
    // left before it, so a call that forgot to set it would be noticed.
    ReplaceStep step {};
    auto temp = replace_atomically(path, "new", 0644, &step);
    ASSERT_FALSE(temp.ok());
    EXPECT_EQ(step, ReplaceStep::Temp);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // system's reason after it is left open.
    EXPECT_EQ(temp.error_text().rfind("cannot write " + path.string() + ".tmp: ", 0), 0u) << temp.error_text();
    fs::remove(path.string() + ".tmp");

    // The target is a non-empty folder: the rename fails and the temp file goes.
    auto folder = dir / "taken";
    fs::create_directories(folder / "inside");
    auto rename = replace_atomically(folder, "new", 0644, &step);
    ASSERT_FALSE(rename.ok());
    EXPECT_EQ(step, ReplaceStep::Rename);
    EXPECT_EQ(rename.error_text().rfind("cannot replace " + folder.string() + ": ", 0), 0u) << rename.error_text();
    EXPECT_FALSE(fs::exists(folder.string() + ".tmp"));

    // A file where the folder should be.
    auto nested = replace_atomically(path / "child", "x", 0644, &step);
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(step, ReplaceStep::Folder);
    // The sentence names the folder that could not be made, which is `path` itself, not the child.
    EXPECT_EQ(nested.error_text().rfind("cannot create " + path.string() + ": ", 0), 0u) << nested.error_text();

    EXPECT_EQ(read_file(path).value(), "old");
}

TEST(FileIo, unique_fd_closes_once_and_hands_over)
{
    test::TempDir dir("fileio");
    auto opened = open_fd(dir.write("f", "x"), O_RDONLY);
    ASSERT_TRUE(opened.ok());
    int raw = opened->get();
    // The caller passed only O_RDONLY, so the flag must come from open_fd.
    EXPECT_TRUE(::fcntl(raw, F_GETFD) & FD_CLOEXEC);
    UniqueFd moved = std::move(opened).value();
    EXPECT_EQ(moved.get(), raw);
    { UniqueFd taken = std::move(moved); }
    // Reading a moved-from object is intended here: the move goes through release(), which has to
    // leave it without a descriptor.
    EXPECT_FALSE(moved.valid());
    // This relies on nothing being opened since the close, as the kernel hands out the lowest free
    // number again.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "dropped with its owner";

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd reader(fds[0]), writer(fds[1]);
    ASSERT_TRUE(write_all(writer.get(), "hello").ok());
    // read_all stops at end of file, which a pipe reports only once its write end is closed;
    // without this close the next read would block.
    ASSERT_TRUE(writer.close().ok());
    EXPECT_EQ(read_all(reader.get()).value(), "hello");
    EXPECT_EQ(open_fd(dir / "none", O_RDONLY).error().code, ENOENT);
}
