// The macOS form of the server installer: the app bundle unpacked with ditto, its signature and team
// checked with codesign, copied into the first Applications folder that takes it. Blocking; any thread.
// The Linux build installs the release archive instead (server_tree.h); this form is built and tested
// with stand-in programs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zuvo::ollama {

// Runs `program` (found through PATH) to its end with empty input; answers its standard output
// followed by its standard error. "could not run {}: {}" / "{} failed ({}): {}".
Result<std::string> run_tool(const std::string& program, const std::vector<std::string>& args);

// `installer_folder`/unpacked/Ollama.app, unpacked afresh from the ZIP archive.
Result<std::filesystem::path> unzip_server_app(const std::filesystem::path& archive, const std::filesystem::path& installer_folder);

// The value of the first "TeamIdentifier=" line of codesign's display, trimmed; nothing when absent.
std::optional<std::string> team_identifier(std::string_view output);

// The bundle's signature holds, and it is signed by `team_id`.
Result<void> check_server_signature(const std::filesystem::path& bundle, std::string_view team_id);

// "/Applications", then <home>/Applications when a home is given.
std::vector<std::filesystem::path> install_locations(const char* home);

// Copies the bundle to the first location that takes it, as a sibling first and then put in place,
// so a failed copy leaves the earlier Ollama.app as it was. Answers the destination.
Result<std::filesystem::path> copy_server_app(const std::vector<std::filesystem::path>& locations, const std::filesystem::path& bundle);

// Removes each path, file or folder; failures are ignored.
void remove_temp_paths(const std::vector<std::filesystem::path>& paths);

} // namespace zuvo::ollama
