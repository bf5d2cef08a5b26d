// The tier choice on a nearly full disk: the data folder on a small file system, the speech models
// installed in it, and the language model held (or not) by the stand-in model server.
#include <gtest/gtest.h>

#include "common/free_space.h"
#include "common/task_pool.h"
#include "models/commands.h"
#include "ollama/commands.h"
#include "support/command_caller.h"
#include "support/scoped_env.h"
#include "support/small_fs.h"
#include "tests/integration/ollama/fake_server.h"

using namespace zuvo;
using namespace zuvo::test;

namespace {

// This computer's disk as measured, with 16 GiB of memory and no graphics card: the "mid" tier.
models::HardwareProbe sixteen_gib()
{
    return []() -> Result<models::HardwareProfile> {
        auto p = models::probe_hardware_for_app();
        ZUVO_TRY(p);
        p->ram_bytes = 16ull << 30;
        p->gpu = models::GpuKind::none();
        return p;
    };
}

// select_model_tier as the dispatcher builds it, for an application whose model server is at `base`.
OrderedJson select_model_tier(const std::string& base)
{
    desktop::App app {std::make_shared<InlineExecutor>()};
    app.states().manage(*ollama::OllamaState::create(base));
    auto out = run_row(app, models::commands(sixteen_gib(), ollama::held_models()), "select_model_tier");
    EXPECT_TRUE(out.ok) << out.value.dump();
    return out.value;
}

} // namespace

TEST(TierOnAFullDisk, an_installed_tier_is_chosen_and_a_missing_model_gets_the_reason)
{
    if (!private_mount_table())
        GTEST_SKIP() << "cannot make a private mount table here (needs root)";
    TempDir dir("tier-disk");
    FakeServer holding(R"({"models":[{"name":"qwen3:4b-instruct-2507-q4_K_M","size":2497293316}]})");
    FakeServer empty(R"({"models":[]})");
    const std::string down = zuvo::format("http://127.0.0.1:{}", free_port());
    write_file(dir.path / "with-server/.local/bin/ollama", "#!/bin/sh\n");

    const std::string no_room = "Zuvo needs about 3.1 GB of free disk space for its models; only 2.1 GB is free.";
    struct Case {
        const char* name;
        const char* size;
        std::string server;
        const char* home; // where the server program may be installed
        std::string outcome;
    };
    const Case cases[] = {
        {"2 GiB free, every model installed", "2g", holding.base, "no-server", "mid"},
        {"4.6 GB free, every model installed: not a smaller tier to set up", "4600000000", holding.base, "no-server", "mid"},
        {"2 GiB free, the language model missing", "2g", empty.base, "no-server", no_room},
        {"2 GiB free, no server and none installed", "2g", down, "no-server", no_room},
        {"2 GiB free, the installed server not running yet", "2g", down, "with-server", "mid"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = dir.path / ("data-" + std::to_string(n++));
        fs::create_directories(data);
        SmallFs disk(data, c.size);
        if (!disk.mounted())
            GTEST_SKIP() << "cannot mount a small file system here";
        for (const char* id : {"stt-final-whisper-base-en", "stt-stream-zipformer-en-2023-06-26"})
            write_file(data / "models" / id / ".complete", "");
        ScopedEnv data_dir("ZUVO_DATA_DIR", data.string());
        ScopedEnv home("HOME", (dir.path / c.home).string());
        if (c.server == down && std::string_view(c.home) == "no-server" && ollama::find_ollama())
            continue; // a server program installed for the whole machine: this computer cannot show the case

        auto reply = select_model_tier(c.server);
        if (reply["result"] == "tier") {
            EXPECT_EQ(reply["id"].get<std::string>(), c.outcome);
            EXPECT_EQ(reply["disk_needed_bytes"], 0u) << "nothing is left to download";
            EXPECT_EQ(reply["installed_bytes"], 3'286'125'063u);
            continue;
        }
        EXPECT_EQ(reply["reason"].get<std::string>(), c.outcome) << reply.dump();
        EXPECT_EQ(reply["why"]["kind"], "disk-too-small");
        EXPECT_EQ(reply["why"]["needed_bytes"], 3'149'281'452u) << "1.5 times the low tier's language model alone";
        EXPECT_EQ(reply["why"]["available_bytes"], *free_space(data));
    }
}
