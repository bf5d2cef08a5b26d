// The model server commands: finding the program, status, start with readiness polling, installed models.
#include "ollama/commands.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

#include "common/app_paths.h"
#include "common/format.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/unicode.h"
#include "desktop/app.h"
#include "ollama/installer.h"
#include "ollama/pull.h"

namespace zuvo::ollama {

namespace fs = std::filesystem;
using desktop::CommandContext;
using desktop::Outcome;
using desktop::Runs;

namespace {

constexpr std::string_view k_log_target = "app_lib::ollama::commands";

} // namespace

std::optional<fs::path> usable_home(const char* home, const char* userprofile)
{
    // An unset, empty or relative home would name a place relative to the working folder.
    const char* chosen = home ? home : userprofile;
    // HOME alone decides once it is set: with HOME="" and USERPROFILE="/win/u" the result is
    // nullopt. Reading chosen[0] of an empty string gives its terminator, so no length test is
    // needed.
    if (chosen && chosen[0] == '/')
        return fs::path(chosen);
    return std::nullopt;
}

std::vector<fs::path> ollama_candidates(const char* home, const char* userprofile)
{
    std::vector<fs::path> out;
    if (auto chosen = usable_home(home, userprofile))
        out.push_back(*chosen / ".local/bin/ollama");
    // The system folders come after the home folder, so a user's own install wins in find_ollama.
    out.emplace_back("/usr/local/bin/ollama");
    out.emplace_back("/usr/bin/ollama");
    return out;
}

std::optional<fs::path> server_home()
{
    if (auto chosen = usable_home(std::getenv("HOME"), std::getenv("USERPROFILE")))
        return chosen;
    // Reached when the environment gives no absolute path. If this lookup fails too, only the
    // system folders remain as candidates.
    if (auto home = home_dir(); home.ok())
        return *home;
    return std::nullopt;
}

std::vector<fs::path> ollama_candidates()
{
    auto home = server_home();
    // The pointer stays valid through the call because `home` is a local. The path passes
    // usable_home again there, so a relative one would add no candidate.
    return ollama_candidates(home ? home->c_str() : nullptr, nullptr);
}

std::optional<fs::path> find_ollama(const std::vector<fs::path>& candidates)
{
    for (const auto& c : candidates) {
        struct stat st {};
        // stat follows links, so a dangling link counts as absent. Any other failure, such as a
        // folder that may not be searched, also moves on to the next candidate.
        if (::stat(c.c_str(), &st) == 0)
            return c;
    }
    return std::nullopt;
}

std::optional<fs::path> find_ollama() { return find_ollama(ollama_candidates()); }

fs::path server_program(const fs::path& found)
{
    auto name = found.filename().native();
    auto dot = name.rfind('.');
    // The npos test is needed: npos + 1 wraps to 0, so a file named plainly "app" would otherwise
    // match as a bundle. For "Ollama.app" the dot is at 6 and the rest is "app".
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app")
        return found / "Contents/Resources/ollama";
    return found;
}

std::string ollama_host_value(std::string_view base)
{
    // Shortens the captured view itself, so the second call goes on where the first stopped.
    // substr clamps its length, so a base shorter than the prefix just compares unequal.
    auto strip = [&base](std::string_view prefix) {
        while (base.substr(0, prefix.size()) == prefix)
            base.remove_prefix(prefix.size());
    };
    strip("http://");
    strip("https://");
    return std::string(base);
}

bool installed_server_removed(const std::optional<fs::path>& home)
{
    if (!home)
        return false;
    std::error_code ec;
    const auto link = *home / ".local/bin/ollama";
    // Fails when the path is absent or is not a link, and the error code then makes the answer
    // false instead of throwing.
    auto target = fs::read_symlink(link, ec);
    // The link text must match exactly, so a dangling link to some other place is not taken for
    // the installer's. exists() follows the link, so it is false once the target is gone.
    return !ec && target == k_installed_server_link && !fs::exists(link, ec);
}

namespace {

// A failed version probe that still got an answer (HTTP or not): some other program serves that address.
bool answered_by_another(const Result<std::string>& probe)
{
    return !probe.ok() && probe.error().code != k_no_connection && probe.error().code != k_no_answer;
}

// A failed version probe that found something listening, even silent: the port is not free.
bool port_taken(const Result<std::string>& probe) { return !probe.ok() && probe.error().code != k_no_connection; }

} // namespace

Result<OrderedJson> ollama_status(const std::string& base, const std::optional<fs::path>& found, bool removed)
{
    auto client = new_ollama_client(base);
    ZUVO_TRY(client);
    OrderedJson out = OrderedJson::object();
    auto version = ollama_version(*client);
    // An answering server settles the state, whether or not a program was found on disk.
    if (version.ok()) {
        out["state"] = "running";
        out["version"] = *version;
        return out;
    }
    if (!found) {
        out["state"] = "missing";
    } else {
        // The path becomes a JSON string, and writing JSON fails on bytes that are not UTF-8, so
        // such a path is refused here with a clear error.
        if (!unicode::is_valid_utf8(found->native()))
            return Error("path contains invalid UTF-8 characters");
        out["state"] = "installed";
        out["path"] = found->native();
    }
    // The probe has failed by this point, so its error code tells whether something else answered
    // at the address.
    if (answered_by_another(version))
        out["port_held"] = true;
    if (!found && removed)
        out["removed"] = true;
    return out;
}

Result<std::string> start_ollama(OllamaState& state, const fs::path& found, const StartTiming& timing)
{
    // Held through the whole wait for readiness: a second start blocks here, then finds the server
    // answering and returns "already-running" instead of spawning another.
    std::lock_guard start_lock(state.start_mutex());
    auto program = server_program(found);
    const auto& client = state.client();
    if (ollama_version(client).ok())
        return std::string("already-running");

    process::Command command(program.native(), {"serve"});
    command.env_set["OLLAMA_HOST"] = ollama_host_value(client.base);
    auto spawned = process::Child::spawn(command);
    if (!spawned.ok())
        return Error(zuvo::format("could not start Ollama: {}", path_error_text("run", program, spawned.error())));
    process::Child child = std::move(spawned).value();

    // Each round probes, looks whether the child ended, checks the limit and then sleeps. With 80
    // pauses allowed that makes up to 81 probes, the last one after the final pause. Time spent in
    // the probes is not counted towards the limit.
    for (int pauses = 0;; ++pauses) {
        if (ollama_version(client).ok())
            break;
        if (auto ended = child.try_wait()) {
            // A server that could not have its port says so; the cause is the program that holds it.
            if (port_taken(ollama_version(client)))
                return Error(zuvo::format("Ollama stopped right after starting ({}): another program is using its port {}.",
                                          process::status_words(*ended), ollama_host_value(client.base)));
            return Error(zuvo::format("Ollama stopped right after starting ({}).", process::status_words(*ended)));
        }
        if (pauses >= timing.max_pauses) {
            child.kill_and_reap();
            // The default 250 ms times 80 is 20000 ms, reported as 20 seconds. The cast drops
            // fractions, so 1500 ms would read as 1.
            auto limit = std::chrono::duration_cast<std::chrono::seconds>(timing.pause * timing.max_pauses);
            return Error(zuvo::format("Ollama did not become ready within {} seconds.", limit.count()));
        }
        timing.clock->sleep_for(timing.pause);
    }
    // Only a child that became ready is handed to the state; the failure paths above return
    // without touching it.
    state.put_child(std::move(child));
    return std::string("started");
}

void stop_started_server(OllamaState& state)
{
    auto child = state.take_child();
    // Nothing is held when the server was already running before ollama_start, so a server started
    // elsewhere is left alone and nothing is logged.
    if (!child)
        return;
    child->kill_and_reap();
    child.reset();
    log::info(k_log_target, "stopped the Ollama server that Zuvo started");
}

namespace {

// The tags of the models the server at `base` holds, normalized.
Result<std::vector<std::string>> held_tags(const std::string& base)
{
    auto client = new_ollama_client(base);
    ZUVO_TRY(client);
    auto tags = list_local_models(*client);
    ZUVO_TRY(tags);
    std::vector<std::string> held;
    // Stored in normalized form once, so a lookup has to normalize only the tag it is asked for.
    for (const auto& m : tags->models)
        held.push_back(normalize_tag(m.name));
    return held;
}

} // namespace

Result<bool> ollama_has(const std::string& base, const std::string& tag)
{
    auto held = held_tags(base);
    ZUVO_TRY(held);
    // Both sides are normalized, so asking for "Granite4" finds a model listed as
    // "granite4:latest".
    return std::find(held->begin(), held->end(), normalize_tag(tag)) != held->end();
}

std::optional<models::HoldsTag> held_models(const std::string& base, const std::vector<fs::path>& candidates)
{
    auto held = held_tags(base);
    if (!held.ok()) {
        // The program is there but its models could not be read, so the answer is "unknown" and
        // not "none".
        if (find_ollama(candidates))
            return std::nullopt;
        return models::holds_nothing();
    }
    // The function owns a snapshot of the list: models pulled or removed later do not show until
    // held_models is called again.
    return models::HoldsTag([held = std::move(held).value()](const std::string& tag) {
        return std::find(held.begin(), held.end(), normalize_tag(tag)) != held.end();
    });
}

models::HeldModels held_models()
{
    return [](desktop::App& app) {
        // The server is asked when the returned function runs, not when it is made. Without a
        // registered state the default address is used.
        auto state = app.states().try_get<OllamaState>();
        return held_models(state ? state->client().base : std::string(k_ollama_base), ollama_candidates());
    };
}

Result<OrderedJson> ollama_list(const std::string& base)
{
    auto client = new_ollama_client(base);
    ZUVO_TRY(client);
    auto tags = list_local_models(*client);
    ZUVO_TRY(tags);
    return local_models_to_json(tags->models);
}

std::vector<desktop::CommandSpec> commands()
{
    std::vector<desktop::CommandSpec> rows = {
        {"ollama_status", Runs::Task, [](CommandContext& ctx) {
             // Looked up on each call, so a program installed or removed while the application
             // runs is noticed.
             auto found = find_ollama();
             auto base = ctx.app.state<OllamaState>()->client().base;
             // The removed check runs only when no candidate was found; a program in a system
             // folder therefore hides a broken link in the home folder.
             return Outcome::value_of(ollama_status(base, found, !found && installed_server_removed(server_home())));
         }},
        {"ollama_start", Runs::Task, [](CommandContext& ctx) {
             auto found = find_ollama();
             if (!found)
                 return Outcome::failure("Ollama is not installed.");
             return Outcome::value_of(start_ollama(*ctx.app.state<OllamaState>(), *found));
         }},
        {"ollama_has", Runs::Task, {{"tag", desktop::ArgKind::Text}}, [](CommandContext& ctx) {
             ZUVO_ARG(tag, desktop::arg_string(ctx.call, "tag"));
             auto base = ctx.app.state<OllamaState>()->client().base;
             return Outcome::value_of(ollama_has(base, tag));
         }},
        {"ollama_list", Runs::Task, [](CommandContext& ctx) {
             auto base = ctx.app.state<OllamaState>()->client().base;
             return Outcome::value_of(ollama_list(base));
         }},
    };
    // The loop keeps the returned temporary alive until it ends, so its rows can be moved out
    // rather than copied.
    for (auto& row : pull_commands())
        rows.push_back(std::move(row));
    for (auto& row : install_commands())
        rows.push_back(std::move(row));
    return rows;
}

} // namespace zuvo::ollama
