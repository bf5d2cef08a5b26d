// XDG autostart entries, written through a temporary file and a rename so that a crash leaves no half entry.
#include "desktop/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "common/app_paths.h"
#include "common/file_io.h"
#include "common/format.h"

namespace zuvo::desktop {

namespace fs = std::filesystem;

namespace {

// Quoting of the Exec key: arguments with reserved characters go in double quotes, with ", `, $ and \ escaped.
// All ASCII white space counts as reserved: key-file readers drop it at the start of a value.
std::string quote_arg(const std::string& arg)
{
    bool plain = !arg.empty();
    for (char c : arg)
        if (std::strchr(" \t\n\v\f\r\"'\\><~|&;$*?#()`=%", c))
            plain = false;
    std::string escaped;
    for (char c : arg) {
        if (c == '%')
            escaped += "%%";
        else if (plain)
            escaped += c;
        else {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                escaped += '\\';
            escaped += c;
        }
    }
    if (plain)
        return escaped;
    return "\"" + escaped + "\"";
}

// The string-value escapes of desktop entries, applied on top of the Exec quoting. Readers drop the
// white space that begins a value, so a leading space is written as \s.
std::string escape_value(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == ' ' && out.empty())
            out += "\\s";
        else
            out += c;
    }
    return out;
}

} // namespace

Result<fs::path> autostart_dir()
{
    auto config = user_config_dir();
    ZUVO_TRY(config);
    return *config / "autostart";
}

Autostart::Autostart(std::string name, fs::path executable, std::vector<std::string> args)
    : m_name(std::move(name)), m_executable(std::move(executable)), m_args(std::move(args))
{
}

Result<fs::path> Autostart::entry_path() const
{
    auto dir = autostart_dir();
    if (!dir.ok())
        return Error(zuvo::format("no config directory: {}", dir.error_text()));
    return *dir / (m_name + ".desktop");
}

std::string Autostart::exec_line() const
{
    std::string line = quote_arg(m_executable.string());
    for (auto& a : m_args)
        line += " " + quote_arg(a);
    return escape_value(line);
}

std::string Autostart::try_exec_line() const
{
    // Only an absolute path: the key has no quoting, and a relative one would be looked up in PATH.
    if (!m_executable.is_absolute())
        return {};
    return "TryExec=" + escape_value(m_executable.string()) + "\n";
}

std::string Autostart::entry_text() const
{
    // TryExec: once the program is removed (a package never touches homes), the desktop skips the entry.
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + escape_value(m_name) + "\nExec=" + exec_line() + "\n"
        + try_exec_line() + "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<bool> Autostart::refresh() const
{
    auto path = entry_path();
    ZUVO_TRY(path);
    std::string text = entry_text();
    std::string older = text;
    if (auto line = try_exec_line(); !line.empty())
        older.erase(older.find(line), line.size());
    // Read no further than the older entry's length: anything longer is not ours.
    auto current = read_regular_file(*path, older.size());
    if (!current.ok())
        return false; // none, or nothing we wrote
    if (*current != older || older == text)
        return false;
    ZUVO_TRY(replace_atomically(*path, text));
    return true;
}

Result<void> Autostart::enable() const
{
    auto path = entry_path();
    ZUVO_TRY(path);
    return replace_atomically(*path, entry_text());
}

Result<void> Autostart::disable() const
{
    auto path = entry_path();
    ZUVO_TRY(path);
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec)
        return Error(zuvo::format("cannot remove {}: {}", path->string(), ec.message()));
    return success();
}

Result<bool> Autostart::is_enabled() const
{
    auto path = entry_path();
    ZUVO_TRY(path);
    std::error_code ec;
    return fs::exists(*path, ec);
}

Result<fs::path> current_executable()
{
    std::error_code ec;
    std::string link = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec)
        return Error(zuvo::format("cannot find the executable: {}", ec.message()));
    // Once a new file was renamed over ours the kernel marks the old name; the name is what we want.
    constexpr std::string_view deleted = " (deleted)";
    if (link.ends_with(deleted))
        link.resize(link.size() - deleted.size());
    return fs::path(link);
}

std::function<void(Call, Responder)> autostart_handler(std::shared_ptr<Autostart> autostart, std::string what)
{
    return [autostart, what](Call, Responder respond) {
        if (what == "is_enabled") {
            auto r = autostart->is_enabled();
            return respond(r.ok() ? Answer::success(*r) : Answer::failure_text(r.error_text()));
        }
        auto r = what == "enable" ? autostart->enable() : autostart->disable();
        respond(r.ok() ? Answer::success(nullptr) : Answer::failure_text(r.error_text()));
    };
}

} // namespace zuvo::desktop
