// The launchd form of the listener's start entry: a property list in ~/Library/LaunchAgents and the
// /bin/launchctl sequence. Built everywhere so that it is tested with stand-in programs; the
// application on Linux uses the XDG form. Safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "listener/agent.h"

namespace zuvo::listener {

// The programs the launchd form runs and the executable it names; tests replace them.
struct LaunchdSetup {
    std::string launchctl = "/bin/launchctl";
    std::string id = "/usr/bin/id";
    std::function<Result<std::filesystem::path>()> executable;
};

// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;"; quotes stay.
std::string xml_escape(std::string_view text);
// The 23-line property list of the agent.
std::string agent_plist_text(const std::filesystem::path& executable, const std::string& bundle_identifier);
// $HOME/Library/LaunchAgents/<label>.plist, or "HOME is not set".
Result<std::filesystem::path> agent_plist_path();
// `id -u`: "id -u: {}", "could not read the user id".
Result<std::string> current_uid(const LaunchdSetup&);
// "launchctl: {}", "launchctl {}: {}" (subcommand, trimmed standard error).
Result<void> run_launchctl(const LaunchdSetup&, const std::vector<std::string>& args);

// Writes the file through a temporary one beside it, so a crash never leaves half an entry for login
// to read: "cannot create {}: {}" (the folder) or "cannot write {}: {}" (the file).
Result<void> write_entry(const std::filesystem::path& path, const std::string& text);

// Deletes the entry; one that is not there counts as deleted ("cannot remove {}: {}").
Result<void> remove_entry(const std::filesystem::path& path);

class LaunchdListenerAgent final : public ListenerAgent {
public:
    explicit LaunchdListenerAgent(LaunchdSetup setup);
    Result<void> register_agent(const std::string& bundle_identifier) override;
    Result<void> unregister_agent() override;
    void kick() override;

private:
    LaunchdSetup m_setup;
};

} // namespace zuvo::listener
