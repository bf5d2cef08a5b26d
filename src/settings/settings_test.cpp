/*
 * Runs JSON text through the reader, the sanitiser and the writers of the settings, then compares
 * the outcome with expected records or exact text. The first tests touch no file: text becomes a
 * Json value, settings_from_value turns it into Settings or an error, and sanitize_settings brings
 * the values within bounds. The fixture tests go through desktop::Stores instead, over a
 * settings.json in a temporary folder, and also check the captured log lines. There the file is
 * put in place first and a Stores is opened on it afterwards, so a result cannot rest on what an
 * earlier instance held.
 */
#include "settings/settings.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/log.h"
#include "desktop/store.h"
#include "support/temp_dir.h"

using namespace zuvo;
using namespace zuvo::settings;

namespace {

// The record that a stored value reads as after sanitising, or nothing when reading fails.
std::optional<Settings> read(const char* text)
{
    // Json::parse throws on malformed text, so a case text must be well-formed JSON; what can fail
    // here without throwing is the conversion into Settings.
    auto read = settings_from_value(Json::parse(text));
    // The error text is dropped: the table only asks whether a value is refused, and the wording
    // has its own test below.
    if (!read.ok())
        return std::nullopt;
    // Sanitising comes second because it repairs what the reader accepts. A threshold of 100 is a
    // valid number for the reader and is raised to 250 only here.
    return sanitize_settings(std::move(read).value());
}

// Starts from a default record and applies one change, so an expected value spells out just the
// fields that differ and follows the defaults when they change.
Settings with(std::function<void(Settings&)> change)
{
    Settings s;
    change(s);
    return s;
}

} // namespace

TEST(Settings, reading_and_sanitising_rules)
{
    // An empty expected means the text must be refused. The text doubles as the failure message,
    // since the cases have no names.
    struct Case { const char* text; std::optional<Settings> expected; };
    const Settings defaults;
    // ASCII only, so its characters and bytes are both 250; it serves as the overlong model id
    // near the end of the test.
    const std::string long_device(250, 'd');
    std::string two_byte_device;
    // 250 characters but 500 bytes in UTF-8, so a cut at 200 would show whether it counted bytes
    // or characters.
    for (int i = 0; i < 250; ++i)
        two_byte_device += "é";
    const std::string long_device_json = R"({"microphone":{"device":")" + two_byte_device + R"("}})";

    // Out of range and wrong type are different outcomes. Thresholds are clamped to 250..900 and
    // timeouts to 5..120, but only after they were read as unsigned 32-bit integers: 4294967295
    // still fits and becomes 900, while 4294967296, -1 and 400.0 refuse the whole record. A mode
    // may be a bare name or an object with that one name holding null. Text is trimmed, Unicode
    // spaces included, and a blank chord, device or model id falls back to its default.
    const Case cases[] = {
        {"{}", defaults},
        {"[]", defaults},
        {R"({"summon":{"threshold_ms":100}})", with([](Settings& s) { s.summon.threshold_ms = 250; })},
        {R"({"summon":{"threshold_ms":5000}})", with([](Settings& s) { s.summon.threshold_ms = 900; })},
        {R"({"summon":{"threshold_ms":10}})", with([](Settings& s) { s.summon.threshold_ms = 250; })},
        {R"({"summon":{"threshold_ms":4294967295}})", with([](Settings& s) { s.summon.threshold_ms = 900; })},
        {R"({"summon":{"threshold_ms":4294967296}})", std::nullopt},
        {R"({"summon":{"threshold_ms":400.0}})", std::nullopt},
        {R"({"summon":{"threshold_ms":4e2}})", std::nullopt},
        {R"({"summon":{"threshold_ms":-1}})", std::nullopt},
        {R"({"summon":{"threshold_ms":null}})", std::nullopt},
        {R"({"summon":{"threshold_ms":"400"}})", std::nullopt},
        {R"({"finalPass":{"timeout_seconds":0}})", with([](Settings& s) { s.final_pass.timeout_seconds = 5; })},
        {R"({"finalPass":{"timeout_seconds":999}})", with([](Settings& s) { s.final_pass.timeout_seconds = 120; })},
        {R"({"finalPass":{"enabled":false,"timeout_seconds":60}})", with([](Settings& s) { s.final_pass = {false, 60}; })},
        {R"({"finalPass":{"enabled":null}})", std::nullopt},
        {R"({"finalPass":{"enabled":1}})", std::nullopt},
        {R"({"summon":{"mode":"chord"}})", with([](Settings& s) { s.summon.mode = SummonMode::Chord; })},
        {R"({"summon":{"mode":{"chord":null}}})", with([](Settings& s) { s.summon.mode = SummonMode::Chord; })},
        {R"({"summon":{"mode":{"longpress-y":null}}})", defaults},
        {R"({"summon":{"mode":{"chord":1}}})", std::nullopt},
        {R"({"summon":{"mode":{"chord":null,"longpress-y":null}}})", std::nullopt},
        {R"({"summon":{"mode":{}}})", std::nullopt},
        {R"({"summon":{"mode":"Chord"}})", std::nullopt},
        {R"({"summon":{"mode":"hold"}})", std::nullopt},
        {R"({"summon":{"mode":0}})", std::nullopt},
        {R"({"summon":{"chord":"   "}})", defaults},
        {R"({"summon":{"chord":"\u00a0 Alt+K \t"}})", with([](Settings& s) { s.summon.chord = "Alt+K"; })},
        {R"({"summon":{"chord":"  Not A Chord  "}})", with([](Settings& s) { s.summon.chord = "Not A Chord"; })},
        {R"({"summon":{"chord":null}})", std::nullopt},
        {R"({"microphone":{"device":null}})", defaults},
        {R"({"microphone":{"device":" \u3000 "}})", defaults},
        {R"({"microphone":{"device":"  USB Mic  "}})", with([](Settings& s) { s.microphone.device = "USB Mic"; })},
        {R"({"microphone":{"device":7}})", std::nullopt},
        {R"({"llm":{"model_id":""}})", defaults},
        {R"({"llm":{"model_id":" qwen "}})", with([](Settings& s) { s.llm.model_id = "qwen"; })},
        {R"({"llm":{"model_id":false}})", std::nullopt},
        {R"({"appearance":{"animations":false}})", with([](Settings& s) { s.appearance.animations = false; })},
        {R"({"appearance":{"animations":"no"}})", std::nullopt},
        // Other names are skipped, at the top and in a section, whatever they hold.
        {R"({"extra":[1,{}],"Summon":{"mode":7},"summon":{"Mode":"x","threshold_ms":500}})", with([](Settings& s) { s.summon.threshold_ms = 500; })},
        // A repeated member counts with its last value.
        {R"({"summon":{"threshold_ms":"bad","threshold_ms":600}})", with([](Settings& s) { s.summon.threshold_ms = 600; })},
        {R"({"summon":{"threshold_ms":600},"summon":{"mode":"chord"}})", with([](Settings& s) { s.summon.mode = SummonMode::Chord; })},
        // Array forms.
        {R"([{"mode":"chord"},{"enabled":false}])", with([](Settings& s) { s.summon.mode = SummonMode::Chord; s.final_pass.enabled = false; })},
        {R"([["chord",700,"Alt+Z"],[false,30],["mic"],["model"],[false]])", with([](Settings& s) {
            // Array entries fill the members by position: sections run summon, finalPass,
            // microphone, llm, appearance, and inside summon mode, threshold, chord. A short array
            // leaves the rest at their defaults, while a surplus entry is refused, as the cases
            // after this one show. 700 and 30 lie within bounds, so sanitising leaves them as they
            // are.
            s.summon = {SummonMode::Chord, 700, "Alt+Z"};
            s.final_pass = {false, 30};
            s.microphone.device = "mic";
            s.llm.model_id = "model";
            s.appearance.animations = false;
        })},
        {R"([["chord"]])", with([](Settings& s) { s.summon.mode = SummonMode::Chord; })},
        {R"([{},{},{},{},{},{}])", std::nullopt},
        {R"([["chord",700,"Alt+Z","extra"]])", std::nullopt},
        {R"({"summon":"chord"})", std::nullopt},
        {R"({"summon":null})", std::nullopt},
        {"null", std::nullopt},
        {"7", std::nullopt},
        {R"("settings")", std::nullopt},
        {"true", std::nullopt},
    };
    for (auto& c : cases) {
        auto got = read(c.text);
        // Not an ASSERT, so one wrong case does not hide the ones after it.
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        // Both sides must hold a record before they are dereferenced; for a refused text there is
        // nothing further to compare.
        if (got && c.expected) {
            // Comparing the JSON text covers the fields in one go and prints both records readably
            // on a mismatch.
            EXPECT_EQ(settings_to_json(*got), settings_to_json(*c.expected)) << c.text;
        }
    }

    // A device is chosen by its whole name, so it is never cut: a name of 201 characters cut to 200 would
    // pick the microphone named by those 200.
    auto device = read(long_device_json.c_str());
    // Stops the test here because the next line dereferences both optionals.
    ASSERT_TRUE(device && device->microphone.device);
    EXPECT_EQ(*device->microphone.device, two_byte_device);
    // Skips the reader and hands the sanitiser a record directly. The 204 characters lose three
    // outer spaces and the remaining 201 stay whole.
    auto spaced = sanitize_settings(with([](Settings& s) { s.microphone.device = "  " + std::string(201, 'd') + " "; }));
    EXPECT_EQ(*spaced.microphone.device, std::string(201, 'd'));
    auto model = sanitize_settings(with([&](Settings& s) { s.llm.model_id = long_device; }));
    // Unlike a device name, a model id is cut: 250 characters become 100.
    EXPECT_EQ(model.llm.model_id->size(), 100u);
    // The cut text is not trimmed again.
    auto cut = sanitize_settings(with([](Settings& s) { s.llm.model_id = std::string(99, 'm') + " x"; }));
    // The input has 101 characters and no outer spaces, so the first trim changes nothing. The cut
    // at 100 drops the x and leaves the space last; a second trim would give 99 characters.
    EXPECT_EQ(*cut.llm.model_id, std::string(99, 'm') + " ");
}

TEST(Settings, errors_explain_what_was_found)
{
    auto read = settings_from_value(Json::parse(R"({"summon":{"threshold_ms":400.0}})"));
    ASSERT_FALSE(read.ok());
    // The message leads with the dotted path of the member, then names what was found and what was
    // expected. The number keeps its fraction in the text, which shows why a whole value was still
    // refused.
    EXPECT_EQ(read.error_text(), "summon.threshold_ms: invalid type: floating point `400.0`, expected u32");
    // Variant names are matched with their case, so the capital C alone makes this one unknown.
    EXPECT_EQ(settings_from_value(Json::parse(R"({"summon":{"mode":"Chord"}})")).error_text(),
        "summon.mode: unknown variant `Chord`, expected `longpress-y` or `chord`");
    // Takes the overload for OrderedJson. The array form puts 1 in the place of animations, which
    // has to be a boolean.
    EXPECT_FALSE(settings_from_value(OrderedJson::parse(R"({"appearance":[1]})")).ok()) << "the received form reads alike";
}

TEST(Settings, reply_and_stored_forms)
{
    // The reply form keeps the sections in their fixed order, summon first, and writes unset
    // optionals as null instead of leaving them out. The comparison is on exact text, so a
    // reordered member fails too.
    EXPECT_EQ(settings_to_json(Settings {}),
        R"({"summon":{"mode":"longpress-y","threshold_ms":400,"chord":"CommandOrControl+Shift+Y"},"finalPass":{"enabled":true,"timeout_seconds":20},"microphone":{"device":null},"llm":{"model_id":null},"appearance":{"animations":true}})");
    // The stored form goes through Json, which sorts its members: appearance comes first and chord
    // stands before mode.
    auto stored = dump(settings_to_value(with([](Settings& s) { s.microphone.device = "Mic"; s.summon.mode = SummonMode::Chord; })));
    EXPECT_EQ(stored,
        R"({"appearance":{"animations":true},"finalPass":{"enabled":true,"timeout_seconds":20},"llm":{"model_id":null},"microphone":{"device":"Mic"},"summon":{"chord":"CommandOrControl+Shift+Y","mode":"chord","threshold_ms":400}})");
    // Converts to the stored form and straight back without sanitising, so a value lost here was
    // lost by one of the two conversions.
    auto back = settings_from_value(settings_to_value(with([](Settings& s) { s.llm.model_id = "x"; })));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back->llm.model_id, "x");
}

// Gives a test its own folder and collects the log lines written while it runs.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The callback holds a pointer to this fixture, so it has to be removed before the fixture
        // is destroyed.
        log::set_capture([this](const std::string& line) { m_lines.push_back(line); });
    }
    void TearDown() override
    {
        log::set_capture(nullptr);
    }
    // The stream is a temporary: it closes, and so flushes, at the end of the statement, before a
    // Stores can open the file. Earlier content is truncated.
    void write(const std::string& text) { std::ofstream(m_dir / "settings.json") << text; }
    std::string file()
    {
        std::ifstream in(m_dir / "settings.json");
        // Stream buffer iterators take the bytes as they are, white space included; a missing file
        // reads as an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    zuvo::test::TempDir m_folder {"settings"};
    // Refers to the path inside m_folder, so it has to be declared after it; members are
    // initialised in order of declaration.
    const std::filesystem::path& m_dir = m_folder.path;
    std::vector<std::string> m_lines;
};

TEST_F(SettingsFile, load_falls_back_to_defaults_silently_and_logs_the_outcome)
{
    struct Case { const char* file; SummonMode mode; std::uint32_t threshold; };
    // The last two cases differ in how much survives. A threshold of -1 makes the record
    // unreadable, so its chord mode is lost with it, while 1000 is merely clamped to 900 and the
    // mode stays.
    const Case cases[] = {
        {nullptr, SummonMode::LongpressY, 400},
        {R"({"settings":null})", SummonMode::LongpressY, 400},
        {R"({"settings":12})", SummonMode::LongpressY, 400},
        {R"({"settings":"text"})", SummonMode::LongpressY, 400},
        {R"({"other":1})", SummonMode::LongpressY, 400},
        {"{ broken", SummonMode::LongpressY, 400},
        {R"({"settings":{"summon":{"mode":"chord","threshold_ms":-1}}})", SummonMode::LongpressY, 400},
        {R"({"settings":{"summon":{"mode":"chord","threshold_ms":1000}}})", SummonMode::Chord, 900},
    };
    for (auto& c : cases) {
        // Removes what the previous case left, so that the null case really runs without a file;
        // removing a missing file is no error.
        std::filesystem::remove(m_dir / "settings.json");
        if (c.file)
            write(c.file);
        // Cleared before the store is opened, so the count below also includes lines logged while
        // opening it.
        m_lines.clear();
        desktop::Stores stores(m_dir);
        auto loaded = load_settings(stores);
        EXPECT_EQ(loaded.summon.mode, c.mode) << (c.file ? c.file : "no file");
        EXPECT_EQ(loaded.summon.threshold_ms, c.threshold);
        // The reader logs its one line; a file that is not JSON gets the store's warning besides.
        bool damaged = c.file && !parse_json(c.file).ok();
        // An ASSERT, because the checks below index into the lines and take the last one.
        ASSERT_EQ(m_lines.size(), damaged ? 2u : 1u);
        if (damaged) {
            // The store's warning comes first, since the file is read before the outcome can be
            // reported.
            EXPECT_NE(m_lines[0].find("[app_lib::store][WARN] " + (m_dir / "settings.json").string() + " is damaged"), std::string::npos) << m_lines[0];
        }
        EXPECT_NE(m_lines.back().find(format("[app_lib::settings][INFO] settings loaded: summon mode {}, threshold {} ms",
                      summon_mode_name(c.mode), c.threshold)),
            std::string::npos)
            << m_lines.back();
        EXPECT_EQ(std::filesystem::exists(m_dir / "settings.json"), c.file != nullptr) << "loading writes nothing";
        if (c.file) {
            // Holds for the damaged file too: loading leaves its bytes in place, and only a save
            // moves them aside.
            EXPECT_EQ(file(), c.file);
        }
    }
}

TEST_F(SettingsFile, save_replaces_the_member_keeps_the_others_and_drops_unknown_fields)
{
    // Holds a foreign member beside the settings and unknown names at two depths within them,
    // which must meet different fates on saving.
    write(R"({"keep":{"x":1},"settings":{"summon":{"threshold_ms":500,"legacy":true},"junk":1}})");
    desktop::Stores stores(m_dir);
    auto loaded = load_settings(stores);
    EXPECT_EQ(loaded.summon.threshold_ms, 500u);
    loaded.appearance.animations = false;
    ASSERT_TRUE(save_settings(stores, loaded).ok());
    auto on_disk = Json::parse(file());
    EXPECT_EQ(on_disk["keep"], Json::parse(R"({"x":1})"));
    // The settings member is replaced as a whole and not merged, which is why the unknown names
    // inside it vanish while its neighbour keep stays.
    EXPECT_EQ(on_disk["settings"], settings_to_value(loaded));
    EXPECT_FALSE(on_disk["settings"].contains("junk"));
    EXPECT_FALSE(on_disk["settings"]["summon"].contains("legacy"));

    // A second instance has to get the record from disk, so equality here proves the file and not
    // the memory of the first.
    desktop::Stores fresh(m_dir);
    EXPECT_EQ(load_settings(fresh), loaded);

    // A save that cannot be written answers the store's text.
    std::filesystem::create_directories(m_dir / "settings.json.tmp");
    // The folder occupies the temporary path, so the write fails even for root, whom permission
    // bits would not stop.
    auto failed = save_settings(fresh, Settings {});
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error_text().find("settings.json.tmp"), std::string::npos) << failed.error_text();

    // A file that is not JSON is replaced, and kept beside.
    std::filesystem::remove_all(m_dir / "settings.json.tmp");
    write("not json");
    // Opened after the bad text was written, so this instance meets the damaged file itself.
    desktop::Stores broken(m_dir);
    ASSERT_TRUE(save_settings(broken, Settings {}).ok());
    EXPECT_EQ(Json::parse(file())["settings"], settings_to_value(Settings {}));
    std::ifstream kept(m_dir / "settings.json.damaged");
    // The copy must hold the original bytes, so that the user's text can still be recovered after
    // the save.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not json");
}
