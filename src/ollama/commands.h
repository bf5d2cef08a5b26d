// The model server commands: status, start, installed models; and the stop of the started server at exit.
// The command bodies block: they run on the task pool, except stop_started_server (main thread, at exit).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "desktop/commands.h"
#include "models/commands.h"
#include "ollama/ollama_state.h"

namespace zuvo::ollama {

// ollama_status, ollama_start, ollama_has, ollama_list, ollama_pull, ollama_cancel_pull and ollama_install.
std::vector<desktop::CommandSpec> commands();

// Where the server program may be installed, in the order they are tried: <home>/.local/bin/ollama
// (left out without a usable home: HOME, else USERPROFILE, absolute only), /usr/local/bin/ollama,
// /usr/bin/ollama.
std::vector<std::filesystem::path> ollama_candidates(const char* home, const char* userprofile);
// The home folder of those rules: HOME, else USERPROFILE, absolute only.
std::optional<std::filesystem::path> usable_home(const char* home, const char* userprofile);
// The home folder the server is found and installed in: that of the environment's HOME or USERPROFILE,
// else the one every other folder of the application comes from (home_dir: the password database's).
std::optional<std::filesystem::path> server_home();
// The candidates under server_home.
std::vector<std::filesystem::path> ollama_candidates();

// The first candidate that exists (links followed).
std::optional<std::filesystem::path> find_ollama(const std::vector<std::filesystem::path>& candidates);
std::optional<std::filesystem::path> find_ollama();

// The program inside an application bundle ("X.app" runs X.app/Contents/Resources/ollama), else the path.
std::filesystem::path server_program(const std::filesystem::path& found);
// OLLAMA_HOST for a base address: the address without its leading "http://" and "https://".
std::string ollama_host_value(std::string_view base);

// The link target of the server that the installer put in place: <home>/.local/bin/ollama -> this.
inline constexpr const char* k_installed_server_link = "../opt/ollama/bin/ollama";
// The server Zuvo installed under `home` was removed: its link is there, and what it names is not.
bool installed_server_removed(const std::optional<std::filesystem::path>& home);

// {"state": "running", "version"} / {"state": "installed", "path"} / {"state": "missing"}. Unless
// running, "port_held": true follows when another program answers HTTP at `base`; and "missing" has
// "removed": true when `removed` (the server Zuvo installed was taken away).
Result<OrderedJson> ollama_status(const std::string& base, const std::optional<std::filesystem::path>& found,
                                  bool removed = false);

struct StartTiming {
    std::chrono::milliseconds pause {250};
    int max_pauses = 80; // 20 s of pauses
    const Clock* clock = &Clock::real();
};

// "started" or "already-running". A server that never answers is killed and reaped; after any
// failure no child is left and the slot is as it was. Concurrent starts run one after another.
Result<std::string> start_ollama(OllamaState&, const std::filesystem::path& found, const StartTiming& = {});

// Kills and reaps the server this application started, if any, and logs that it did.
void stop_started_server(OllamaState&);

Result<bool> ollama_has(const std::string& base, const std::string& tag);

// What the server at `base` holds, for the tier choice: a test of a tag (compared in normalized form).
// A server that cannot be asked (it does not answer, or its answer cannot be read) cannot say while
// a server program is among `candidates`; without one, it holds nothing.
std::optional<models::HoldsTag> held_models(const std::string& base, const std::vector<std::filesystem::path>& candidates);
// The same for the application's server and the usual candidates.
models::HeldModels held_models();
Result<OrderedJson> ollama_list(const std::string& base);

} // namespace zuvo::ollama
