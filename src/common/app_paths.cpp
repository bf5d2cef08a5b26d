// The per-user folders: ZUVO_DATA_DIR, else $XDG_DATA_HOME, else ~/.local/share, with the bundle identifier.
#include "common/app_paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "common/file_io.h"
#include "common/format.h"
#include "common/log.h"

namespace zuvo {

namespace {

// Unset, empty and relative values all count as absent. The value is copied, since a later setenv
// may invalidate what getenv returned.
std::optional<std::string> absolute_env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return std::nullopt;
    return std::string(value);
}

} // namespace

Result<std::filesystem::path> home_dir()
{
    if (auto home = absolute_env("HOME"))
        return std::filesystem::path(*home);
    // A service started without HOME still has a passwd entry.
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A user without an entry gives a return of 0 with `found` null, so both are checked. The
    // strings of `pw` live in `buffer`; the path copies the folder before the buffer goes.
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir && found->pw_dir[0] == '/')
        return std::filesystem::path(found->pw_dir);
    return Error("HOME is not set, and the password database gives no home folder");
}

Result<std::filesystem::path> user_config_dir()
{
    // No bundle identifier is added here; app_config_dir() is the variant that appends it.
    if (auto config = absolute_env("XDG_CONFIG_HOME"))
        return std::filesystem::path(*config);
    auto home = home_dir();
    ZUVO_TRY(home);
    return *home / ".config";
}

Result<std::filesystem::path> app_data_dir()
{
    // The override is taken as the whole path, without the identifier: /tmp/x stays /tmp/x,
    // whereas XDG_DATA_HOME=/x gives /x followed by the identifier.
    if (auto override_dir = absolute_env("ZUVO_DATA_DIR"))
        return std::filesystem::path(*override_dir);
    if (auto data_home = absolute_env("XDG_DATA_HOME"))
        return std::filesystem::path(*data_home) / k_bundle_identifier;
    if (auto home = home_dir(); home.ok())
        return *home / ".local" / "share" / k_bundle_identifier;
    return Error("no app data directory: neither XDG_DATA_HOME nor HOME is set to an absolute path");
}

namespace {

// $XDG_{kind}_HOME/<id>, else ~/<fallback>/<id>.
Result<std::filesystem::path> xdg_app_dir(const char* variable, const char* fallback, const char* what)
{
    // `variable` is both looked up and named in the error, while `what` serves the error text
    // alone.
    if (auto base = absolute_env(variable))
        return std::filesystem::path(*base) / k_bundle_identifier;
    if (auto home = home_dir(); home.ok())
        return *home / fallback / k_bundle_identifier;
    return Error(format("no app {} directory: neither {} nor HOME is set to an absolute path", what, variable));
}

} // namespace

Result<std::filesystem::path> app_config_dir() { return xdg_app_dir("XDG_CONFIG_HOME", ".config", "config"); }
Result<std::filesystem::path> app_cache_dir() { return xdg_app_dir("XDG_CACHE_HOME", ".cache", "cache"); }

Result<std::filesystem::path> create_dir(const std::filesystem::path& dir)
{
    ZUVO_TRY(create_private_folders(dir));
    return dir;
}

Result<std::filesystem::path> ensure_app_data_dir()
{
    auto dir = app_data_dir();
    if (!dir.ok())
        return dir;
    // Creation comes first, because make_private() fails on a folder that does not exist.
    ZUVO_TRY(create_dir(*dir));
    // Folders of earlier versions were made for everyone to read.
    auto tightened = make_private(*dir, k_web_data_folder);
    // The value is true only when some mode was changed, so the notice appears when something was
    // closed and a later call with nothing to close stays quiet.
    if (!tightened.ok())
        log::warn("app_lib", "{}", tightened.error_text());
    else if (*tightened)
        log::info("app_lib", "{} and everything in it are now private to this user", dir->string());
    return dir;
}

Result<std::filesystem::path> app_log_dir()
{
    // Going through app_data_dir() makes the logs follow ZUVO_DATA_DIR as well.
    auto dir = app_data_dir();
    if (!dir.ok())
        return dir;
    return *dir / "logs";
}

} // namespace zuvo
