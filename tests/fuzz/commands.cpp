// Every command of the application through the real command table, with arbitrary arguments: the
// first byte picks the command (and with its top bit a raw-byte body), the rest is the arguments'
// JSON as a page sends it. Each call gets exactly one answer, at once: a value, or an error that is
// said in words, never a body that threw.
//
// The process runs in namespaces of its own, so nothing a command does reaches outside: no network
// (the model server's port, downloads and the release service fail at once), every file system
// read-only and without devices but the scratch folder and libFuzzer's folders, and home, data,
// runtime and temporary folders in the scratch folder. A listener the commands start runs this
// program again: it ends at once.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "audio/audio_state.h"
#include "common/clock.h"
#include "common/task_pool.h"
#include "desktop/app.h"
#include "desktop/command_table.h"
#include "desktop/router.h"
#include "desktop/store.h"
#include "hotkey/hook.h"
#include "hotkey/notice.h"
#include "lib/dispatcher.h"
#include "models/catalogue.h"
#include "download/download_state.h"
#include "ollama/commands.h"
#include "ollama/ollama_state.h"
#include "platform/keyboard_access.h"
#include "settings/settings.h"
#include "stt/final_pass_state.h"
#include "stt/stt_state.h"
#include "tests/fuzz/fuzz_support.h"
#include "updates/update_state.h"
#include "windows/chat_follow.h"

using namespace zuvo;

namespace {

[[noreturn]] void cannot(const char* what)
{
    if (errno != 0)
        std::fprintf(stderr, "the commands target %s: %s\n", what, std::strerror(errno));
    else
        std::fprintf(stderr, "the commands target %s\n", what);
    std::abort();
}

// The devices a command may still open (a child's standard streams, random numbers).
const char* const k_devices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};

// In a mount namespace of this process: every mount read-only and without devices but the folders in
// `writable` (the scratch folder and libFuzzer's own), which keep no devices either, and the few
// devices above, which stay read-only. A device node is written through a read-only mount, so
// "without devices" is what keeps a command from writing to a terminal or a disk.
void read_only_mounts(const std::vector<std::string>& writable)
{
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        cannot("cannot make its mounts private");
    for (auto& folder : writable)
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
            cannot(("cannot keep " + folder + " writable").c_str());
    for (const char* device : k_devices)
        if (::mount(device, device, nullptr, MS_BIND, nullptr) != 0)
            cannot(("cannot keep " + std::string(device)).c_str());
    auto is_writable = [&](const std::string& point) { return std::find(writable.begin(), writable.end(), point) != writable.end(); };
    auto is_device = [&](const std::string& point) { return std::find(std::begin(k_devices), std::end(k_devices), point) != std::end(k_devices); };
    // Each mount point with the options of the mount on top there.
    auto mounts = [] {
        std::ifstream table("/proc/self/mounts");
        std::string line;
        std::map<std::string, std::set<std::string>> points;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string device, point, type, options;
            fields >> device >> point >> type >> options;
            auto& set = points[point];
            set.clear();
            std::istringstream list(options);
            for (std::string option; std::getline(list, option, ',');)
                set.insert(option);
        }
        return points;
    };
    for (auto& [point, options] : mounts()) {
        unsigned long flags = MS_REMOUNT | MS_BIND | MS_NOSUID;
        if (!is_writable(point))
            flags |= MS_RDONLY;
        if (!is_device(point))
            flags |= MS_NODEV;
        (void)::mount(nullptr, point.c_str(), nullptr, flags, nullptr);
    }
    errno = 0;
    for (auto& [point, options] : mounts()) {
        if (!is_writable(point) && !options.contains("ro"))
            cannot(("found " + point + " still writable").c_str());
        if (!is_device(point) && !options.contains("nodev"))
            cannot(("found devices still open on " + point).c_str());
    }
}

// The model server's program covered by /dev/null wherever it is installed: "ollama_start" would
// otherwise run the real server, wait for it far longer than an input may take, and leave it running
// when the run ends.
void no_server_program()
{
    for (const auto& candidate : ollama::ollama_candidates()) {
        std::error_code ec;
        if (!std::filesystem::exists(candidate, ec) || std::filesystem::is_directory(candidate, ec))
            continue;
        if (::mount("/dev/null", candidate.c_str(), nullptr, MS_BIND, nullptr) != 0)
            cannot("cannot cover the model server's program");
    }
}

// Time that passes only when waited for: a command's polls and waits end at once.
class StepClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::time_point(m_passed); }
    void sleep_for(std::chrono::milliseconds d) const override { m_passed += d; }
    bool wait_for(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds d,
        const std::function<bool()>& ready) const override
    {
        m_passed += d;
        return ready();
    }

private:
    mutable std::chrono::milliseconds m_passed {1'000'000};
};

void put_env(const char* name, const std::filesystem::path& value) { ::setenv(name, value.c_str(), 1); }

} // namespace

extern "C" void zuvo_fuzz_initialize(int* argc, char*** argv)
{
    std::string findings;
    std::vector<std::string> writable;
    bool first_folder = true;
    for (int i = 1; i < *argc; ++i) {
        std::string_view arg = (*argv)[i];
        // libFuzzer writes new inputs to the first folder named.
        if (!arg.starts_with("-") && first_folder && std::filesystem::is_directory(arg)) {
            first_folder = false;
            writable.push_back(std::filesystem::canonical(arg).string());
        }
        if (arg == "--summon-listener")
            std::_Exit(0);
        if (arg.starts_with("-artifact_prefix=")) {
            std::filesystem::path prefix(arg.substr(17));
            findings = std::filesystem::absolute(prefix.has_filename() ? prefix.parent_path() : prefix).lexically_normal().string();
            while (findings.size() > 1 && findings.ends_with('/'))
                findings.pop_back();
            std::filesystem::create_directories(findings);
            writable.push_back(std::filesystem::canonical(findings).string());
        }
    }
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        cannot("needs private namespaces (run it as root)");
    auto root = fuzz::scratch_dir();
    for (const char* folder : {"home", "data", "config", "cache", "runtime", "bin", "tmp"})
        std::filesystem::create_directories(root / folder);
    writable.push_back(std::filesystem::canonical(root).string());
    read_only_mounts(writable);
    put_env("HOME", root / "home");
    put_env("ZUVO_DATA_DIR", root / "data");
    put_env("XDG_DATA_HOME", root / "data");
    put_env("XDG_CONFIG_HOME", root / "config");
    put_env("XDG_CACHE_HOME", root / "cache");
    put_env("XDG_RUNTIME_DIR", root / "runtime");
    put_env("PATH", root / "bin");
    put_env("TMPDIR", root / "tmp");
    ::setenv("PULSE_SERVER", "unix:/nonexistent", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    no_server_program();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto rows = lib::command_table();
    if (size == 0)
        return 0;
    auto& row = rows[data[0] % 128 % rows.size()];
    std::string name(row.name);
    auto rest = fuzz::bytes_of(data + 1, size - 1);

    desktop::Call call;
    call.window = "main";
    call.command = name;
    if (data[0] & 0x80) {
        desktop::RawBody body;
        auto cut = rest.find('\n');
        if (cut != std::string_view::npos) {
            body.headers["x-file-name"] = std::string(rest.substr(0, cut));
            rest.remove_prefix(cut + 1);
        }
        body.bytes = std::string(rest);
        call.payload = std::move(body);
    } else {
        // The page's call as the bridge reads it.
        auto page_call = desktop::parse_page_call("[\"" + name + "\"," + std::string(rest) + "]");
        if (!page_call || page_call->command != name)
            return 0;
        call.payload = page_call->args;
    }

    auto folder = fuzz::fresh_scratch_folder("data");
    desktop::App app(std::make_shared<InlineExecutor>());
    app.states().manage(std::make_shared<desktop::Stores>(folder));
    app.states().manage(std::make_shared<settings::SettingsState>(settings::Settings {}));
    app.states().manage(std::make_shared<audio::AudioState>());
    // The three downloads stand as already running, their outcome already told: a call joins one and
    // answers after reading its arguments rather than retrying an address it cannot reach for seconds
    // (the downloader has fuzz targets of its own).
    auto downloads = std::make_shared<download::DownloadState>();
    static const auto model_ids = [] {
        std::vector<std::string> ids;
        if (auto catalogue = models::load_catalogue(); catalogue.ok())
            for (auto& model : catalogue->models)
                ids.push_back(model.id);
        return ids;
    }();
    std::vector<CancelFlags::Job> running;
    for (auto& id : model_ids)
        if (auto job = downloads->begin(id)) {
            job->end()->finish(Error(zuvo::format("'{}' is downloading elsewhere", id)));
            running.push_back(std::move(*job));
        }
    app.states().manage(downloads);
    auto update = std::make_shared<updates::UpdateState>();
    update->cancel = std::make_shared<std::atomic<bool>>(false);
    app.states().manage(update);
    app.states().manage(std::make_shared<stt::SttState>());
    app.states().manage(std::make_shared<stt::FinalPassState>());
    app.states().manage(std::make_shared<windows::ChatFollowState>());
    app.states().manage(std::make_shared<hotkey::NoticeState>());
    app.states().manage<Clock>(std::make_shared<StepClock>());
    // Without a display the system's keyboard access is never granted; the input picks the stand-in's.
    app.states().manage<platform::KeyboardAccess>(std::make_shared<platform::FixedKeyboardAccess>(size % 2, size % 3 == 0));
    // Without a display there is no key tap: the stand-in reports that at once.
    app.states().manage(std::make_shared<hotkey::HookState>([](auto, auto, hotkey::TapReport report) {
        report(hotkey::HookStartError {hotkey::HookStartError::Kind::Failed, "no display"}, nullptr);
    }));
    auto ollama = ollama::OllamaState::create();
    FUZZ_CHECK(ollama.ok());
    (*ollama)->installing = true;
    app.states().manage(*ollama);

    std::optional<desktop::Answer> answer;
    int answers = 0;
    desktop::CommandTable table(rows);
    FUZZ_CHECK(table.dispatch(app, std::move(call), [&](desktop::Answer a) {
        ++answers;
        answer = std::move(a);
    }));
    app.process_pending();
    FUZZ_CHECK(answers == 1);
    auto value = parse_json(answer->json);
    FUZZ_CHECK(value.ok());
    if (!answer->ok) {
        FUZZ_CHECK(!value->is_null());
        if (value->is_string()) {
            auto text = value->get<std::string>();
            FUZZ_CHECK(!text.empty());
            FUZZ_CHECK(!text.starts_with("command " + name + " failed"));
        }
    }
    return 0;
}
