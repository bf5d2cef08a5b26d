// The server archive's unpacking rules, the tree check and the swap, on real files.
#include "ollama/server_tree.h"

#include <fstream>
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "tests/fakes/make_archive.h"

using namespace zuvo;
using zuvo::test::ArchiveEntry;
using zuvo::test::ArchiveFormat;
using zuvo::test::make_tar;
using namespace zuvo::ollama;
namespace fs = std::filesystem;

namespace {

// Builds small archives and folder trees in temporary directories and checks what unpacking, the
// tree check, staging, the swap and the link test do with them. Entry lists go through
// write_archive, which makes the tar file that unpack_server_archive reads; answer() turns each
// Result into text, so success and an exact error message are compared the same way. The swap
// tests call make_staging first, because swap_into_place moves the folder it returned, and then
// read the files back from disk. Tests share no state: a temporary directory serves one test or
// one case.
struct Entry {
    Entry(std::string p, char k = 'f', std::string d = "", unsigned m = 0644) : path(std::move(p)), kind(k), data(std::move(d)), mode(m) {}
    std::string path;
    char kind;        // f file, d folder, l symbolic link, h hard link, p FIFO
    std::string data; // content, or the link's target
    unsigned mode;
};

// An archive with exactly these entries.
void write_archive(const fs::path& file, const std::vector<Entry>& entries, ArchiveFormat format = ArchiveFormat::TarZst)
{
    using Type = ArchiveEntry::Type;
    std::vector<ArchiveEntry> out;
    for (const auto& e : entries) {
        ArchiveEntry entry;
        entry.name = e.path;
        entry.mode = e.mode;
        // A letter outside d, l, h and p makes a regular file, so a mistyped kind gives no error.
        // The data string then becomes the target for both link kinds and the content for the
        // rest.
        entry.type = e.kind == 'd' ? Type::Dir : e.kind == 'l' ? Type::Symlink : e.kind == 'h' ? Type::Hardlink : e.kind == 'p' ? Type::Fifo : Type::File;
        (e.kind == 'l' || e.kind == 'h' ? entry.link : entry.content) = e.data;
        out.push_back(std::move(entry));
    }
    make_tar(file, format, out);
}

using Tmp = zuvo::test::TempDir;

// Opening follows symbolic links, so tests can read through an installed link. A file that cannot
// be opened reads as an empty string, which the comparison with the expected content then catches.
std::string read(const fs::path& p)
{
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One string comparison checks both the outcome and the wording, and a mismatch prints the actual
// error.
std::string answer(const Result<void>& r) { return r.ok() ? "ok" : r.error_text(); }

} // namespace

// Each case begins with an acceptable program, so the refusal has to come from what follows it.
// The message names the refused entry's own path, not the target of a link.
TEST(ServerTree, entries_are_written_or_refused_by_the_rules)
{
    const Entry program {"bin/ollama", 'f', "#!/bin/sh\n", 0755};
    struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::string answer;
    };
    // The climbing case needs both links. By its text, l/../.. from lib ends at the tree's top,
    // but lib/l points to lib itself, so on disk l/.. is already the top and the next step leaves
    // the tree. The case written through a link would stay inside, at bin/evil, and is refused all
    // the same.
    const std::vector<Case> cases = {
        {"absolute", {program, {"/etc/evil"}}, "the archive contains an unsafe path (/etc/evil)"},
        {"dot-dot", {program, {"lib/../../evil"}}, "the archive contains an unsafe path (lib/../../evil)"},
        {"link to /etc", {program, {"lib/etc", 'l', "/etc"}}, "the archive contains an unsafe path (lib/etc)"},
        {"link escaping", {program, {"lib/up", 'l', "../../x"}}, "the archive contains an unsafe path (lib/up)"},
        {"link climbing after a name", {program, {"lib/l", 'l', "."}, {"lib/m", 'l', "l/../.."}},
         "the archive contains an unsafe path (lib/m)"},
        {"written through a link", {program, {"sub", 'l', "bin"}, {"sub/evil", 'f', "x"}},
         "the archive contains an unsafe path (sub/evil)"},
        {"file over a link", {program, {"lib/a", 'l', "b"}, {"lib/a", 'f', "x"}}, "the archive contains an unsafe path (lib/a)"},
        {"hard link", {program, {"lib/hard", 'h', "bin/ollama"}}, "the archive contains an unsafe path (lib/hard)"},
    };
    for (const auto& c : cases) {
        Tmp tmp;
        write_archive(tmp.path / "a.tar.zst", c.entries);
        // The tree sits one level below the temporary directory, so an entry that climbs out by
        // one step still lands where the checks below can see it.
        fs::create_directory(tmp.path / "tree");
        EXPECT_EQ(answer(unpack_server_archive(tmp.path / "a.tar.zst", tmp.path / "tree")), c.answer) << c.name;
        EXPECT_FALSE(fs::exists(tmp.path / "etc/evil")) << c.name;
        EXPECT_FALSE(fs::exists(tmp.path / "evil")) << c.name;
        // This is where sub/evil would land if the write followed the link sub to bin.
        EXPECT_FALSE(fs::exists(tmp.path / "tree/bin/evil")) << c.name;
    }
}

// Entry names carry the leading "./" that tar writes for a packed folder, and the list mixes
// links, a FIFO and a repeated name; none of them may make the unpacking fail.
TEST(ServerTree, a_release_shaped_archive_unpacks_with_its_in_tree_links_and_masked_modes)
{
    Tmp tmp;
    write_archive(tmp.path / "a.tar.zst", {
        {"./", 'd', "", 0755},
        {"./bin/", 'd', "", 0700},
        {"./bin/ollama", 'f', "#!/bin/sh\necho hi\n", 04777},
        {"./lib/ollama/libggml.so.0.1", 'f', "elf", 0644},
        {"./lib/ollama/libggml.so.0", 'l', "libggml.so.0.1"},
        {"./lib/ollama/cuda/libggml.so", 'l', "../libggml.so.0"},
        {"./lib/ollama/fifo", 'p'},
        {"./lib/ollama/libggml.so.0.1", 'f', "elf, later", 0600}, // a later entry replaces the file
    });
    fs::create_directory(tmp.path / "tree");
    ASSERT_EQ(answer(unpack_server_archive(tmp.path / "a.tar.zst", tmp.path / "tree")), "ok");
    const auto tree = tmp.path / "tree";
    // The read passes two relative links, cuda/libggml.so to ../libggml.so.0 and from there to
    // libggml.so.0.1. It finds the later content because links hold names, so replacing the file
    // does not break them.
    EXPECT_EQ(read(tree / "lib/ollama/cuda/libggml.so"), "elf, later");
    EXPECT_EQ(fs::read_symlink(tree / "lib/ollama/libggml.so.0"), "libggml.so.0.1");
    // symlink_status does not follow links, so this proves that no object of any kind has the
    // name: the FIFO was skipped while the rest was unpacked.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "lib/ollama/fifo")));
    struct stat st {};
    ASSERT_EQ(::stat((tree / "bin/ollama").c_str(), &st), 0);
    // 04777 loses the set-user-ID bit and the write bits of group and others, which leaves 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((tree / "lib/ollama/libggml.so.0.1").c_str(), &st), 0);
    // The mode comes from the later entry, not from the 0644 of the first, and the mask adds no
    // bits to it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(answer(check_server_tree(tree)), "ok");
}

TEST(ServerTree, a_damaged_or_foreign_archive_fails_with_the_readers_text)
{
    Tmp tmp;
    fs::create_directory(tmp.path / "tree");
    // The content is long and the file is cut at half its compressed size, so the damage falls
    // inside the compressed stream.
    write_archive(tmp.path / "whole.tar.zst", {{"bin/ollama", 'f', std::string(200000, 'x'), 0755}});
    auto bytes = read(tmp.path / "whole.tar.zst");
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before the unpacking opens it.
    std::ofstream(tmp.path / "cut.tar.zst") << bytes.substr(0, bytes.size() / 2);
    auto cut = answer(unpack_server_archive(tmp.path / "cut.tar.zst", tmp.path / "tree"));
    EXPECT_NE(cut, "ok");
    EXPECT_FALSE(cut.empty());

    write_archive(tmp.path / "a.tar.bz2", {{"bin/ollama", 'f', "x", 0755}}, ArchiveFormat::TarBz2);
    EXPECT_NE(answer(unpack_server_archive(tmp.path / "a.tar.bz2", tmp.path / "tree")), "ok");
    write_archive(tmp.path / "a.tar", {{"bin/ollama", 'f', "x", 0755}}, ArchiveFormat::Tar);
    // The entry is a valid program, so only the container can be the reason for the refusal.
    EXPECT_EQ(answer(unpack_server_archive(tmp.path / "a.tar", tmp.path / "tree")), "the download is not a zstd-compressed archive");
}

// Puts one wrong thing after another at bin/ollama and expects the same message for each, so
// callers cannot tell absent from unusable.
TEST(ServerTree, the_tree_must_hold_an_executable_bin_ollama)
{
    Tmp tmp;
    const auto missing = "the download did not contain bin/ollama";
    EXPECT_EQ(answer(check_server_tree(tmp.path)), missing);
    fs::create_directories(tmp.path / "bin/ollama");
    EXPECT_EQ(answer(check_server_tree(tmp.path)), missing); // a folder
    fs::remove(tmp.path / "bin/ollama");
    std::ofstream(tmp.path / "bin/ollama") << "x";
    // fs::permissions replaces the whole mode by default, so no execute bit is left.
    fs::permissions(tmp.path / "bin/ollama", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(answer(check_server_tree(tmp.path)), missing); // not executable
    fs::remove(tmp.path / "bin/ollama");
    std::ofstream(tmp.path / "real") << "x";
    // The target itself is an executable regular file, which leaves being a link as the only
    // reason to refuse it.
    fs::permissions(tmp.path / "real", fs::perms::owner_all);
    fs::create_symlink("../real", tmp.path / "bin/ollama");
    EXPECT_EQ(answer(check_server_tree(tmp.path)), missing); // a link
}

TEST(ServerTree, the_swap_replaces_the_tree_and_the_link_in_one_step_each)
{
    Tmp tmp;
    const auto opt = tmp.path / ".local/opt";
    fs::create_directories(opt / "ollama/bin");
    std::ofstream(opt / "ollama/bin/ollama") << "old";
    fs::create_directories(opt / ".ollama-left-by-a-killed-run/bin");
    auto staging = make_staging(opt / "ollama");
    ASSERT_TRUE(staging.ok());
    // make_staging clears leftovers beside the install folder, even ones that are not empty.
    EXPECT_FALSE(fs::exists(opt / ".ollama-left-by-a-killed-run"));
    fs::create_directories(*staging / "bin");
    std::ofstream(*staging / "bin/ollama") << "new";
    ASSERT_EQ(answer(swap_into_place(*staging, opt / "ollama")), "ok");
    EXPECT_EQ(read(opt / "ollama/bin/ollama"), "new");
    // Neither the new tree nor the replaced one may remain under the staging name.
    EXPECT_FALSE(fs::exists(*staging));

    auto first = make_staging(tmp.path / "fresh");
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(answer(swap_into_place(*first, tmp.path / "fresh")), "ok"); // nothing there before
    EXPECT_TRUE(fs::is_directory(tmp.path / "fresh"));

    const auto link = tmp.path / ".local/bin/ollama";
    fs::create_directories(link.parent_path());
    // The link's place is taken by an ordinary file here, which replace_link has to replace as
    // well.
    std::ofstream(link) << "an earlier program";
    // What a run killed between making its link and renaming it left behind.
    fs::create_symlink("../opt/ollama/bin/ollama", link.parent_path() / ".ollama-link-4242-17");
    ASSERT_EQ(answer(replace_link(link, "../opt/ollama/bin/ollama")), "ok");
    EXPECT_EQ(fs::read_symlink(link), "../opt/ollama/bin/ollama");
    // The target is relative to the link's folder: from .local/bin it leads to
    // .local/opt/ollama/bin/ollama, the file swapped in above.
    EXPECT_EQ(read(link), "new");
    // One entry means that the stale link and any temporary one are both gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator()), 1);
}

namespace {

// An installed tree holding bin/ollama with `content`, and a staged one beside it.
struct Trees {
    Tmp tmp;
    // The paths are built from the members above them, so the declaration order must stay.
    fs::path opt = tmp.path / ".local/opt";
    fs::path install = opt / "ollama";
    fs::path staged;
    Trees()
    {
        fs::create_directories(install / "bin");
        std::ofstream(install / "bin/ollama") << "old";
        staged = make_staging(install).value();
        fs::create_directories(staged / "bin");
        std::ofstream(staged / "bin/ollama") << "new";
    }
    std::vector<std::string> beside() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(opt)) {
            auto name = e.path().filename().string();
            // The longer prefix is tested first, because an aside name also begins with ".ollama-"
            // and would otherwise count as staging.
            out.push_back(name.starts_with(".ollama-old-") ? "aside" : name.starts_with(".ollama-") ? "staging" : name);
        }
        // Directory iteration has no fixed order.
        std::sort(out.begin(), out.end());
        return out;
    }
};

} // namespace

TEST(ServerTree, where_the_exchange_is_refused_two_renames_swap_and_a_kill_between_them_is_undone)
{
    {
        Trees t;
        ASSERT_EQ(answer(swap_into_place(t.staged, t.install, {true, {}})), "ok");
        EXPECT_EQ(read(t.install / "bin/ollama"), "new");
        EXPECT_EQ(t.beside(), (std::vector<std::string> {"ollama"}));
    }
    Trees t;
    // SIGKILL cannot be caught, so the kill needs a process of its own. The child works on the
    // same folders, and the parent then inspects what it left.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)swap_into_place(t.staged, t.install, {true, [] { ::raise(SIGKILL); }});
        // Reached only if the hook did not kill the child. _Exit runs no destructors, so the child
        // cannot remove the parent's temporary folder, and WIFSIGNALED then fails below.
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(t.beside(), (std::vector<std::string> {"aside", "staging"})) << "the earlier tree only aside, the new one not in place";
    // The next run's staging puts the earlier tree back before it clears the rest.
    auto next = make_staging(t.install);
    ASSERT_TRUE(next.ok()) << next.error_text();
    EXPECT_EQ(read(t.install / "bin/ollama"), "old");
    EXPECT_EQ(t.beside(), (std::vector<std::string> {"ollama", "staging"}));
    // An empty folder shows that this is a new staging folder, not the killed run's, which held
    // bin/ollama.
    EXPECT_TRUE(fs::is_empty(*next));
}

TEST(ServerTree, links_stay_inside_only_when_they_climb_first_and_not_too_far)
{
    struct Case {
        std::string link, target;
        bool inside;
    };
    // A link in lib/ollama/cuda lies three folders deep, so three ".." reach the top and a fourth
    // leaves it, while "a" at the top has none to spend. "b/../c" is refused although its text
    // stays in lib, because b could itself be a link.
    const std::vector<Case> cases = {
        {"lib/ollama/a.so", "a.so.1", true},
        {"lib/ollama/cuda/a.so", "../a.so", true},
        {"lib/ollama/cuda/a.so", "../../../x", true}, // the tree's top
        {"lib/ollama/cuda/a.so", "../../../../x", false},
        {"a", "..", false},
        {"a", "./b/./c", true},
        {"lib/a", "b/../c", false},
        {"lib/a", "/etc/passwd", false},
        {"lib/a", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link_stays_inside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
}
