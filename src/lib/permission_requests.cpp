// Permission requests: the answer channel, the timed wait, the microphone fall-back and the polls.
#include "lib/permission_requests.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "audio/audio_state.h"
#include "audio/chunk_queue.h"
#include "audio/microphone_source.h"
#include "lib/app_commands.h"

namespace zuvo::lib {

namespace {

using platform::MicPermission;

// One boolean from any thread, at most once. A send after the receiver has gone is dropped.
struct AnswerChannel {
    // Guards `answer` and `receiver_gone`, and is the mutex that `arrived` is waited on with.
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<bool> answer;
    bool receiver_gone = false;

    // The first answer stands: after send(true), a later send(false) changes nothing.
    void send(bool granted)
    {
        std::lock_guard lock(mutex);
        if (receiver_gone || answer)
            return;
        answer = granted;
        arrived.notify_all();
    }
    // Gives the answer, or nothing when the wait ran out. The answer is read and the receiver
    // marked gone under one lock, so a send either comes before and is returned, or comes after
    // and is dropped. A channel serves one receive.
    std::optional<bool> receive_for(std::chrono::milliseconds wait, const Clock& clock)
    {
        std::unique_lock lock(mutex);
        clock.wait_for(arrived, lock, wait, [this] { return answer.has_value(); });
        receiver_gone = true;
        return answer;
    }
};

// The text of a decided status; nothing while undecided.
std::optional<std::string> decided_text(MicPermission p)
{
    switch (p) {
    case MicPermission::Authorized: return "authorized";
    case MicPermission::Denied: return "denied";
    case MicPermission::Restricted: return "restricted";
    case MicPermission::Unknown: return "unknown";
    case MicPermission::NotDetermined: return std::nullopt;
    }
    // Reached only by a value outside the enumerators, since the switch returns for each of them.
    return "unknown";
}

// Opens the default input so that the system decides, polls the status, then closes the input again.
std::string open_microphone_and_poll(const platform::MicAuthorization& authorization, const audio::BackendFactory& backend,
    const Clock& clock)
{
    auto queue = std::make_shared<audio::ChunkQueue>(4); // never read: its limit drops the older chunks
    auto source = std::make_unique<audio::MicrophoneSource>(std::nullopt, backend);
    // start() returns an error or nothing, so an empty result means success. A failure does not
    // end the attempt: the status is polled all the same.
    bool started = !source->start(queue).has_value();

    std::optional<std::string> text = decided_text(authorization.status());
    // Reads come before sleeps, so a status already decided costs no wait. `waited` adds up the
    // intervals, not measured time: 60,000 ms in steps of 500 ms make 120 sleeps and 121 reads
    // before "not-determined". Unknown counts as decided here and ends the loop.
    for (auto waited = std::chrono::milliseconds(0); !text;) {
        if (waited >= k_permission_poll_limit) {
            text = "not-determined";
            break;
        }
        clock.sleep_for(k_permission_poll_interval);
        waited += k_permission_poll_interval;
        text = decided_text(authorization.status());
    }

    if (started)
        source->stop();
    // After a failed start the source is released without waiting: a thread it still names is left to end by itself.
    source.reset();
    // Both ways out of the loop leave a text, so there is a value to take.
    return *text;
}

} // namespace

// A decided status is returned without asking. An undecided one leads to a request and a timed
// wait. Opening the microphone is left for the cases where the status is unknown or no request can
// be made.
std::string request_mic_permission(const platform::MicAuthorization& authorization, const audio::BackendFactory& backend,
    const Clock& clock)
{
    MicPermission first = authorization.status();
    if (first == MicPermission::Unknown)
        return open_microphone_and_poll(authorization, backend, clock);
    // NotDetermined is the one status without a text, and it is excluded here, so the dereference
    // holds.
    if (first != MicPermission::NotDetermined)
        return *decided_text(first);

    // Shared with the callback, which may come after this function has given up and returned; its
    // copy keeps the channel alive until then.
    auto channel = std::make_shared<AnswerChannel>();
    if (!authorization.request([channel](bool granted) { channel->send(granted); }))
        return open_microphone_and_poll(authorization, backend, clock);
    std::optional<bool> answer = channel->receive_for(k_mic_answer_wait, clock);

    if (answer) {
        if (*answer)
            return "authorized";
        // The boolean cannot tell a refusal from a restriction, so the status is read once more.
        // Whatever else it says, even Unknown, a "no" stays "denied".
        return authorization.status() == MicPermission::Restricted ? "restricted" : "denied";
    }
    // No answer came in time, but the status may have been decided meanwhile.
    MicPermission late = authorization.status();
    if (late == MicPermission::Unknown)
        return open_microphone_and_poll(authorization, backend, clock);
    // Wrapping the value just read makes the text come from this reading and not from another one.
    return mic_permission_status(platform::FixedMicAuthorization(late));
}

OrderedJson request_keyboard_permission(const platform::KeyboardAccess& access, const std::string& bundle_identifier,
    const Clock& clock)
{
    if (!access.accessibility_trusted()) {
        access.prompt(bundle_identifier);
        auto waited = std::chrono::milliseconds(0);
        // Trust is read before the limit is compared, so there is one more look after the last
        // sleep. A grant at 10.2 s is noticed at 10.5 s.
        while (!access.accessibility_trusted() && waited < k_permission_poll_limit) {
            clock.sleep_for(k_permission_poll_interval);
            waited += k_permission_poll_interval;
        }
    }
    bool accessibility = access.accessibility_trusted();
    bool input_monitoring = access.input_monitoring_allowed();
    return keyboard_permissions_json(accessibility, input_monitoring);
}

std::shared_ptr<platform::MicAuthorization> mic_authorization(desktop::App& app)
{
    if (auto audio = app.states().try_get<audio::AudioState>())
        return audio->authorization;
    return platform::system_mic_authorization();
}

audio::BackendFactory audio_backend(desktop::App& app)
{
    if (auto audio = app.states().try_get<audio::AudioState>())
        return audio->backend;
    return audio::system_backend_factory();
}

// The caller gets a reference to the managed clock, so it must not keep it longer than the app's
// states hold that clock.
const Clock& permission_clock(desktop::App& app)
{
    if (auto clock = app.states().try_get<Clock>())
        return *clock;
    return Clock::real();
}

} // namespace zuvo::lib
