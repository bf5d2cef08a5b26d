// Every writer of the data folder, on a read-only file system (a tmpfs mounted read-only in a mount
// table of this process's own): each error names the file or folder it failed on.
#include <functional>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "common/file_io.h"
#include "download/downloader.h"
#include "models/unpack_archive.h"
#include "ollama/installer.h"
#include "ollama/server_tree.h"
#include "setup/setup_state.h"
#include "support/small_fs.h"
#include "support/temp_dir.h"
#include "tests/fakes/make_archive.h"

using namespace zuvo;
namespace fs = std::filesystem;

namespace {

// Flattens a result to one string, so that a writer that unexpectedly succeeds is compared as "ok"
// and fails its row with a readable difference.
std::string text_of(const Result<void>& r) { return r.ok() ? "ok" : r.error_text(); }
template<typename T>
std::string text_of(const Result<T>& r) { return r.ok() ? "ok" : r.error_text(); }

// The mode defaults to a plain readable file; the server binary below passes 0755 so that it is
// packed as an executable.
test::ArchiveEntry entry(std::string name, std::string content, unsigned mode = 0644)
{
    test::ArchiveEntry e;
    e.name = std::move(name);
    e.content = std::move(content);
    e.mode = mode;
    return e;
}

} // namespace

TEST(FileErrors, each_writer_of_a_read_only_data_folder_names_the_file)
{
    // Has to come before the mount, which would otherwise be made in the mount table shared with
    // other processes. Without the rights for it the test is skipped, not failed.
    if (!test::private_mount_table())
        GTEST_SKIP() << "cannot make a private mount table here";
    test::TempDir dir("file-errors");
    const fs::path data = dir.path / "data";
    // The mount point must exist before the mount. The home folder and both archives are placed
    // beside it, not in it, so they stay writable and readable and only the writes into the data
    // folder can fail.
    fs::create_directories(data);
    fs::create_directories(dir.path / "home");
    const fs::path archive = dir.path / "model.zip";
    test::make_zip(archive, {entry("tokens.txt", "a 1\n")});
    const fs::path server = dir.path / "server.tar.zst";
    test::make_tar(server, test::ArchiveFormat::TarZst, {entry("./bin/ollama", "#!/bin/sh\n", 0755)});
    if (::mount("tmpfs", data.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a read-only file system here";
    // Two endings, because some writers add the error number and others give only the system's
    // text. 30 is EROFS on Linux.
    const std::string ro = ": Read-only file system";
    const std::string ro_os = ro + " (os error 30)";

    auto downloader = download::new_downloader(download::DownloaderOptions {});
    ASSERT_TRUE(downloader.ok());
    const std::atomic<bool> never {false};
    // The installer is expected to fail while creating its folder, before it fetches. If it got
    // further, "not reached" would appear in the compared text.
    ollama::FetchArchive no_fetch = [](const fs::path&, const auto&) -> Result<void> { return Error("not reached"); };

    struct Row {
        const char* writer;
        std::function<std::string()> run;
        std::string expected;
    };
    // Each expected text names the path that failed first, which need not be the one passed in:
    // storing vocabulary.json fails on vocabulary.json.tmp, as the replacement is written there
    // first, and a download to models/downloads/m.zip fails on its parent folder.
    const std::vector<Row> rows = {
        {"the model server installer's folder",
         [&] {
             return text_of(ollama::install_ollama(true, {data / "downloads/ollama-installer", dir.path / "home"}, no_fetch,
                                                   [](const OrderedJson&) {}));
         },
         "Installing Ollama failed: cannot create " + (data / "downloads/ollama-installer").string() + ro_os},
        {"the model server's unpacking",
         [&] { return text_of(ollama::unpack_server_archive(server, data)); },
         "cannot create " + (data / "bin").string() + ro_os},
        {"a speech model's download",
         [&] {
             // The expected error is about the folder, so a connection error here would mean that
             // the network was tried before the target was prepared.
             return text_of(download::download_file(*downloader, "https://127.0.0.1:9/m.zip", data / "models/downloads/m.zip",
                                                    std::nullopt, [](std::uint64_t, std::optional<std::uint64_t>) {}, never));
         },
         "Download failed: cannot create " + (data / "models/downloads").string() + ro_os},
        {"a speech model's unpacking",
         [&] { return text_of(models::unpack_archive(archive, data / "models/m.extracting")); },
         "Could not extract the archive: cannot create " + (data / "models/m.extracting").string() + ro_os},
        {"the setup record",
         [&] { return text_of(setup::write_setup_state(data / "setup.json", Json::object())); },
         "cannot write setup state: cannot write " + (data / "setup.json.tmp").string() + ro},
        {"a store file",
         [&] { return text_of(replace_atomically(data / "vocabulary.json", "{}")); },
         "cannot write " + (data / "vocabulary.json.tmp").string() + ro},
    };
    // Non-fatal, so one wrong message does not hide the rows after it; the writer's name tells
    // which row failed.
    for (const auto& row : rows)
        EXPECT_EQ(row.run(), row.expected) << row.writer;
    ::umount2(data.c_str(), MNT_DETACH);
}
