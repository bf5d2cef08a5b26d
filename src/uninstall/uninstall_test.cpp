/*
 * Checks which dialog answers start an uninstall, which folders are picked for deletion, and what
 * run_uninstall does step by step. The tests that run the sequence work on real files in a
 * temporary home, which Machine creates and points HOME and the XDG variables at. Its ports record
 * calls in one shared list, `did`, whose order the tests compare, while a log capture shows the
 * steps that leave no entry there. A test lays out its files, adjusts ports or the program path,
 * then runs the sequence once.
 */
#include "uninstall/uninstall.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include "common/app_paths.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace zuvo;
using namespace zuvo::uninstall;
namespace fs = std::filesystem;

namespace {

using Kind = DialogAnswer::Kind;

// Forces the path where the move to the Trash goes wrong. Without a bundle it also shows that the
// Trash is not asked, since a call would leave a warning.
struct FailingTrash final : platform::Trash {
    Result<void> move_to_trash(const fs::path&) override { return Error("no trash here"); }
};

// A private home with the application's folders, and ports that record what the uninstall did.
struct Machine {
    // Declared first because the members below build their values from it; being destroyed last,
    // it also outlives the environment overrides that name it.
    test::TempDir home {"uninstall"};
    test::ScopedEnv h {"HOME", home.path.string()};
    test::ScopedEnv data {"XDG_DATA_HOME", (home / ".local/share").string()};
    test::ScopedEnv config {"XDG_CONFIG_HOME", (home / ".config").string()};
    test::ScopedEnv cache {"XDG_CACHE_HOME", (home / ".cache").string()};
    test::ScopedEnv override_dir {"ZUVO_DATA_DIR", std::nullopt};
    std::vector<std::string> did;
    fs::path exe = home / "Apps/Zuvo.app/Contents/MacOS/zuvo";

    // Lambdas here capture `this`, so the Machine must stay in place while the ports are used.
    // `exe` is read at the call, so a test may change it after taking the ports.
    UninstallPorts ports()
    {
        UninstallPorts p;
        p.unregister_listener = [this]() -> Result<void> {
            did.push_back("unregister");
            return success();
        };
        p.remove_login_item = [this]() -> Result<void> {
            did.push_back("login item");
            return Error("read-only");
        };
        p.data_folders = [] {
            // The data folder fills the local-data place as well, so the list holds a repeat that
            // folders_to_delete has to merge.
            return std::vector<fs::path> {*app_data_dir(), *app_config_dir(), *app_data_dir(), *app_cache_dir(), *app_log_dir()};
        };
        p.executable = [this]() -> Result<fs::path> { return exe; };
        p.trash = platform::system_trash();
        p.reveal = [this](const fs::path& f) { did.push_back("reveal " + f.string()); };
        p.stop_saving = [this] { did.push_back("stop saving"); };
        p.quit = [this] { did.push_back("quit"); };
        return p;
    }
    std::string id_folder(const char* base) const { return (home / base / k_bundle_identifier).string(); }
};

// Cuts each line just before "app_lib", so whatever precedes it cannot affect the comparison.
// Comparing whole lists also catches extra or missing lines.
std::vector<std::string> tails(const test::LogCapture& log)
{
    std::vector<std::string> out;
    for (const auto& l : log.lines())
        out.push_back(l.substr(l.find("][app_lib") + 2));
    return out;
}

} // namespace

TEST(UninstallAnswer, which_answers_uninstall)
{
    // The fixed answers carry no label: Yes keeps the data and No deletes it, so No is not a
    // refusal here. Labels must match exactly, as the lower-case "uninstall" row shows, and a
    // dialog closed without a button starts nothing.
    const std::pair<DialogAnswer, std::optional<UninstallChoice>> rows[] = {
        {{Kind::Yes, ""}, UninstallChoice::KeepData},
        {{Kind::No, ""}, UninstallChoice::DeleteData},
        {{Kind::Ok, ""}, std::nullopt},
        {{Kind::Cancel, ""}, std::nullopt},
        {{Kind::Label, "Uninstall"}, UninstallChoice::KeepData},
        {{Kind::Label, "Uninstall and Delete Data"}, UninstallChoice::DeleteData},
        {{Kind::Label, "Cancel"}, std::nullopt},
        {{Kind::Label, "uninstall"}, std::nullopt},
        {DialogAnswer::of(std::nullopt), std::nullopt},
    };
    for (const auto& [answer, choice] : rows)
        EXPECT_EQ(choice_of(answer), choice) << int(answer.kind) << " " << answer.label;
}

TEST(UninstallFolders, only_folders_named_like_the_application_are_deleted)
{
    // Seven paths go in and three come out: the repeat is merged, while "/tmp/test/data", "/" and
    // the nested logs folder fall out because their last component is not the identifier.
    auto folders = folders_to_delete({"/h/.local/share/com.rudozediziviz.zuvo", "/h/.config/com.rudozediziviz.zuvo",
                                      "/h/.local/share/com.rudozediziviz.zuvo", "/tmp/test/data",
                                      "/h/.local/share/com.rudozediziviz.zuvo/logs", "/h/.cache/com.rudozediziviz.zuvo", "/"});
    EXPECT_EQ(folders, (std::vector<fs::path> {"/h/.cache/com.rudozediziviz.zuvo", "/h/.config/com.rudozediziviz.zuvo",
                                               "/h/.local/share/com.rudozediziviz.zuvo"}));
}

TEST(Uninstall, keeping_the_data_moves_the_bundle_to_the_real_trash)
{
    Machine m;
    m.home.write("Apps/Zuvo.app/Contents/MacOS/zuvo", "binary");
    m.home.write(".local/share/com.rudozediziviz.zuvo/settings.json", "{}");
    test::LogCapture log;
    run_uninstall(m.ports(), false);
    // No "stop saving" here: with the data kept, there is no deletion that a late write could
    // undo.
    EXPECT_EQ(m.did, (std::vector<std::string> {"unregister", "login item", "quit"}));
    EXPECT_TRUE(fs::exists(m.id_folder(".local/share"))) << "the data stays";
    EXPECT_FALSE(fs::exists(m.home / "Apps/Zuvo.app"));
    EXPECT_TRUE(fs::exists(m.home / ".local/share/Trash/files/Zuvo.app/Contents/MacOS/zuvo"));
    EXPECT_TRUE(fs::exists(m.home / ".local/share/Trash/info/Zuvo.app.trashinfo"));
    std::string bundle = (m.home / "Apps/Zuvo.app").string();
    EXPECT_EQ(tails(log), (std::vector<std::string> {
                              "app_lib::uninstall][INFO] uninstalling Zuvo (delete data: false)",
                              "app_lib::uninstall][WARN] uninstall: could not remove the login item: read-only",
                              "app_lib::uninstall][INFO] uninstall: moved " + bundle + " to the Trash",
                          }));
}

TEST(Uninstall, deleting_the_data_removes_only_the_application_folders)
{
    Machine m;
    m.home.write(".local/share/com.rudozediziviz.zuvo/logs/zuvo.log", "x");
    m.home.write(".local/share/com.rudozediziviz.zuvo/webkit/db", "x");
    m.home.write(".local/share/sibling/keep", "x");
    m.home.write("elsewhere/keep", "x");
    fs::create_directories(m.home / ".cache");
    fs::create_directory_symlink(m.home / "elsewhere", m.id_folder(".cache")); // a link in the folder's place
    test::LogCapture log;
    auto ports = m.ports();
    ports.trash = std::make_shared<FailingTrash>();
    m.exe = m.home / "build/zuvo"; // no bundle
    run_uninstall(ports, true);
    EXPECT_EQ(m.did, (std::vector<std::string> {"unregister", "login item", "stop saving", "quit"}));
    EXPECT_FALSE(fs::exists(m.id_folder(".local/share")));
    // symlink_status looks at the link itself. A plain exists would follow it and also be false
    // for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m.id_folder(".cache"))));
    EXPECT_TRUE(fs::exists(m.home / "elsewhere/keep")) << "a link's target stays";
    EXPECT_TRUE(fs::exists(m.home / ".local/share/sibling/keep"));
    // The missing .config folder leaves no line, and the removals follow the sorted order of the
    // folders, not that of the port.
    EXPECT_EQ(tails(log), (std::vector<std::string> {
                              "app_lib::uninstall][INFO] uninstalling Zuvo (delete data: true)",
                              "app_lib::uninstall][WARN] uninstall: could not remove the login item: read-only",
                              "app_lib::uninstall][INFO] uninstall: removed " + m.id_folder(".cache"),
                              "app_lib::uninstall][INFO] uninstall: removed " + m.id_folder(".local/share"),
                              "app_lib::uninstall][INFO] uninstall: not running from an app bundle; nothing to move to the Trash",
                          }));
}

TEST(Uninstall, a_folder_that_cannot_be_looked_at_is_named_in_a_warning_and_the_rest_still_goes)
{
    Machine m;
    m.home.write(".config/com.rudozediziviz.zuvo/x", "x");
    fs::create_directory_symlink(m.home / ".cache", m.home / ".cache"); // a loop: nothing below it can be looked at
    auto ports = m.ports();
    ports.trash = std::make_shared<FailingTrash>();
    m.exe = m.home / "build/zuvo";
    test::LogCapture log;
    run_uninstall(ports, true);
    // .cache sorts before .config, so the failure comes first and this removal happens after it.
    EXPECT_FALSE(fs::exists(m.id_folder(".config")));
    EXPECT_TRUE(log.has("[app_lib::uninstall][WARN] uninstall: cannot remove " + m.id_folder(".cache") +
                        ": Too many levels of symbolic links"));
    EXPECT_EQ(m.did.back(), "quit");
}

TEST(Uninstall, a_failing_trash_shows_the_bundle_and_a_folder_that_cannot_go_is_one_warning)
{
    Machine m;
    m.home.write("Apps/Zuvo.app/Contents/MacOS/zuvo", "binary");
    m.home.write(".config/com.rudozediziviz.zuvo/x", "x");
    fs::create_directories(m.home / ".cache/com.rudozediziviz.zuvo/busy");
    // A mount point cannot be removed, even by root: the folder that holds it stays.
    bool mounted = ::mount("none", (m.home / ".cache/com.rudozediziviz.zuvo/busy").c_str(), "tmpfs", 0, "size=64k") == 0;
    auto ports = m.ports();
    ports.trash = std::make_shared<FailingTrash>();
    // Replaces the recording port, so `did` gets no "unregister" entry here. The error text is
    // expected in the log without an added lead-in, unlike the login item's.
    ports.unregister_listener = [] { return Result<void>(Error("could not stop the summon listener: busy")); };
    test::LogCapture log;
    run_uninstall(ports, true);
    // Undone right after the run: a tmpfs left mounted would outlive the test process.
    if (mounted)
        ::umount((m.home / ".cache/com.rudozediziviz.zuvo/busy").c_str());
    EXPECT_FALSE(fs::exists(m.id_folder(".config"))) << "the rest still goes";
    EXPECT_TRUE(log.has("[app_lib::uninstall][WARN] uninstall: could not stop the summon listener: busy"));
    std::string bundle = (m.home / "Apps/Zuvo.app").string();
    EXPECT_TRUE(log.has("[app_lib::uninstall][WARN] uninstall: could not move " + bundle + " to the Trash; showing Zuvo in the file manager instead"));
    EXPECT_EQ(m.did.back(), "quit");
    // Next to last, just before the quit: the folder holding the bundle is shown, not the bundle
    // itself.
    EXPECT_EQ(m.did[m.did.size() - 2], "reveal " + (m.home / "Apps").string());
    // Mounting needs privileges; without them "busy" is an ordinary folder that can be removed,
    // and there is no warning to expect.
    if (mounted) {
        EXPECT_TRUE(log.has("[app_lib::uninstall][WARN] uninstall: cannot remove " + m.id_folder(".cache") + ": "));
    }
}
