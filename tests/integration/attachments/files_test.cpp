// attachment_from_path against real files: links, folders, special files, sizes and changes under it.
#include "attachments/commands.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/process.h"
#include "support/temp_dir.h"

using namespace zuvo;
using namespace zuvo::attachments;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Joins name, type and text so that one comparison checks all three; a failure becomes "!kind:
// message", as the table's error strings expect.
std::string outcome(const Result<Attachment>& r)
{
    if (r.ok())
        return r->name + " | " + r->type_label + " | " + r->text;
    return "!" + std::string(kind_word(kind_of(r.error()))) + ": " + r.error_text();
}

// These carry the "!kind: " prefix already, because they are compared with the output of outcome()
// and not with the bare message.
const std::string k_not_found = "!unreadable: This file could not be found.";
const std::string k_folder = "!folder: Folders cannot be attached. Drop the files themselves.";
const std::string k_not_regular = "!unsupported: This is not a regular file.";

} // namespace

TEST(AttachmentFile, judges_the_path_before_reading_it)
{
    test::TempDir dir("attach");
    // The content is plain text under an extension that is not a text type, so it can be read only
    // through the link made below, whose own name ends in .md.
    dir.write("data.bin", "notes inside");
    dir.write("a.txt", "");
    dir.write("hello.md", "  # Hello\n");
    // Linux names may hold a backslash and format characters: the name is the whole file name, cleaned.
    dir.write("a\\b.txt", "backslash");
    // U+202E reverses the display order of what follows it, so a name can look as if it had
    // another extension. The two files hold both directions: a real .txt that must be read and a
    // real .exe that must be refused.
    dir.write("report\u202Eexe.txt", "spoofed");
    dir.write("report\u202Etxt.exe", "spoofed");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "data.bin", dir / "notes-link.md");
    // The target is never created, which separates a broken link from a path that does not exist
    // at all; the two have different messages.
    fs::create_symlink(dir / "gone.txt", dir / "dangling.txt");
    fs::create_symlink(dir / "folder", dir / "folder-link");
    // Nobody ever writes to this pipe, so a plain blocking open for reading would hang; the time
    // limit in the loop below catches that.
    ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);

    struct Case { const char* what; std::string path; std::string expected; };
    // A trailing slash demands a folder: after hello.md it makes the path invalid and reads as not
    // found, while after a real folder it changes nothing. Links are followed for the content and
    // the kind of target, but name and type come from the link itself. In the shown name the
    // U+202E is dropped, giving reportexe.txt.
    std::vector<Case> cases {
        {"a text file", (dir / "hello.md").string(), "hello.md | md | # Hello"},
        {"a missing file", (dir / "missing.txt").string(), k_not_found},
        {"a file taken for a folder", (dir / "hello.md/").string(), k_not_found},
        {"a dangling link", (dir / "dangling.txt").string(), "!unreadable: This link points to nothing."},
        {"a link keeps its own name", (dir / "notes-link.md").string(), "notes-link.md | md | notes inside"},
        {"a link to a folder", (dir / "folder-link").string(), k_folder},
        {"a folder", (dir / "folder").string() + "/", k_folder},
        {"a named pipe", (dir / "pipe.txt").string(), k_not_regular},
        {"a device", "/dev/null", k_not_regular},
        {"an empty file", (dir / "a.txt").string(), "!empty: This file has no text in it."},
        {"a backslash in the name", (dir / "a\\b.txt").string(), "a\\b.txt | txt | backslash"},
        {"a direction override in the name", (dir / "report\u202Eexe.txt").string(), "reportexe.txt | txt | spoofed"},
        {"its extension is the real one", (dir / "report\u202Etxt.exe").string(),
            "!unsupported: This kind of file (.exe) is not supported yet."},
    };
    for (const auto& c : cases) {
        // Timed for each case, so a slow one is reported under its own label.
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(read_attachment_file(c.path)), c.expected) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.what;
    }

    // A relative path is taken from the working folder.
    auto here = fs::current_path();
    // The working folder belongs to the whole process, so it must be put back before the temporary
    // folder goes away and other tests run. EXPECT_EQ, unlike ASSERT_EQ, lets the test go on to
    // that step after a mismatch.
    fs::current_path(dir.path);
    EXPECT_EQ(outcome(read_attachment_file("hello.md")), "hello.md | md | # Hello");
    fs::current_path(here);
}

TEST(AttachmentFile, refuses_a_large_file_from_its_size_without_opening_it)
{
    test::TempDir dir("attach");
    auto big = dir / "big.txt";
    std::ofstream(big).close();
    // 6'291'456 is 6 x 1,048,576, which the message shows as 6.0 MB. Growing the file this way
    // writes no data.
    fs::resize_file(big, 6'291'456); // sparse
    // Non-blocking, because the expected outcome is that no event arrives; a blocking read would
    // then wait forever.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after the file has been created and resized, so the test's own open is not
    // counted.
    ASSERT_GE(::inotify_add_watch(watch, big.c_str(), IN_OPEN), 0);
    EXPECT_EQ(outcome(read_attachment_file(big.string())), "!too-large: This file is 6.0 MB; the limit is 5 MB per file.");
    char events[4096];
    // A negative result means that no open event was queued. One successful open by the reader
    // would make this return a positive byte count.
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the file was opened";
    ::close(watch);
}

TEST(AttachmentFile, tests_again_what_it_opened)
{
    test::TempDir dir("attach");
    auto path = dir.write("notes.txt", "small");
    // Put a FIFO in its place: the open must not block and the pipe is refused.
    auto to_fifo = [&] {
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    };
    auto started = std::chrono::steady_clock::now();
    // The path passed the first check as a small regular file, so this refusal can only come from
    // a second check on what was opened.
    EXPECT_EQ(outcome(read_attachment_file(path.string(), {}, to_fifo)), k_not_regular);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    // Grown past the limit after its size was read, before it was opened.
    auto grows = dir.write("grows.txt", "small");
    // Goes from 5 bytes to 6 MiB in the same gap; the size in the message must be the new one.
    auto grow = [&] { fs::resize_file(grows, 6'291'456); };
    EXPECT_EQ(outcome(read_attachment_file(grows.string(), {}, grow)), "!too-large: This file is 6.0 MB; the limit is 5 MB per file.");
}

TEST(AttachmentFile, stops_reading_one_byte_past_the_limit)
{
    // Its size says 0 and its reading gives more than 5 MiB: a file that grew after it was measured.
    if (::access("/proc/kallsyms", R_OK) != 0)
        GTEST_SKIP() << "no readable /proc/kallsyms";
    // Counts the bytes by reading them, because the size reported for this file is 0.
    auto size = process::run(process::Command("sh", {"-c", "wc -c < /proc/kallsyms"}));
    // 5'242'881 is the 5 MiB limit plus one byte. The listing's length depends on the running
    // kernel, so a shorter one skips the test instead of failing it.
    if (!size.ok() || std::stoull(size->stdout_text) <= 5'242'881)
        GTEST_SKIP() << "/proc/kallsyms is too small here";
    // The message says 5.0 MB whatever the real length: reading stops at 5,242,881 bytes, and that
    // count is the one reported.
    EXPECT_EQ(outcome(read_attachment_file("/proc/kallsyms")), "!too-large: This file is 5.0 MB; the limit is 5 MB per file.");
}

TEST(AttachmentFile, a_folder_without_search_permission_hides_its_files)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the probe as nobody";
    test::TempDir dir("attach");
    // Other users may enter and list the outer folder, so the only obstacle for the probe is the
    // inner one, closed below.
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
    dir.write("locked/a.txt", "secret");
    fs::permissions(dir / "locked", fs::perms::owner_all);
    // Root passes permission checks on folders, so the read has to happen in a separate process
    // under another user.
    auto probe = process::run(process::Command("runuser", {"-u", "nobody", "--", ZUVO_PROBE, "read-file", (dir / "locked/a.txt").string()}));
    ASSERT_TRUE(probe.ok()) << probe.error_text();
    // The answer is the same as for a missing file, so the message does not reveal that the hidden
    // file exists.
    EXPECT_EQ(probe->stdout_text, "{\"kind\":\"unreadable\",\"message\":\"This file could not be found.\"}\n") << probe->stderr_text;
}
