#include "listener/agent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"

namespace fs = std::filesystem;
using namespace zuvo;

namespace {

struct Env {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Env()
    {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
    }
};

} // namespace

TEST(ListenerHandOver, nothing_starts_without_an_entry_and_home_unset_is_one_warning)
{
    char tmpl[] = "/tmp/zuvo-agent-XXXXXX";
    fs::path root = mkdtemp(tmpl);
    std::vector<std::string> lines;
    log::set_capture([&](const std::string& l) { lines.push_back(l); });
    {
        Env env;
        env.set("ZUVO_DATA_DIR", (root / "data").c_str());
        env.set("XDG_CONFIG_HOME", (root / "config").c_str());
        EXPECT_EQ(*listener::agent_entry_path(), root / "config" / "autostart" / "com.rudozediziviz.zuvo.summon-listener.desktop");
        listener::hand_summon_to_listener(); // no entry installed: nothing, silently
        EXPECT_FALSE(fs::exists(root / "data")) << "the hand-over never creates the data folder";
        EXPECT_TRUE(lines.empty());

        env.set("XDG_CONFIG_HOME", nullptr);
        env.set("HOME", nullptr);
        listener::hand_summon_to_listener();
    }
    log::set_capture({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[app_lib::listener::agent][WARN] summon listener could not be started: HOME is not set"), std::string::npos)
        << lines[0];
    fs::remove_all(root);
}
