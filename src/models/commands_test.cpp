// The three commands as the pages call them: reply shapes and the settings' own model.
#include "models/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/task_pool.h"
#include "support/temp_dir.h"
#include "settings/settings.h"

using namespace zuvo;
namespace fs = std::filesystem;

namespace {

// Drives the catalogue's commands through their table entries, with a hand-built call and app, and
// checks the JSON that comes back. A test hands in a hardware probe, call() finds the entry by
// name and runs its body on the test's own thread, and the outcome is compared with exact keys,
// ids and texts. The app lives as long as the test, so settings put into it affect the later calls
// of that test. Replies without settings therefore have to be collected before any are managed.
class ModelCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Not created yet: the free space is measured at the folder above.
        setenv("ZUVO_DATA_DIR", (m_data / "not-yet").c_str(), 1);
    }

    // Builds the command list anew for each call, so the probe given here is the one the body
    // uses. The call carries a name and no arguments. An unknown name both fails the test and
    // returns a failed outcome, so the caller's own checks still have something to read.
    desktop::Outcome call(const char* name, models::HardwareProbe probe = models::system_probe())
    {
        for (auto& spec : models::commands(std::move(probe))) {
            if (spec.name != name)
                continue;
            // The tier choice and the options list ask the model server: off the main thread.
            EXPECT_EQ(spec.runs, std::string_view(name) == "get_hardware_profile" ? desktop::Runs::Main : desktop::Runs::Task);
            desktop::Call c;
            c.command = name;
            desktop::CommandContext ctx {m_app, c};
            return spec.body(ctx);
        }
        ADD_FAILURE() << name;
        return desktop::Outcome::failure("no such command");
    }

    zuvo::test::TempDir m_dir;
    // Refers into m_dir, so it must stay declared after it: members are initialised in declaration
    // order.
    const fs::path& m_data = m_dir.path;
    desktop::App m_app {std::make_shared<InlineExecutor>()};
};

// Keeps the iteration order, so comparing the vectors also pins the order of the keys.
std::vector<std::string> keys(const OrderedJson& o)
{
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it)
        out.push_back(it.key());
    return out;
}

} // namespace

TEST_F(ModelCommands, hardware_profile_of_this_machine)
{
    auto out = call("get_hardware_profile");
    ASSERT_TRUE(out.ok) << out.value.dump();
    EXPECT_EQ(keys(out.value), (std::vector<std::string> {"ram_bytes", "free_disk_bytes", "cpu_cores", "arch", "os", "gpu"}));
    EXPECT_GT(out.value["ram_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_GT(out.value["free_disk_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_GE(out.value["cpu_cores"].get<std::uint32_t>(), 1u);
    EXPECT_EQ(out.value["os"], "linux");
    EXPECT_EQ(out.value["arch"], "x86_64");
    // Measuring must leave the data folder uncreated, even though its free space was asked for.
    EXPECT_FALSE(fs::exists(m_data / "not-yet"));
}

namespace {

// A profile of a computer with `ram_gib` of memory and ample disk.
models::HardwareProbe injected(double ram_gib)
{
    return [ram_gib]() -> Result<models::HardwareProfile> {
        models::HardwareProfile p;
        // Whole GiB figures convert exactly: 16 gives 17179869184 bytes. The graphics card stays
        // at its default of none.
        p.ram_bytes = static_cast<std::uint64_t>(ram_gib * double(1ull << 30));
        p.free_disk_bytes = 1'000'000'000'000ull;
        p.cpu_cores = 8;
        p.arch = "x86_64";
        p.os = "linux";
        return p;
    };
}

} // namespace

TEST_F(ModelCommands, tier_takes_the_settings_model_and_options_do_not)
{
    auto fits = injected(16), too_small = injected(5);
    auto plain = call("select_model_tier", fits);
    ASSERT_TRUE(plain.ok) << plain.value.dump();
    ASSERT_EQ(plain.value["result"], "tier");
    EXPECT_EQ(plain.value["id"], "mid");
    auto options = call("llm_options_list", fits);
    ASSERT_TRUE(options.ok);
    ASSERT_EQ(options.value.size(), 7u);
    auto refused = call("select_model_tier", too_small);
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(refused.value.dump(),
        R"({"result":"unsupported","why":{"kind":"ram-too-low","ram_gb":5,"min_gb":6},"reason":"This computer has 5 GB of memory; Zuvo needs at least 6 GB."})");

    settings::Settings s;
    s.llm.model_id = "llm-qwen3-8b";
    // From here on the app has a language model of its own. The plain, options and refused replies
    // above are the baseline without it, so they must be taken first.
    m_app.states().manage(std::make_shared<settings::SettingsState>(s));
    auto chosen = call("select_model_tier", fits);
    ASSERT_TRUE(chosen.ok);
    EXPECT_EQ(chosen.value["id"], "mid");
    EXPECT_EQ(chosen.value["llm_model_id"], "llm-qwen3-8b");
    EXPECT_EQ(chosen.value["llm_tag"], "qwen3:8b");
    EXPECT_EQ(chosen.value["memory_needed_bytes"], 6'299'129'501u);
    EXPECT_EQ(call("llm_options_list", fits).value, options.value);
    // The recommended flag follows the tier's default model from the first reply, not the model
    // set in the settings.
    for (const auto& o : options.value) {
        EXPECT_EQ(o["recommended"], o["id"] == plain.value["llm_model_id"]) << o.dump();
    }
    // Unsupported stays unsupported: the settings' model overrides nothing, and the command's body
    // does not even ask for it; with a tier it asks once.
    EXPECT_EQ(call("select_model_tier", too_small).value, refused.value);
    int reads = 0;
    auto model_id = [&reads]() -> std::optional<std::string> {
        ++reads;
        return "llm-qwen3-8b";
    };
    // Calls the body directly with a counting reader, which the table entry gives no way to pass
    // in.
    EXPECT_EQ(models::select_model_tier(too_small, model_id)->dump(), refused.value.dump());
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(models::select_model_tier(fits, model_id)->dump(), chosen.value.dump());
    EXPECT_EQ(reads, 1);
}
