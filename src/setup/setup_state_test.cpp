#include "setup/setup_state.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/log.h"
#include "desktop/app.h"

using namespace zuvo;
using namespace zuvo::setup;

namespace {

class SetupState : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() / ("zuvo-setup-" + std::to_string(::getpid()) + "-"
            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        ::setenv("ZUVO_DATA_DIR", (m_dir / "data").c_str(), 1);
        log::set_capture([this](const std::string& l) { m_lines.push_back(l); });
    }
    void TearDown() override
    {
        log::set_capture(nullptr);
        ::unsetenv("ZUVO_DATA_DIR");
        std::filesystem::remove_all(m_dir);
    }
    desktop::Outcome call(std::string_view name, OrderedJson args = OrderedJson::object())
    {
        for (auto& spec : commands()) {
            if (spec.name == name) {
                desktop::Call c;
                c.command = std::string(name);
                c.payload = std::move(args);
                desktop::CommandContext ctx {m_app, c};
                return spec.body(ctx);
            }
        }
        return desktop::Outcome::failure("missing");
    }
    std::filesystem::path file() const { return m_dir / "data" / "setup.json"; }
    void write(const std::string& bytes)
    {
        std::filesystem::create_directories(m_dir / "data");
        std::ofstream(file(), std::ios::binary) << bytes;
    }
    std::string read() const
    {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path m_dir;
    desktop::App m_app;
    std::vector<std::string> m_lines;
};

} // namespace

TEST_F(SetupState, save_writes_sorted_pretty_text_and_creates_the_folder)
{
    OrderedJson state = OrderedJson::object();
    state["version"] = 1;
    state["consent"] = true;
    ASSERT_TRUE(call("save_setup_state", {{"state", state}}).ok);
    EXPECT_EQ(read(), "{\n  \"consent\": true,\n  \"version\": 1\n}");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "data" / "setup.json.tmp"));

    OrderedJson nested = OrderedJson::parse(R"({"steps":{"welcome":"done","llm":"pending"},"empty":{},"list":[],"repair":null})");
    ASSERT_TRUE(call("save_setup_state", {{"state", nested}}).ok);
    EXPECT_EQ(read(), "{\n  \"empty\": {},\n  \"list\": [],\n  \"repair\": null,\n  \"steps\": {\n    \"llm\": \"pending\",\n    \"welcome\": \"done\"\n  }\n}");
    EXPECT_EQ(dump(call("get_setup_state").value), R"({"empty":{},"list":[],"repair":null,"steps":{"llm":"pending","welcome":"done"}})");

    EXPECT_EQ(call("save_setup_state").value.get<std::string>().rfind("invalid args `state` for command `save_setup_state`: ", 0), 0u);
}

TEST_F(SetupState, size_limit_is_65536_bytes_of_text)
{
    // "\"" + n characters + "\"" is the whole pretty text of a string value.
    ASSERT_TRUE(call("save_setup_state", {{"state", std::string(k_max_setup_state - 2, 'x')}}).ok);
    EXPECT_EQ(read().size(), k_max_setup_state);
    auto before = read();
    EXPECT_EQ(call("save_setup_state", {{"state", std::string(k_max_setup_state - 1, 'y')}}).value, "setup state is unexpectedly large");
    EXPECT_EQ(read(), before);
}

TEST_F(SetupState, reading_is_forgiving_and_logged)
{
    struct Case { std::optional<std::string> bytes; const char* answer; const char* log; };
    const Case cases[] = {
        {std::nullopt, "null", "none yet"},
        {"{", "null", "none yet"},
        {"\xff\xfe{}", "null", "none yet"},
        {"5", "5", "found"},
        {"null", "null", "found"},
        {"{} {}", "null", "none yet"},
        {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})", "found"},
    };
    for (auto& c : cases) {
        std::filesystem::remove(file());
        if (c.bytes)
            write(*c.bytes);
        m_lines.clear();
        auto answer = call("get_setup_state");
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(dump(answer.value), c.answer) << c.bytes.value_or("(none)");
        ASSERT_EQ(m_lines.size(), 1u);
        EXPECT_NE(m_lines[0].find(std::string("[app_lib::setup][INFO] first-run setup state: ") + c.log), std::string::npos) << m_lines[0];
    }
}

TEST_F(SetupState, failed_writes_leave_the_record)
{
    write(R"({"version":1})");
    std::filesystem::create_directories(m_dir / "data" / "setup.json.tmp");
    auto failed = call("save_setup_state", {{"state", 2}});
    EXPECT_EQ(failed.value, "cannot write setup state: Is a directory");
    EXPECT_EQ(read(), R"({"version":1})");
    std::filesystem::remove(m_dir / "data" / "setup.json.tmp");

    // A folder in place of setup.json: the temporary file is written, the rename refused, the temporary file removed.
    std::filesystem::remove(file());
    std::filesystem::create_directories(file());
    EXPECT_EQ(call("save_setup_state", {{"state", 2}}).value, "cannot save setup state: Is a directory");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "data" / "setup.json.tmp")) << "no stray temporary file";
    std::filesystem::remove(file());

    // A file where the data folder should be.
    std::filesystem::remove_all(m_dir / "data");
    std::filesystem::create_directories(m_dir);
    std::ofstream(m_dir / "data") << "x";
    auto no_folder = call("save_setup_state", {{"state", 2}});
    EXPECT_EQ(no_folder.value.get<std::string>().rfind("cannot create " + (m_dir / "data").string() + ": ", 0), 0u) << no_folder.value;
}

TEST_F(SetupState, mock_switch_is_exactly_one)
{
    struct Case { const char* value; bool on; };
    const Case cases[] = {{"1", true}, {"0", false}, {"", false}, {"yes", false}, {"true", false}, {" 1", false}, {"1 ", false}, {nullptr, false}};
    for (auto& c : cases) {
        if (c.value)
            ::setenv("ZUVO_MOCK_SETUP", c.value, 1);
        else
            ::unsetenv("ZUVO_MOCK_SETUP");
        EXPECT_EQ(call("setup_mock_enabled").value, c.on) << (c.value ? c.value : "unset");
    }
    ::unsetenv("ZUVO_MOCK_SETUP");
}
