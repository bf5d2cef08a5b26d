// The installer's faults on real files and processes: a full disk, a killed run, a reinstall under a running server.
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "fake_server.h"
#include "ollama/commands.h"
#include "ollama/installer.h"
#include "support/small_fs.h"
#include "tests/fakes/make_archive.h"

using namespace zuvo;
using namespace zuvo::ollama;
using namespace zuvo::test;

namespace {

// A .tar.zst with bin/ollama as given and `filler` bytes of zeros in each of `files` more files.
void write_server_archive(const fs::path& file, const std::string& program, std::size_t files = 0, std::size_t filler = 0)
{
    // Mode 0755 goes on the parts as well as on bin/ollama; the program needs it, since the
    // reinstall test starts it through the installed link.
    auto entry = [](std::string name, std::string content) {
        ArchiveEntry e;
        e.name = std::move(name);
        e.content = std::move(content);
        e.mode = 0755;
        return e;
    };
    std::vector<ArchiveEntry> entries {entry("./bin/ollama", program)};
    // bin/ollama is the first entry, so a run that fails or is killed among the parts is already
    // past the program. Zeros compress to very little, so the archive stays small while the
    // unpacked tree is large.
    for (std::size_t i = 0; i < files; ++i)
        entries.push_back(entry("./lib/ollama/part" + std::to_string(i), std::string(filler, '\0')));
    make_tar(file, ArchiveFormat::TarZst, entries);
}

// A file that cannot be opened gives an empty string, so a comparison with expected text fails for
// a missing file too.
std::string read(const fs::path& p)
{
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The error_code form gives an empty range when opt cannot be opened, so a missing folder counts
// as no staging instead of throwing.
std::vector<std::string> staging_in(const fs::path& opt)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(opt, ec))
        if (e.path().filename().native().starts_with(".ollama-"))
            out.push_back(e.path().filename());
    return out;
}

// One test's folders: home receives the install, folder keeps the archive and source takes the
// place of the download. dir must stay the first member, because the initializers of the other
// paths read dir.path and members are initialized in the order of declaration.
struct Home {
    TempDir dir;
    fs::path home = dir.path / "home";
    fs::path folder = dir.path / "data/downloads/ollama-installer";
    fs::path source = dir.path / "source.tar.zst";
    Home() { fs::create_directories(home); }

    Result<std::string> install()
    {
        // Copies source to the path the installer asks for, unless an archive is there already. A
        // kept archive is therefore used again, and a test that wants another version unpacked
        // must remove it first.
        auto fetch = [this](const fs::path& archive, const auto&) -> Result<void> {
            if (!fs::exists(archive))
                fs::copy_file(source, archive);
            return success();
        };
        return install_ollama(true, {folder, home}, fetch, [](const OrderedJson&) {});
    }
};

std::string text_of(const Result<std::string>& r) { return r.ok() ? "ok" : r.error_text(); }

} // namespace

TEST(InstallerFaults, a_full_disk_while_unpacking_keeps_the_archive_and_the_earlier_install)
{
    Home h;
    // A private mount table: the small file system vanishes with this test's process.
    if (!private_mount_table())
        GTEST_SKIP() << "cannot make a private mount table here";
    // The folder must exist to serve as the mount point. source and folder lie outside it, so the
    // limit of 512k is met by the unpacking and not by the copy of the archive.
    fs::create_directories(h.home / ".local");
    SmallFs small(h.home / ".local", "512k");
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a small file system here";
    // Written after the mount, which would hide a file put there earlier.
    write_file(h.home / ".local/opt/ollama/bin/ollama", "old");
    // Four parts of 1 MiB make 4 MiB against 512k, so the space runs out among the parts.
    write_server_archive(h.source, "#!/bin/sh\n", 4, 1024 * 1024);
    const auto failed = text_of(h.install());
    // rfind from position 0 is a prefix test. The rest of the staging folder's name is left open,
    // so the part's path and the system's error are looked for separately.
    EXPECT_EQ(failed.rfind("Installing Ollama failed: cannot write " + (h.home / ".local/opt/.ollama-").string(), 0), 0u) << failed;
    EXPECT_NE(failed.find("/lib/ollama/part"), std::string::npos) << failed;
    EXPECT_TRUE(failed.ends_with(": No space left on device (os error 28)")) << failed;
    EXPECT_EQ(read(h.home / ".local/opt/ollama/bin/ollama"), "old");
    EXPECT_TRUE(staging_in(h.home / ".local/opt").empty());
    EXPECT_TRUE(fs::exists(server_archive_path(h.folder)));
}

TEST(InstallerFaults, a_run_killed_while_unpacking_leaves_staging_that_the_next_run_removes)
{
    Home h;
    write_file(h.home / ".local/opt/ollama/bin/ollama", "old");
    // 64 parts of 4 MiB make 256 MiB to write, which gives the parent time to catch the unpacking
    // half done.
    write_server_archive(h.source, "#!/bin/sh\necho new\n", 64, 4 * 1024 * 1024);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)h.install();
        // _Exit runs no destructors and no exit handlers, so the child does not delete the
        // temporary directory it shares with the parent.
        std::_Exit(0);
    }
    // Kill it once the staging folder holds part of the tree.
    bool caught = false;
    // Up to 20000 looks with 500 microseconds between them make at least 10 s. part1 follows
    // bin/ollama and part0 in the archive, with 62 more parts behind it.
    for (int i = 0; i < 20000 && !caught; ++i) {
        for (const auto& name : staging_in(h.home / ".local/opt"))
            caught = caught || fs::exists(h.home / ".local/opt" / name / "lib/ollama/part1");
        if (!caught)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ::kill(child, SIGKILL);
    // Reaping the child makes sure it has ended before its folders are examined, and its status
    // tells a kill from a normal end.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(caught) << "the unpacking ended before it could be killed";
    ASSERT_TRUE(WIFSIGNALED(status));
    // SIGKILL cannot be caught, so the child had no chance to remove its staging folder.
    EXPECT_EQ(staging_in(h.home / ".local/opt").size(), 1u);
    EXPECT_EQ(read(h.home / ".local/opt/ollama/bin/ollama"), "old");

    EXPECT_EQ(text_of(h.install()), "ok");
    EXPECT_TRUE(staging_in(h.home / ".local/opt").empty());
    EXPECT_EQ(read(h.home / ".local/opt/ollama/bin/ollama"), "#!/bin/sh\necho new\n");
}

TEST(InstallerFaults, a_reinstall_leaves_a_server_from_the_earlier_tree_running)
{
    Home h;
    const int port = free_port();
    // The version is a shell comment at the end of the script, so it marks the file's text without
    // changing what runs. exec puts node in the shell's place, so the process that was started is
    // the server itself.
    auto server = [](const std::string& version) {
        return zuvo::format("#!/bin/sh\nFAKE_OLLAMA_SCRIPT= exec node '{}' \"$@\" # {}\n", fake_ollama_js(), version);
    };
    write_server_archive(h.source, server("first"));
    ASSERT_EQ(text_of(h.install()), "ok");
    auto state = OllamaState::create(zuvo::format("http://127.0.0.1:{}", port));
    ASSERT_TRUE(state.ok());
    const auto link = h.home / ".local/bin/ollama";
    ASSERT_EQ(text_of(start_ollama(**state, link)), "ok");

    // Both copies of the first archive have to go, or fetch would leave the kept one in place and
    // the first version would be unpacked again.
    fs::remove(h.source);
    fs::remove(server_archive_path(h.folder));
    write_server_archive(h.source, server("second"));
    ASSERT_EQ(text_of(h.install()), "ok");
    EXPECT_TRUE(answers((*state)->client().base));
    // Opening the link follows it, so this reads the script of the new tree while the process from
    // the old one still answers.
    EXPECT_NE(read(link).find("# second"), std::string::npos);
    stop_started_server(**state);
}
