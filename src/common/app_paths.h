// The per-user folders of the application: $XDG_DATA_HOME/com.rudozediziviz.zuvo and its logs/.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace zuvo {

inline constexpr const char* k_bundle_identifier = "com.rudozediziviz.zuvo";

// The user's home folder: HOME when it is an absolute path, else the one the password database gives
// this user (a service or a desktop start may come without HOME). Every per-user folder is found
// from it. Fails with "HOME is not set, and the password database gives no home folder".
Result<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
Result<std::filesystem::path> user_config_dir();

// The application data folder, not created ("no app data directory: {}" when HOME and
// XDG_DATA_HOME are both unusable). ZUVO_DATA_DIR overrides it for tests.
Result<std::filesystem::path> app_data_dir();
// The same folder, created with its missing parents (0700) on every call ("cannot create {}: {}").
// It and the application's own files in it are made private (make_private; WebKit's folder is closed,
// its contents left as WebKit makes them); a failure of that is a warning, not an error.
Result<std::filesystem::path> ensure_app_data_dir();
// The web views' data folder inside the data folder.
inline constexpr const char* k_web_data_folder = "webkit";
// $XDG_CONFIG_HOME/<id> and $XDG_CACHE_HOME/<id> (home-folder defaults), not created.
Result<std::filesystem::path> app_config_dir();
Result<std::filesystem::path> app_cache_dir();
// The log folder (logs/ inside the data folder), not created.
Result<std::filesystem::path> app_log_dir();
// Creates `dir` with its missing parents, each 0700 ("cannot create {}: {}" with the path and the
// system error).
Result<std::filesystem::path> create_dir(const std::filesystem::path& dir);

} // namespace zuvo
