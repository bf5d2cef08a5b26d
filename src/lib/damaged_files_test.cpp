// Damaged files we read: store files that are not one JSON object (the commands that save still work
// and keep the old bytes) and documents nested far too deeply.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/clock.h"
#include "desktop/app.h"
#include "desktop/commands.h"
#include "desktop/store.h"
#include "models/catalogue.h"
#include "settings/savings.h"
#include "settings/settings.h"
#include "settings/settings_commands.h"
#include "setup/setup_state.h"
#include "vocabulary/commands.h"
#include "vocabulary/words.h"
#include "windows/windows.h"
#include "support/temp_dir.h"
#include "support/command_caller.h"

using namespace zuvo;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string read(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of its statement, so the bytes are in the file before the
// caller goes on. Binary mode keeps them unchanged.
void write(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Valid JSON is not enough: `[{"settings":1}]` parses, but its top is an array, so the answer is
// false.
bool is_json_object(const std::string& text)
{
    auto parsed = parse_json(text);
    return parsed.ok() && parsed->is_object();
}

// Gives each test a temporary folder of its own. m_dir is built from m_folder, so m_folder must
// stay declared before it.
class DamagedStores : public ::testing::Test {
protected:
    // Runs one row of a command table with JSON arguments, then the work the command left pending,
    // so that a caller sees its effects as soon as this returns.
    desktop::Answer call(desktop::App& app, const std::vector<desktop::CommandSpec>& table, const char* name, const char* args)
    {
        auto answer = test::run_row(app, table, name, OrderedJson::parse(args), "chat").answer();
        app.process_pending();
        return answer;
    }

    zuvo::test::TempDir m_folder {"damaged"};
    const std::filesystem::path m_dir = m_folder / "data"; // made by the code under test
};

} // namespace

// Four kinds of damage are tried on four files at once. Each file has its own writer below: three
// commands for settings, vocabulary and savings, and a window event for the mascot's position.
TEST_F(DamagedStores, each_saving_command_replaces_a_damaged_file_and_keeps_its_bytes_beside)
{
    // The binary sample passes its length of 6 because it begins with a zero byte; as a plain C
    // string it would be empty.
    const std::pair<const char*, std::string> contents[] = {
        {"truncated JSON", R"({"settings":{"summon":{"mode":"chord")"},
        {"a JSON array", R"([{"settings":1}])"},
        {"binary junk", std::string("\x00\xff\xfe{\x01\x80", 6)},
        {"an empty file", ""},
    };
    const char* files[] = {"settings.json", "vocabulary.json", "savings.json", "window-state.json"};
    for (const auto& [what, bytes] : contents) {
        SCOPED_TRACE(what);
        // Clearing the folder also removes the ".damaged" copies of the previous round, which
        // could otherwise be taken for this round's.
        std::filesystem::remove_all(m_dir);
        for (auto* f : files)
            write(m_dir / f, bytes);
        {
            desktop::App app;
            auto stores = std::make_shared<desktop::Stores>(m_dir, 10ms);
            app.states().manage(stores);
            app.states().manage(std::make_shared<settings::SettingsState>(settings::Settings {}));
            // Accepts whatever summon it is given, so set_settings can succeed without registering
            // a real shortcut.
            auto no_summon = [](desktop::App&, const settings::Summon&, bool) -> Result<void> { return success(); };

            auto set = call(app, settings::settings_commands(no_summon, [](desktop::App&, const settings::Summon&) {}), "set_settings",
                R"({"settings":{"summon":{"mode":"chord","threshold_ms":400,"chord":"CommandOrControl+Shift+Y"},
                    "finalPass":{"enabled":true,"timeout_seconds":20},"microphone":{"device":null},
                    "llm":{"model_id":null},"appearance":{"animations":false}}})");
            EXPECT_TRUE(set.ok) << set.json;
            auto words = call(app, vocabulary::commands(), "set_vocabulary", R"({"words":["Zuvo"]})");
            EXPECT_TRUE(words.ok) << words.json;
            auto saved = call(app, settings::savings_commands(), "savings_record", R"({"tokensIn":10,"tokensOut":4})");
            EXPECT_TRUE(saved.ok) << saved.json;
            // The position is saved by a move event, not by a command; its x of 300 is looked for
            // in the file at the end.
            desktop::WindowEvent moved {desktop::WindowEventKind::Moved, {300, 200}};
            windows::on_mascot_event(app, moved, Clock::real());
            // Flushing comes before the scope ends, so the files are read below after both the
            // writes and the stores are done with.
            stores->flush();
        }
        for (auto* f : files) {
            SCOPED_TRACE(f);
            EXPECT_TRUE(is_json_object(read(m_dir / f))) << read(m_dir / f);
            // The old bytes must be found whole beside the new file, for example in
            // settings.json.damaged.
            EXPECT_EQ(read(m_dir / (std::string(f) + ".damaged")), bytes);
        }
        EXPECT_NE(read(m_dir / "window-state.json").find("\"x\": 300"), std::string::npos);
        EXPECT_NE(read(m_dir / "vocabulary.json").find("Zuvo"), std::string::npos);
    }
}

// A file that cannot be read is not a damaged one: the open must fail and nothing may be set
// aside. The check runs in a child process, which reports by exit code: 0 for the right error, 1
// for another outcome, 3 when it could not give up root.
TEST_F(DamagedStores, an_unreadable_file_still_fails_with_its_text)
{
    // The file gets mode 0 while both folders stay open to all, so the refusal comes from the file
    // itself and not from the path to it.
    write(m_dir / "settings.json", R"({"settings":{}})");
    ::chmod((m_dir / "settings.json").c_str(), 0);
    ::chmod(m_folder.path.c_str(), 0755);
    ::chmod(m_dir.c_str(), 0755);
    // Root reads a mode-000 file; the check runs as nobody then.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group is changed before the user, because a process that has given up root may no longer
    // change its group. The child leaves by _exit, so it neither runs the remaining tests nor
    // removes the folder the parent still uses.
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        desktop::Stores stores(m_dir);
        auto store = stores.open("settings.json");
        bool right = !store.ok() && store.error_text() == "cannot read " + (m_dir / "settings.json").string() + ": Permission denied";
        ::_exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the open did not fail with \"cannot read …: Permission denied\"";
    EXPECT_FALSE(std::filesystem::exists(m_dir / "settings.json.damaged"));
}

TEST_F(DamagedStores, every_reader_answers_a_document_nested_100000_levels_deep)
{
    // The brackets balance, so this is well-formed JSON of 200,000 bytes and only its depth is
    // unusual. A reader that recurses once per level could run out of stack on it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deep_member = R"({"settings":)" + deep + "}";
    for (auto* f : {"settings.json", "vocabulary.json", "savings.json", "window-state.json"})
        write(m_dir / f, deep_member);
    desktop::Stores stores(m_dir);
    // The stores' readers fall back to what they give for no data: default settings, no words, no
    // savings and no window position.
    EXPECT_EQ(settings::settings_to_json(settings::load_settings(stores)), settings::settings_to_json(settings::Settings {}));
    EXPECT_TRUE(vocabulary::load_words(stores).empty());
    EXPECT_EQ(settings::load_savings(stores).entries.size(), 0u);
    auto state = stores.open("window-state.json");
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE((*state)->get(windows::k_position_key));

    // Here the deep array is the whole document, without an object around it.
    write(m_dir / "setup.json", deep);
    EXPECT_FALSE(setup::read_setup_state(m_dir / "setup.json"));

    // The catalogue has no default to fall back to here: its parser fails and names the limit of
    // 64 levels.
    auto catalogue = models::parse_catalogue(R"({"models":)" + deep + "}");
    ASSERT_FALSE(catalogue.ok());
    EXPECT_EQ(catalogue.error_text(), "models.json: nested deeper than 64 levels");
}
