// Single-instance enforcement: an flock'ed file plus a Unix socket in the per-user runtime folder.
// The first start holds the lock and listens; a later start hands its arguments over and ends.
// Thread affinity: acquire() on the UI thread while the application is built; the handler runs on
// the UI thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/result.h"

namespace zuvo::desktop {

class App;

struct InstanceMessage {
    std::vector<std::string> args; // without the program name
    std::string cwd;
};

using SecondInstanceHandler = std::function<void(App&, InstanceMessage)>;

// $XDG_RUNTIME_DIR/com.rudozediziviz.zuvo, else the folder "instance" in the user's own cache folder
// of the application ($XDG_CACHE_HOME/com.rudozediziviz.zuvo, made 0700 when missing); created 0700
// and refused unless it is a real folder of ours that nobody else may enter. A socket path too long
// for an address is reached through the folder (/proc/self/fd).
Result<std::filesystem::path> instance_dir();
// Creates `dir` (0700) when missing and checks owner and mode.
Result<std::filesystem::path> checked_private_dir(const std::filesystem::path& dir);

class SingleInstance {
public:
    enum class Role { Primary, Secondary };

    // Takes the instance lock in `dir`. As the primary, listens for later starts and calls `handler`
    // on the UI thread for each. As a secondary, hands `mine` to the primary (waiting a few seconds
    // for it to answer) and returns with role Secondary; failing to reach it is an error.
    static Result<std::unique_ptr<SingleInstance>> acquire(App&, const std::filesystem::path& dir, const InstanceMessage& mine,
        SecondInstanceHandler handler);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const { return m_role; }

    struct Listener;

private:
    SingleInstance() = default;
    Role m_role = Role::Primary;
    UniqueFd m_lock;
    std::filesystem::path m_socket_path;
    std::unique_ptr<Listener> m_listener;
};

} // namespace zuvo::desktop
