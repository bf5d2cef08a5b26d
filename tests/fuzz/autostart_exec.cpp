// The autostart entry's Exec quoting, read back as a desktop does it: the key file's string escapes
// (GKeyFile), the Exec quoting (g_shell_parse_argv, as GDesktopAppInfo splits it), then "%%" -> "%".
#include <glib.h>

#include <string>
#include <vector>

#include "desktop/autostart.h"
#include "tests/fuzz/fuzz_split.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

namespace {

std::string unescape_percent(std::string_view arg)
{
    std::string out;
    for (std::size_t i = 0; i < arg.size(); ++i) {
        out += arg[i];
        if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%')
            ++i;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // NUL-separated: the entry's name, the executable, then its arguments. Desktop entries are UTF-8.
    auto parts = fuzz::split_input(fuzz::bytes_of(data, size), '\0');
    if (parts.size() < 2 || parts[1].empty())
        return 0;
    for (auto& part : parts)
        if (!g_utf8_validate(part.data(), static_cast<gssize>(part.size()), nullptr))
            return 0;
    // Key files have no escape for a vertical tab or form feed, and drop them at the start of a value.
    if (parts[0].starts_with('\v') || parts[0].starts_with('\f'))
        return 0;
    std::vector<std::string> args(parts.begin() + 2, parts.end());
    desktop::Autostart entry(parts[0], parts[1], args);
    auto text = entry.entry_text();

    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    FUZZ_CHECK(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &error));
    g_autofree char* name = g_key_file_get_string(file, "Desktop Entry", "Name", &error);
    FUZZ_CHECK(name && parts[0] == name);
    g_autofree char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
    FUZZ_CHECK(exec);

    int argc = 0;
    g_auto(GStrv) argv = nullptr;
    FUZZ_CHECK(g_shell_parse_argv(exec, &argc, &argv, &error));
    std::vector<std::string> read;
    for (int i = 0; i < argc; ++i)
        read.push_back(unescape_percent(argv[i]));
    std::vector<std::string> written {parts[1]};
    written.insert(written.end(), args.begin(), args.end());
    FUZZ_CHECK(read == written);
    return 0;
}
