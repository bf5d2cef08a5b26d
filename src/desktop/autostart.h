// Start at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<name>.desktop) for this executable.
// Safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/commands.h"

namespace zuvo::desktop {

class Autostart {
public:
    // `name` names the entry file and the entry; `args` follow the executable on its Exec line.
    Autostart(std::string name, std::filesystem::path executable, std::vector<std::string> args = {});

    Result<void> enable() const;   // writes (or refreshes) the entry atomically
    Result<void> disable() const;  // removes it; a missing entry is fine
    Result<bool> is_enabled() const;
    // Rewrites the entry when it is this one as an older version wrote it (without TryExec); an entry
    // written otherwise (another program, the user's edits) stays. Answers whether it rewrote it.
    Result<bool> refresh() const;
    Result<std::filesystem::path> entry_path() const;

    // The Exec value, quoted as desktop entries require.
    std::string exec_line() const;
    // The whole entry as enable() writes it.
    std::string entry_text() const;

private:
    std::string try_exec_line() const;

    std::string m_name;
    std::filesystem::path m_executable;
    std::vector<std::string> m_args;
};

// The folder of autostart entries: $XDG_CONFIG_HOME/autostart when that is an absolute path, else
// autostart in the home folder's .config (home_dir: HOME, else the password database's).
Result<std::filesystem::path> autostart_dir();

// The path the running executable was started from (/proc/self/exe), also after an upgrade renamed a
// new program file over it: then it names the new program, not the deleted file this process runs.
Result<std::filesystem::path> current_executable();

// The pages' calls "enable", "disable" (null) and "is_enabled" (boolean).
std::function<void(Call, Responder)> autostart_handler(std::shared_ptr<Autostart>, std::string what);

} // namespace zuvo::desktop
