// The installer's steps on real files, with the archive handed over in place of a download.
#include "ollama/installer.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "tests/fakes/make_archive.h"

using namespace zuvo;
using namespace zuvo::ollama;
namespace fs = std::filesystem;

namespace {

using Tmp = zuvo::test::TempDir;

// A .tar.zst of files ("->" makes a link).
void write_tar_zst(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::vector<zuvo::test::ArchiveEntry> out;
    for (const auto& [name, data] : entries) {
        zuvo::test::ArchiveEntry e;
        e.name = name;
        // Set on each entry, libraries and links included, so the program is executable once
        // unpacked.
        e.mode = 0755;
        // "->a.so.1" becomes a link to a.so.1. A file whose content starts with "->" therefore
        // cannot be described this way.
        if (data.starts_with("->")) {
            e.type = zuvo::test::ArchiveEntry::Type::Symlink;
            e.link = data.substr(2);
        } else {
            e.content = data;
        }
        out.push_back(std::move(e));
    }
    zuvo::test::make_tar(file, zuvo::test::ArchiveFormat::TarZst, out);
}

std::string read(const fs::path& p)
{
    // A file that cannot be opened reads as an empty string, so a comparison with non-empty text
    // also proves that the file exists. Links are followed.
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An installation in a private home, the archive copied in by the stand-in fetch.
struct Install {
    // Has to stay the first member: the paths below are initialised from it, in order of
    // declaration.
    Tmp tmp;
    fs::path home = tmp.path / "home";
    fs::path folder = tmp.path / "data/downloads/ollama-installer";
    fs::path source = tmp.path / "source.tar.zst";
    std::vector<std::string> events;
    std::optional<Error> fetch_error;

    // Creates the home and nothing else. The installer folder is left to install_ollama, which
    // lets the tests check that a refused run creates nothing.
    Install() { fs::create_directories(home); }
    Result<std::string> run(bool consent = true, bool with_home = true)
    {
        auto fetch = [this](const fs::path& archive, const auto& progress) -> Result<void> {
            // Fails before the archive is copied or progress is reported, so such a run records no
            // events.
            if (fetch_error)
                return *fetch_error;
            // copy_file does not create folders: this works because install_ollama has made the
            // installer folder before it calls the fetch.
            fs::copy_file(source, archive, fs::copy_options::overwrite_existing);
            // One report with everything received, which gives the single "progress" event the
            // success test expects.
            progress(fs::file_size(archive), fs::file_size(archive));
            return success();
        };
        // A payload without a phase is recorded as "progress", so events shows the order of
        // reports and phases in one list.
        auto emit = [this](const OrderedJson& payload) { events.push_back(payload.value("phase", std::string("progress"))); };
        return install_ollama(consent, {folder, with_home ? std::optional(home) : std::nullopt}, fetch, emit);
    }
    std::vector<std::string> staging_left() const
    {
        std::vector<std::string> out;
        std::error_code ec;
        // If ~/.local/opt was never created, the error code makes this an empty loop, and the
        // answer is an empty list.
        for (const auto& e : fs::directory_iterator(home / ".local/opt", ec))
            if (e.path().filename().native().starts_with(".ollama-"))
                out.push_back(e.path().filename());
        return out;
    }
};

// The "ok " in front keeps a success from passing for an error text, and lets one comparison cover
// both outcomes.
std::string text_of(const Result<std::string>& r) { return r.ok() ? "ok " + *r : r.error_text(); }

} // namespace

TEST(InstallerProgressPayload, the_installer_id_the_bytes_the_total_or_null_and_a_phase)
{
    // Compares the dumped text and not the values, so the order of the keys is tested as well.
    EXPECT_EQ(dump(installer_progress_json(20, 1000)), R"({"id":"ollama-installer","received":20,"total":1000})");
    EXPECT_EQ(dump(installer_progress_json(5, std::nullopt)), R"({"id":"ollama-installer","received":5,"total":null})");
    EXPECT_EQ(dump(installer_phase_json("verifying")), R"({"id":"ollama-installer","received":0,"total":null,"phase":"verifying"})");
}

TEST(Installer, installs_into_local_opt_and_links_local_bin)
{
    Install install;
    // The names start with "./", which must not end up in the installed paths. The link to a.so.1
    // stays inside the tree and has to be accepted, unlike the one to /etc in the failure cases.
    write_tar_zst(install.source, {{"./bin/ollama", "#!/bin/sh\necho new\n"}, {"./lib/ollama/a.so.1", "x"}, {"./lib/ollama/a.so", "->a.so.1"}});
    auto link = install.home / ".local/bin/ollama";
    EXPECT_EQ(text_of(install.run()), "ok " + link.string());
    EXPECT_EQ(install.events, (std::vector<std::string> {"progress", "unpacking", "verifying", "installing"}));
    // Reads the link itself, not its target. It is relative: from ~/.local/bin it leads to
    // ~/.local/opt/ollama/bin/ollama, and the next line reads the program through it.
    EXPECT_EQ(fs::read_symlink(link), "../opt/ollama/bin/ollama");
    EXPECT_EQ(read(link), "#!/bin/sh\necho new\n");
    EXPECT_FALSE(fs::exists(server_archive_path(install.folder)));
    EXPECT_TRUE(install.staging_left().empty());
}

TEST(Installer, failures_leave_the_earlier_install_and_no_staging)
{
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string answer;
    };
    // One archive holds a link to an absolute path, the other has a library but no program.
    const std::vector<Case> cases = {
        {"unsafe", {{"bin/ollama", "x"}, {"lib/etc", "->/etc"}}, "Installing Ollama failed: the archive contains an unsafe path (lib/etc)"},
        {"no program", {{"lib/ollama/a.so", "x"}}, "Installing Ollama failed: the download did not contain bin/ollama"},
    };
    for (const auto& c : cases) {
        Install install;
        fs::create_directories(install.home / ".local/opt/ollama/bin");
        // The temporary stream is closed at the end of this statement, so "old" is on disk before
        // the installation runs.
        std::ofstream(install.home / ".local/opt/ollama/bin/ollama") << "old";
        write_tar_zst(install.source, c.entries);
        EXPECT_EQ(text_of(install.run()), c.answer) << c.name;
        EXPECT_EQ(read(install.home / ".local/opt/ollama/bin/ollama"), "old") << c.name;
        EXPECT_TRUE(install.staging_left().empty()) << c.name;
        EXPECT_TRUE(fs::exists(server_archive_path(install.folder))) << c.name; // kept: it was verified
    }
}

TEST(Installer, consent_home_and_download_failures_come_first)
{
    // One installation serves all the steps below, so their order matters: the runs expected to
    // create nothing come before those that get as far as making folders.
    Install install;
    EXPECT_EQ(text_of(install.run(false)), "Installing Ollama needs your permission first.");
    EXPECT_FALSE(fs::exists(install.tmp.path / "data"));
    EXPECT_FALSE(fs::exists(install.home / ".local"));
    EXPECT_TRUE(install.events.empty());

    EXPECT_EQ(text_of(install.run(true, false)), "Installing Ollama failed: no install location is available");
    EXPECT_FALSE(fs::exists(install.tmp.path / "data"));

    // A plain file where the data folder should be makes creating anything below it fail with
    // error 20, ENOTDIR on Linux. It is removed again so the later runs reach the fetch.
    std::ofstream(install.tmp.path / "data") << "a file in the way";
    EXPECT_EQ(text_of(install.run()), "Installing Ollama failed: cannot create " + install.folder.string() + ": Not a directory (os error 20)");
    fs::remove(install.tmp.path / "data");

    install.fetch_error = Error("checksum abc, expected def", k_digest_mismatch);
    EXPECT_EQ(text_of(install.run()),
              "The downloaded installer did not pass the security check (checksum abc, expected def), so it was not installed.");
    // No code is given this time, so the text has to come back unchanged.
    install.fetch_error = Error("Could not download: server answered 404");
    EXPECT_EQ(text_of(install.run()), "Could not download: server answered 404");
    // Covers all the runs above: not one of them got as far as a progress report or a phase.
    EXPECT_TRUE(install.events.empty());
    EXPECT_FALSE(fs::exists(install.home / ".local/opt/ollama"));
}
