/*
 * Drives ListenerLoop one pass at a time against a scripted world, then compares the loop's mode,
 * the actions it asked for and the lines it logged. Tests change the script's fields between
 * passes, so time is counted in passes and no thread or clock is needed. The loop looks at the
 * settings time and the permission when its count is a multiple of ten or a look is forced, and
 * the pass counts below are chosen around that. The settings tests skip the loop and check the
 * parsing, one of them against the application's own store on real files.
 */
#include "listener/listener_loop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "desktop/store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace zuvo;
using zuvo::listener::ListenerLoop;
using zuvo::listener::ListenerMode;

namespace {

// The world one pass sees, and what the pass did to it, as words.
struct ScriptedPorts final : listener::ListenerPorts {
    bool held = false;
    // Stays the same unless a test changes it, so new text in `settings` goes unread until this
    // moves or a pass is forced.
    std::optional<std::int64_t> mtime = 1;
    std::optional<std::string> settings;
    bool trusted = true;
    bool press = false;
    std::optional<std::string> hold_y_error;
    std::vector<std::string> did;
    int reads = 0;
    int permission_reads = 0;

    bool running_lock_held() override { return held; }
    std::optional<std::int64_t> settings_mtime() override { return mtime; }
    std::optional<std::string> read_settings() override
    {
        ++reads;
        return settings;
    }
    bool accessibility_trusted() override
    {
        ++permission_reads;
        return trusted;
    }
    bool pressing() override { return press; }
    void clear_last_open() override { did.push_back("clear"); }
    void unregister_shortcuts() override { did.push_back("unregister"); }
    void disable_hold_y() override { did.push_back("hook off"); }
    std::optional<std::string> start_hold_y(std::uint32_t t) override
    {
        // Noted before the result is returned, so a start that fails still shows up in `did` as an
        // attempt.
        did.push_back("hold-y " + std::to_string(t));
        return hold_y_error;
    }
    void listen_for_shortcut(const std::string& chord) override { did.push_back("chord " + chord); }
};

// The values go into the JSON as they are, without escaping, so a quote or backslash in one would
// change or break the text.
std::string settings_text(const std::string& mode, int threshold = 400, const std::string& chord = "CommandOrControl+Shift+Y")
{
    return R"({"settings":{"summon":{"mode":")" + mode + R"(","threshold_ms":)" + std::to_string(threshold) + R"(,"chord":")" + chord
        + R"("}}})";
}

// The log lines from their target on, each read once.
struct Logged {
    // Catches lines from its construction on, so where a test declares it decides whether the
    // first pass's lines are included.
    test::LogCapture capture;
    std::size_t seen = 0;
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        auto lines = capture.lines();
        // `seen` outlives the call, so the next take() starts after the last line returned. The
        // cut skips the two characters "][" and keeps the text from "app_lib" on, which drops
        // whatever the log puts before the target.
        for (; seen < lines.size(); ++seen)
            out.push_back(lines[seen].substr(lines[seen].find("][app_lib") + 2));
        return out;
    }
};

using Strings = std::vector<std::string>;

} // namespace

TEST(ListenerPass, resting_while_the_application_runs_logs_once_and_does_nothing_more)
{
    ScriptedPorts ports;
    ports.settings = settings_text("longpress-y");
    ListenerLoop loop;
    loop.pass(ports);
    // A new loop is already Resting, so a held lock on its first pass would switch nothing.
    // Starting from Hold-Y makes the rest a real change.
    ASSERT_EQ(loop.mode(), ListenerMode::hold_y(400));
    Logged logged;
    ports.did.clear();
    ports.held = true;
    loop.pass(ports);
    EXPECT_EQ(ports.did, (Strings {"clear", "unregister", "hook off"}));
    EXPECT_EQ(logged.take(), Strings {"app_lib::listener::run][INFO] Zuvo is running; summon listener resting"});
    ports.did.clear();
    // The count runs from 2 to 26 here and so crosses 10 and 20, where a loop that is not resting
    // would look at the settings again.
    for (int i = 0; i < 25; ++i)
        loop.pass(ports);
    EXPECT_EQ(ports.did, Strings(25, "clear"));
    EXPECT_TRUE(logged.take().empty());
    EXPECT_EQ(ports.reads, 1) << "nothing is read while resting";
    EXPECT_EQ(loop.mode(), ListenerMode::resting());
}

TEST(ListenerPass, after_the_application_quits_the_next_pass_rereads_settings_and_permission)
{
    Logged logged;
    ScriptedPorts ports;
    ports.settings = settings_text("longpress-y", 650);
    ListenerLoop loop;
    loop.pass(ports); // the first pass is forced
    EXPECT_EQ(loop.mode(), ListenerMode::hold_y(650));
    ports.held = true;
    // The first pass and these three bring the count to 4, which is no multiple of ten. Each held
    // pass also sets the force flag for the pass after it.
    for (int i = 0; i < 3; ++i)
        loop.pass(ports);
    ports.held = false;
    ports.settings = settings_text("chord", 400, "Alt+Space");
    int reads = ports.reads, permission_reads = ports.permission_reads;
    logged.take();
    ports.did.clear();
    loop.pass(ports); // mtime unchanged, pass 5: only the force makes it look
    EXPECT_EQ(ports.reads, reads + 1);
    EXPECT_EQ(ports.permission_reads, permission_reads + 1);
    EXPECT_EQ(loop.mode(), ListenerMode::shortcut("Alt+Space"));
    EXPECT_EQ(ports.did, (Strings {"unregister", "hook off", "chord Alt+Space"}));
    // The permission was true before too; the forced look logs it again. The chord adds no line
    // because the loop leaves that message to the port.
    EXPECT_EQ(logged.take(), Strings {"app_lib::listener::run][INFO] summon listener: Accessibility granted: true"});
}

TEST(ListenerPass, a_press_under_way_keeps_the_mode_until_it_ends)
{
    ScriptedPorts ports;
    ports.settings = settings_text("longpress-y");
    ListenerLoop loop;
    loop.pass(ports);
    ports.held = true; // the listener just opened the application while Y is still down
    ports.press = true;
    ports.did.clear();
    loop.pass(ports);
    loop.pass(ports);
    EXPECT_EQ(loop.mode(), ListenerMode::hold_y(400));
    // The last open is cleared on each held pass, press or no press; only the switch to resting is
    // put off.
    EXPECT_EQ(ports.did, (Strings {"clear", "clear"}));
    ports.press = false;
    // The loop still has Hold-Y as its current mode, so the wish to rest comes up again in each
    // pass and is met in the first one without a press.
    loop.pass(ports);
    EXPECT_EQ(loop.mode(), ListenerMode::resting());
}

TEST(ListenerPass, settings_and_permission_changes_are_seen_within_ten_passes)
{
    Logged logged;
    ScriptedPorts ports;
    ports.settings = settings_text("longpress-y", 400);
    ports.trusted = false;
    ListenerLoop loop;
    loop.pass(ports);
    EXPECT_EQ(loop.mode(), ListenerMode::shortcut("CommandOrControl+Shift+Y"));
    logged.take();

    ports.trusted = true;
    int passes = 0;
    // The count is 1 on entry, so the look at count 10 falls in the tenth pass, the last this
    // bound allows. The settings time has not moved; the mode changes from the section read in the
    // first pass.
    while (loop.mode().kind != ListenerMode::Kind::HoldY && passes < 10) {
        loop.pass(ports);
        ++passes;
    }
    EXPECT_EQ(loop.mode(), ListenerMode::hold_y(400));
    auto lines = logged.take();
    EXPECT_EQ(lines, (Strings {"app_lib::listener::run][INFO] summon listener: Accessibility granted: true",
                               "app_lib::listener::run][INFO] summon listener: listening for Hold-Y"}));

    // A new hold time alone: HoldY to HoldY, logged again.
    ports.settings = settings_text("longpress-y", 700);
    // Without a new time the loop would keep the 400 it has already read.
    ports.mtime = 2;
    ports.did.clear();
    for (int i = 0; i < 10; ++i)
        loop.pass(ports);
    EXPECT_EQ(loop.mode(), ListenerMode::hold_y(700));
    // No "hook off" comes between: Hold-Y is started again over the running one with the new hold
    // time.
    EXPECT_EQ(ports.did, (Strings {"unregister", "hold-y 700"}));
    EXPECT_EQ(logged.take(), Strings {"app_lib::listener::run][INFO] summon listener: listening for Hold-Y"});

    // The file is read only when its time changed.
    int reads = ports.reads;
    // Counts 21 to 50 hold three looks, at 30, 40 and 50, and each finds the time unchanged.
    for (int i = 0; i < 30; ++i)
        loop.pass(ports);
    EXPECT_EQ(ports.reads, reads);
}

TEST(ListenerPass, unusable_settings_files_give_the_defaults_silently)
{
    const std::vector<std::optional<std::string>> files {
        std::nullopt, std::string("not json"), settings_text("chord") + " x", std::string(R"(["settings"])"),
        std::string(R"({"other":1})"), std::string(R"({"settings":{"summon":{"mode":7}}})"),
        std::string(R"({"settings":{"summon":{"mode":"chord"}},"settings":{}})"),
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.value_or("(missing)"));
        EXPECT_EQ(listener::summon_section_of(file), settings::Summon {});
    }
    // Trailing white space is fine, and the section is sanitised.
    auto summon = listener::summon_section_of(settings_text("chord", 5000, "  Alt+K ") + "\n \n");
    EXPECT_EQ(summon.mode, settings::SummonMode::Chord);
    // The 5000 in the file comes back as 900, the sanitised hold time.
    EXPECT_EQ(summon.threshold_ms, 900u);
    EXPECT_EQ(summon.chord, "Alt+K");
}

TEST(ListenerSettings, the_listener_reads_awkward_settings_files_as_the_application_does)
{
    const std::string alt_k = R"({"mode":"chord","chord":"Alt+K"})";
    // The text around the filler is 67 bytes long, so a filler of the bound less 100 gives a file
    // 33 bytes under the bound, and a filler of the full bound gives one 67 bytes over.
    auto with_member_of = [&](std::size_t bytes) {
        return R"({"other":")" + std::string(bytes, 'x') + R"(","settings":{"summon":)" + alt_k + "}}";
    };
    struct Row {
        std::string name;
        std::optional<std::string> text; // none: a pipe in the file's place
        // Empty means that the default chord is expected.
        std::string chord;               // what both read
    };
    const std::vector<Row> rows {
        {"repeated settings, the last has the chord", R"({"settings":{},"settings":{"summon":)" + alt_k + "}}", "Alt+K"},
        {"repeated settings, the last is empty", R"({"settings":{"summon":)" + alt_k + R"(},"settings":{}})", ""},
        {"repeated chord inside the section", R"({"settings":{"summon":{"mode":"chord","chord":"Alt+J","chord":"Alt+K"}}})", "Alt+K"},
        {"repeated section, the last invalid", R"({"settings":{"summon":)" + alt_k + R"(,"summon":{"mode":7}}})", ""},
        {"a pipe", std::nullopt, ""},
        {"junk after the value", R"({"settings":{"summon":)" + alt_k + "}} x", ""},
        {"a second value after the first", R"({"settings":{"summon":)" + alt_k + "}}{}", ""},
        {"white space after the value", R"({"settings":{"summon":)" + alt_k + "}}\n\t \n", "Alt+K"},
        {"a large file within the store's bound", with_member_of(desktop::k_max_store_file - 100), "Alt+K"},
        {"a file past the store's bound", with_member_of(desktop::k_max_store_file), ""},
        {"nested too deep", R"({"settings":{"summon":)" + alt_k + R"(},"deep":)" + std::string(100, '[') + std::string(100, ']') + "}", ""},
        {"not an object", R"([{"settings":{"summon":)" + alt_k + "}}]", ""},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a folder of its own: mkfifo fails when the name is already taken.
        test::TempDir folder("listener-settings");
        const auto file = folder / settings::k_settings_file;
        // Nothing ever writes to the pipe, so a reader that opened it in the ordinary blocking way
        // would hang the test here.
        if (row.text)
            folder.write(settings::k_settings_file, *row.text);
        else
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

        // The listener reads first, so it sees the file just as the row wrote it, whatever opening
        // the stores does in the folder.
        auto heard = listener::summon_section_of(listener::read_settings_file(folder.path));
        desktop::Stores stores(folder.path);
        auto loaded = settings::load_settings(stores).summon;
        EXPECT_EQ(heard, loaded) << heard.chord << " / " << loaded.chord;
        // The comparison above would also pass if both readers were wrong in the same way; this
        // one ties them to the row's chord.
        EXPECT_EQ(heard.chord, row.chord.empty() ? settings::Summon {}.chord : row.chord);
    }
}

TEST(ListenerPass, a_failed_hold_y_start_uses_the_chord_and_is_not_retried_until_the_mode_changes)
{
    Logged logged;
    ScriptedPorts ports;
    ports.settings = settings_text("longpress-y", 400, "Alt+K");
    ports.hold_y_error = "Hold-Y needs an X11 session";
    ListenerLoop loop;
    loop.pass(ports);
    EXPECT_EQ(ports.did, (Strings {"unregister", "hold-y 400", "chord Alt+K"}));
    EXPECT_EQ(logged.take(), (Strings {"app_lib::listener::run][INFO] summon listener: Accessibility granted: true",
                                       "app_lib::listener::run][WARN] summon listener: Hold-Y unavailable (Hold-Y needs an X11 session); using the shortcut"}));
    ports.did.clear();
    // The looks at counts 10 and 20 still ask for Hold-Y with 400, which equals the current mode,
    // so nothing is started again.
    for (int i = 0; i < 20; ++i)
        loop.pass(ports);
    EXPECT_TRUE(ports.did.empty());
    // The mode records what was asked for, not what works: it says Hold-Y although the chord is
    // what listens.
    EXPECT_EQ(loop.mode(), ListenerMode::hold_y(400));
}
