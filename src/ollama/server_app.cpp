// The macOS form of the server installer, over the process runner.
#include "ollama/server_app.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/format.h"
#include "common/process.h"
#include "common/unicode.h"
#include "ollama/server_tree.h"

namespace zuvo::ollama {

namespace fs = std::filesystem;

// A program that ran but exited with a non-zero code is an error just like one that could not
// start, so callers need only one check.
Result<std::string> run_tool(const std::string& program, const std::vector<std::string>& args)
{
    process::Command command(program, args);
    command.stdin_text = "";
    auto out = process::run(command);
    ZUVO_TRY(out);
    // Standard error is kept even on success because codesign writes its display there, and
    // check_server_signature reads the team from it. Each stream is made valid before joining, so
    // a character cut at the end of one cannot merge with the start of the other.
    auto text = unicode::make_valid(out->stdout_text) + unicode::make_valid(out->stderr_text);
    if (out->exit_code != 0)
        return Error(process::failed_text(program, *out, text));
    return text;
}

Result<fs::path> unzip_server_app(const fs::path& archive, const fs::path& installer_folder)
{
    const auto unpacked = installer_folder / "unpacked";
    std::error_code ec;
    // ditto merges into a folder that exists, so files of an earlier unpacking would otherwise end
    // up in the new bundle.
    fs::remove_all(unpacked, ec);
    ZUVO_TRY(run_tool("ditto", {"-x", "-k", archive.string(), unpacked.string()}));
    auto bundle = unpacked / "Ollama.app";
    struct stat st {};
    // ditto succeeds on an archive with other contents too, so its exit code does not show that
    // the bundle was there.
    if (::stat(bundle.c_str(), &st) != 0)
        return Error("the download did not contain Ollama.app");
    return bundle;
}

std::optional<std::string> team_identifier(std::string_view output)
{
    constexpr std::string_view key = "TeamIdentifier=";
    while (!output.empty()) {
        auto nl = output.find('\n');
        auto line = output.substr(0, nl);
        // The last line may lack a newline. npos + 1 wraps to 0, so without this case substr would
        // return the same text again and the loop would never end.
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto trimmed = unicode::trim(line);
        // The key must open the line: "Identifier=x" is passed over, "TeamIdentifier=AB12\r" gives
        // "AB12". An empty value is returned as empty, not as absent.
        if (std::string_view(trimmed).starts_with(key))
            return unicode::trim(std::string_view(trimmed).substr(key.size()));
    }
    return std::nullopt;
}

Result<void> check_server_signature(const fs::path& bundle, std::string_view team_id)
{
    // Verification comes first because the display call below only prints what the signature says.
    if (auto verified = run_tool("codesign", {"--verify", "--deep", "--strict", bundle.string()}); !verified.ok())
        return Error(zuvo::format("signature is not valid: {}", verified.error_text()));
    auto display = run_tool("codesign", {"-dv", "--verbose=4", bundle.string()});
    ZUVO_TRY(display);
    auto team = team_identifier(*display);
    // codesign prints "not set" for a signature without a team, which deserves its own message
    // rather than a mismatch with a team of that name.
    if (!team || team->empty() || *team == "not set")
        return Error("no signing team found");
    if (*team != team_id)
        return Error(zuvo::format("signed by team {}, expected {}", *team, team_id));
    return success();
}

std::vector<fs::path> install_locations(const char* home)
{
    std::vector<fs::path> out {"/Applications"};
    // A null home must not reach fs::path, which would read it as a string.
    if (home)
        out.push_back(fs::path(home) / "Applications");
    return out;
}

Result<fs::path> copy_server_app(const std::vector<fs::path>& locations, const fs::path& bundle)
{
    // This text remains when the list is empty or no folder could be created; otherwise the caller
    // gets the reason of the last copy or swap that failed.
    std::string reason = "no install location is available";
    for (const auto& location : locations) {
        std::error_code ec;
        fs::create_directories(location, ec);
        if (ec)
            continue;
        // The copy goes beside the earlier bundle, which is replaced only once the copy is whole.
        const auto destination = location / "Ollama.app";
        // Being in the same folder keeps both names on one file system, which a rename needs.
        const auto beside = location / ".Ollama.app.new";
        remove_temp_paths({beside});
        auto copied = run_tool("ditto", {bundle.string(), beside.string()});
        if (!copied.ok()) {
            remove_temp_paths({beside});
            reason = copied.error_text();
            continue;
        }
        auto placed = swap_into_place(beside, destination);
        if (!placed.ok()) {
            remove_temp_paths({beside});
            reason = placed.error_text();
            continue;
        }
        return destination;
    }
    return Error(reason);
}

void remove_temp_paths(const std::vector<fs::path>& paths)
{
    for (const auto& p : paths) {
        std::error_code ec;
        // This takes a file, a link or an empty folder; it fails on a filled folder, which the
        // next call removes.
        fs::remove(p, ec);
        fs::remove_all(p, ec);
    }
}

} // namespace zuvo::ollama
