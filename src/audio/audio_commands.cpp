// Audio commands: the source choice, the session's start and stop under the session lock, the device list.
#include "audio/audio_commands.h"


#include <cstdlib>
#include <set>

#include "audio/microphone_source.h"
#include "audio/recording_session.h"
#include "audio/wav_file_source.h"
#include "common/log.h"
#include "common/thread.h"
#include "settings/settings.h"

namespace zuvo::audio {

namespace {

constexpr std::string_view target = "app_lib::audio::commands";
constexpr std::size_t capture_queue_limit = 50;

// Keeps a plain reference to the app, which therefore has to outlive the session thread holding
// this object. An error is logged with its detail, while the page gets only the kind and message.
class AppAudioEvents final : public AudioEvents {
public:
    explicit AppAudioEvents(desktop::App& app) : m_app(app) {}
    void level(float rms) override { m_app.emit("audio:level", level_payload(rms)); }
    void error(const AudioError& e) override
    {
        log::warn(target, "audio error: {}", e.log_text());
        m_app.emit("audio:error", dump(e.to_json()));
    }

private:
    desktop::App& m_app;
};

// Stops the session held in `slot`, the session lock already held.
void stop_locked(std::unique_ptr<AudioSession>& slot)
{
    // The slot is emptied before the stop. That stop joins the session thread with the session
    // lock held, so code on that thread must not take this lock, or both would wait forever.
    auto session = std::move(slot);
    if (session)
        session->stop();
}

// No value when the settings state is not registered.
std::optional<std::string> configured_device(desktop::App& app)
{
    auto settings = app.states().try_get<settings::SettingsState>();
    if (!settings)
        return std::nullopt;
    return settings->get().microphone.device;
}

} // namespace

void stop_audio_session(AudioState& state)
{
    std::lock_guard lock(state.session_mutex);
    stop_locked(state.session);
}

desktop::Outcome audio_start(desktop::App& app, AudioState& state)
{
    std::lock_guard lock(state.session_mutex);
    // The old session ends before any check below, so a start that then fails leaves no session at
    // all. Samples already recorded stay, and the new session appends to them.
    stop_locked(state.session);

    std::unique_ptr<CaptureSource> source;
    bool silence_watch = false;
    // The variable is read at each start. When it is set, even to an empty string, neither the
    // permission nor the configured device is consulted.
    if (const char* file = std::getenv("ZUVO_AUDIO_FILE")) {
        log::info(target, "recording from a test file ({} is set)", "ZUVO_AUDIO_FILE");
        source = std::make_unique<WavFileSource>(file, sleeping_pacer());
    } else {
        auto permission = state.authorization->status();
        log::info(target, "microphone permission: {}", platform::mic_permission_name(permission));
        if (permission == platform::MicPermission::Restricted)
            return desktop::Outcome::failure(AudioError(AudioErrorKind::PermissionDenied,
                "Microphone access is restricted on this Mac (for example by a profile), so Zuvo cannot record.").to_json());
        if (permission == platform::MicPermission::Denied)
            return desktop::Outcome::failure(AudioError(AudioErrorKind::PermissionDenied,
                "Microphone access is turned off for Zuvo. Open System Settings > Privacy & Security > Microphone and allow Zuvo.").to_json());
        source = std::make_unique<MicrophoneSource>(configured_device(app), state.backend);
        // Denied and Restricted have returned by now; only an Unknown status leaves open whether
        // the microphone is really allowed, so only then is silence watched.
        silence_watch = permission == platform::MicPermission::Unknown;
    }

    // Shared by the source, which fills it, and the session thread, which starts later; what
    // arrives in between waits in the queue.
    auto queue = std::make_shared<ChunkQueue>(capture_queue_limit);
    if (auto failed = source->start(queue)) {
        log::warn(target, "the recording did not start: {}", failed->log_text());
        return desktop::Outcome::failure(failed->to_json());
    }

    auto session = std::make_unique<AudioSession>();
    // The thread gets shared pointers to the subscribers and the stop flag, never the AudioSession
    // itself, so the session can be moved into the state while the thread runs.
    SessionInputs inputs {queue, state.recording, std::make_shared<AppAudioEvents>(app), session->subscribers, session->stop_flag, silence_watch};
    try {
        // The lambda is mutable so that the inputs can be moved out of it. The stop token is
        // unused: stopping goes through the source and the stop flag.
        session->thread = start_named("zuvo-audio-sess", [inputs = std::move(inputs)](std::stop_token) mutable {
            run_audio_session(std::move(inputs));
        }, {"app_lib::audio::session", "audio session"});
    } catch (const std::system_error& e) {
        // The source is already running here, so it is released before the failure is returned.
        // The session has no thread yet, and its destructor joins nothing.
        source.reset();
        return desktop::Outcome::failure(AudioError(AudioErrorKind::Other, format("session thread: {}", e.what())).to_json());
    }
    session->source = std::move(source);
    // Stored only once source and thread both run, so a held session is a complete one.
    state.session = std::move(session);
    return desktop::Outcome::success();
}

desktop::Outcome audio_clear(AudioState& state)
{
    // The stop comes first: with its thread joined, the old session cannot append samples after
    // the clearing.
    stop_audio_session(state);
    std::lock_guard lock(state.recording->mutex);
    // Swapping with a temporary releases the memory, which clear() would keep. Ten minutes at
    // 16,000 four-byte samples a second take 38.4 MB.
    std::vector<float>().swap(state.recording->samples);
    return desktop::Outcome::success();
}

OrderedJson audio_list_devices(const BackendFactory& factory)
{
    OrderedJson list = OrderedJson::array();
    auto backend = factory();
    // A value from connect is an error. The result is then an empty list, which the caller cannot
    // tell from a system without devices.
    if (backend->connect())
        return list;
    std::optional<std::string> default_name;
    if (auto d = backend->default_input())
        default_name = d->name;
    auto devices = backend->input_devices();
    if (!devices.ok())
        return list;
    std::set<std::string> seen;
    for (auto& device : *devices) {
        // Devices are told apart by name, and the first of a name wins: "A", "B", "A" with default
        // "B" gives two entries, with only "B" marked as default.
        if (!seen.insert(device.name).second)
            continue;
        OrderedJson entry = OrderedJson::object();
        entry["name"] = device.name;
        entry["is_default"] = default_name && *default_name == device.name;
        list.push_back(std::move(entry));
    }
    return list;
}

std::vector<desktop::CommandSpec> commands()
{
    using desktop::CommandContext;
    using desktop::Outcome;
    using desktop::Runs;
    // These run on the main thread, so audio_stop blocks it until the session thread has ended. It
    // keeps the samples; audio_clear discards them.
    return {
        {"audio_start", Runs::Main, [](CommandContext& c) { return audio_start(c.app, *c.app.state<AudioState>()); }},
        {"audio_stop", Runs::Main, [](CommandContext& c) {
             stop_audio_session(*c.app.state<AudioState>());
             return Outcome::success();
         }},
        {"audio_clear", Runs::Main, [](CommandContext& c) { return audio_clear(*c.app.state<AudioState>()); }},
        {"audio_list_devices", Runs::Main, [](CommandContext& c) { return Outcome::success(audio_list_devices(c.app.state<AudioState>()->backend)); }},
    };
}

} // namespace zuvo::audio
