// The model server installer: download with a pinned digest, unpack into staging, check, swap in.
// install_ollama blocks (task pool); the progress throttle belongs to one installation's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "common/test_endpoints.h"
#include "desktop/commands.h"
#include "download/downloader.h"

namespace zuvo::ollama {

inline constexpr const char* k_installer_id = "ollama-installer";

// The InstallError texts.
inline constexpr const char* k_install_no_consent = "Installing Ollama needs your permission first.";
std::string install_verification_error(std::string_view reason); // "The downloaded installer did not pass ..."
std::string install_failed(std::string_view reason);             // "Installing Ollama failed: {}"

// The server's release archive: the pinned build settings, or the test seam's replacement.
ArchiveSource server_archive();

// The payloads of "download:progress" for the installer.
OrderedJson installer_progress_json(std::uint64_t received, std::optional<std::uint64_t> total);
OrderedJson installer_phase_json(std::string_view phase);

using EmitJson = std::function<void(const OrderedJson&)>;

void emit_installer_phase(const EmitJson& emit, std::string_view phase);

// How the archive arrives. A digest mismatch fails with code k_digest_mismatch and the reason as text.
inline constexpr int k_digest_mismatch = 1;
using FetchArchive = std::function<Result<void>(const std::filesystem::path& archive,
                                                const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress)>;

// The archive through the shared downloader with the pinned digest: a verified archive already in
// place is used as it is, a ".part" file is resumed. Fails when no downloader can be built.
Result<FetchArchive> server_archive_fetch(download::DownloaderOptions options = download::DownloaderOptions::for_app());

struct InstallPlan {
    std::filesystem::path installer_folder;      // <app data>/downloads/ollama-installer
    std::optional<std::filesystem::path> home;   // no usable home: nothing
};

// The archive in the installer folder, named after the pinned digest of server_archive()
// ("ollama-linux-amd64-{its first 16 digits}.tar.zst"): a partial download is resumed only by its own pin.
std::filesystem::path server_archive_path(const std::filesystem::path& installer_folder);
inline constexpr const char* k_already_installing = "Ollama is already being installed.";

// The whole installation; answers the path of ~/.local/bin/ollama. Nothing is created without consent.
// Archives and partial downloads of other pins in the installer folder are removed before the fetch.
Result<std::string> install_ollama(bool consent, const InstallPlan&, const FetchArchive&, const EmitJson& emit,
                                   const Clock& clock = Clock::real());

// ollama_install: one installation at a time, into the installer folder of the app data folder.
std::vector<desktop::CommandSpec> install_commands();

} // namespace zuvo::ollama
