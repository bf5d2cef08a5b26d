// The launchd form of the listener's start entry.
#include "listener/agent_launchd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/file_io.h"
#include "common/log.h"
#include "common/process.h"
#include "common/unicode.h"
#include "desktop/autostart.h"

namespace zuvo::listener {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_target = "app_lib::listener::agent";

// The one place that builds a job's target, so print, bootout, kickstart and kick all name the
// same job: uid "501" gives "gui/501/" followed by the label. bootstrap takes the bare domain
// "gui/501" and the file instead.
std::string service_target(const std::string& uid) { return zuvo::format("gui/{}/{}", uid, k_agent_label); }

// Standard input is the null device when no text is given.
process::Command quiet(const std::string& program, std::vector<std::string> args) { return process::Command(program, std::move(args)); }

} // namespace

// Reads the input once and never looks at its own output, so an ampersand it inserts is not
// escaped again. Quotes may stay because the property list puts the result between tags, not into
// attributes.
std::string xml_escape(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// The same arguments must give the same bytes: register_agent compares this text with the
// installed file, so a change of wording or spacing here makes each installed list count as
// changed, and it is rewritten and reloaded at the next registration.
std::string agent_plist_text(const fs::path& executable, const std::string& bundle_identifier)
{
    // A path may hold bytes that are not UTF-8, while the list declares UTF-8; they are made valid
    // first, then escaped.
    std::string exe = xml_escape(unicode::make_valid(executable.string()));
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "  <key>Label</key>\n"
           "  <string>" + std::string(k_agent_label) + "</string>\n"
           "  <key>ProgramArguments</key>\n"
           "  <array>\n"
           "    <string>" + exe + "</string>\n"
           "    <string>--summon-listener</string>\n"
           "  </array>\n"
           "  <key>RunAtLoad</key>\n"
           "  <true/>\n"
           "  <key>ProcessType</key>\n"
           "  <string>Interactive</string>\n"
           "  <key>LimitLoadToSessionType</key>\n"
           "  <string>Aqua</string>\n"
           "  <key>AssociatedBundleIdentifiers</key>\n"
           "  <array>\n"
           "    <string>" + xml_escape(bundle_identifier) + "</string>\n"
           "  </array>\n"
           "</dict>\n"
           "</plist>\n";
}

Result<fs::path> agent_plist_path()
{
    const char* home = std::getenv("HOME");
    if (!home || !unicode::is_valid_utf8(home))
        return Error("HOME is not set");
    return fs::path(home) / "Library/LaunchAgents" / (std::string(k_agent_label) + ".plist");
}

Result<std::string> current_uid(const LaunchdSetup& setup)
{
    auto ran = process::run(quiet(setup.id, {"-u"}));
    if (!ran.ok())
        return Error(zuvo::format("id -u: {}", ran.error_text()));
    // `id` ends its output with a newline, which would otherwise land inside the launchctl target.
    std::string uid = unicode::trim(unicode::make_valid(ran->stdout_text));
    if (uid.empty())
        return Error("could not read the user id");
    return uid;
}

Result<void> run_launchctl(const LaunchdSetup& setup, const std::vector<std::string>& args)
{
    auto ran = process::run(quiet(setup.launchctl, args));
    if (!ran.ok())
        return Error(zuvo::format("launchctl: {}", ran.error_text()));
    // launchctl ran but refused, so the text names the subcommand and its standard error; the
    // error above is for a run that failed as such. The check for empty args keeps args[0] from
    // reading past an empty vector.
    if (!ran->success())
        return Error(zuvo::format("launchctl {}: {}", args.empty() ? std::string() : args[0],
                                  unicode::trim(unicode::make_valid(ran->stderr_text))));
    return success();
}

Result<void> write_entry(const fs::path& path, const std::string& text)
{
    ReplaceStep step = ReplaceStep::None;
    auto written = replace_atomically(path, text, 0644, &step);
    if (written.ok())
        return success();
    // The folder's error already has its own text and passes through unchanged; a failure at
    // another step is worded here and keeps its error code.
    if (step == ReplaceStep::Folder)
        return written;
    return Error(zuvo::format("cannot write {}: {}", path.string(), errno_text(written.error().code)), written.error().code);
}

Result<void> remove_entry(const fs::path& path)
{
    std::error_code ec;
    // fs::remove also answers false, with no error set, when the file was not there, so false
    // alone is no failure.
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        return Error(zuvo::format("cannot remove {}: {}", path.string(), ec.message()));
    return success();
}

LaunchdListenerAgent::LaunchdListenerAgent(LaunchdSetup setup) : m_setup(std::move(setup))
{
    // A default LaunchdSetup has an empty function here, and calling that would throw.
    if (!m_setup.executable)
        m_setup.executable = desktop::current_executable;
}

// The executable, the home folder and the user id are all found before anything is changed, so a
// failure in one of them leaves the installed list and the loaded job as they were.
Result<void> LaunchdListenerAgent::register_agent(const std::string& bundle_identifier)
{
    auto exe = m_setup.executable();
    if (!exe.ok())
        return Error(zuvo::format("cannot find Zuvo: {}", exe.error_text()));
    auto path = agent_plist_path();
    ZUVO_TRY(path);
    std::string text = agent_plist_text(*exe, bundle_identifier);
    auto uid = current_uid(m_setup);
    ZUVO_TRY(uid);
    std::string domain = zuvo::format("gui/{}", *uid);
    std::string target = service_target(*uid);
    std::string file = unicode::make_valid(path->string());

    auto current = read_file(*path, text.size()); // a longer file differs, and is not read whole
    // A file that cannot be read, as on a first installation, counts as changed and takes the
    // writing branch.
    bool unchanged = current.ok() && unicode::is_valid_utf8(*current) && *current == text;
    Result<void> started;
    if (unchanged) {
        // print serves as the question whether the job is loaded; bootstrap fails for a job that
        // already is, so it runs only when print fails.
        if (!run_launchctl(m_setup, {"print", target}).ok())
            ZUVO_TRY(run_launchctl(m_setup, {"bootstrap", domain, file}));
        // Without -k, kickstart leaves a listener that is already running alone.
        started = run_launchctl(m_setup, {"kickstart", target});
    } else {
        // launchd keeps the definition it loaded, so the old job must go before bootstrap can
        // bring in the new file. If bootstrap fails, the list stays; the next registration finds
        // it unchanged, sees that print fails and bootstraps again.
        ZUVO_TRY(write_entry(*path, text));
        (void)run_launchctl(m_setup, {"bootout", target}); // not loaded on a first installation
        ZUVO_TRY(run_launchctl(m_setup, {"bootstrap", domain, file}));
        started = run_launchctl(m_setup, {"kickstart", target});
    }
    ZUVO_TRY(started);
    log::info(k_target, "summon listener registered");
    return success();
}

Result<void> LaunchdListenerAgent::unregister_agent()
{
    auto uid = current_uid(m_setup);
    ZUVO_TRY(uid);
    std::string target = service_target(*uid);
    // Asked first so that a job that is not loaded is no error. A failing bootout returns before
    // the file is removed, so the entry stays and the call can be repeated.
    if (run_launchctl(m_setup, {"print", target}).ok())
        ZUVO_TRY(run_launchctl(m_setup, {"bootout", target}));
    auto path = agent_plist_path();
    ZUVO_TRY(path);
    ZUVO_TRY(remove_entry(*path));
    log::info(k_target, "summon listener stopped and unregistered");
    return success();
}

void LaunchdListenerAgent::kick()
{
    // There is no caller to hand an error to, so each failure is gathered in `kicked` and ends in
    // the single warning below.
    auto path = agent_plist_path();
    Result<void> kicked;
    if (!path.ok()) {
        kicked = Error(path.error_text());
    } else {
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0)
            return; // never installed, or removed
        auto uid = current_uid(m_setup);
        kicked = uid.ok() ? run_launchctl(m_setup, {"kickstart", service_target(*uid)}) : Result<void>(Error(uid.error_text()));
    }
    if (!kicked.ok())
        log::warn(k_target, "summon listener could not be started: {}", kicked.error_text());
}

} // namespace zuvo::listener
