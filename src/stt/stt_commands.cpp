// stt_start and stt_stop over AudioState's subscribers and SttState.
#include "stt/stt_commands.h"


#include <system_error>

#include "audio/audio_state.h"
#include "common/format.h"
#include "common/log.h"
#include "common/thread.h"
#include "desktop/app.h"
#include "models/models_dir.h"
#include "stt/final_pass.h"
#include "stt/recognition.h"
#include "stt/stt_state.h"

namespace zuvo::stt {

namespace {

// Handed to the ChunkQueue that each stt_start creates for its own run.
constexpr std::size_t k_subscriber_limit = 1200;

// A thread that was never started or is already joined is not joinable and is passed over, so a
// second call does nothing. Whatever join throws is swallowed, because the destructor of SttState
// reaches this through finish().
void join_quietly(std::jthread& thread)
{
    try {
        if (thread.joinable())
            thread.join();
    } catch (...) {
    }
}

constexpr const char* k_log_target = "app_lib::stt::commands";
constexpr const char* k_stream_damaged =
    "The live speech model is damaged and cannot be loaded. Repair models downloads it again.";

// A model whose marker says installed but whose files cannot be loaded (deleted, cut, replaced) is
// told in plain words; what the loader found goes to the log.
Result<std::shared_ptr<StreamRecognizer>> load_installed_stream_model()
{
    // An error in finding the models folder is passed on as it stands; a missing model and a
    // failed load carry k_speech_model_fault.
    auto models = models::models_dir();
    if (!models.ok())
        return models.error();
    auto folder = models::first_installed_model_dir(*models, k_stream_model_ids);
    if (!folder)
        return Error("The speech recognition model is not installed yet.", k_speech_model_fault);
    // The lambda turns a throw into an Error, so a thrown and a returned failure share the one log
    // line and the one user text below.
    auto loaded = [&]() -> Result<std::shared_ptr<StreamRecognizer>> {
        try {
            return load_stream_recognizer(*folder);
        } catch (const std::exception& e) {
            return Error(zuvo::format("model loading failed: {}", e.what()));
        } catch (...) {
            return Error("model loading failed: unknown failure");
        }
    }();
    if (loaded.ok())
        return loaded;
    log::warn(k_log_target, "the live speech model in {} cannot be loaded: {}", folder->string(), loaded.error_text());
    return Error(k_stream_damaged, k_speech_model_fault);
}

} // namespace

// The flag goes up before the join; the other way round the join would wait for a run that nobody
// had told to stop.
void SttSession::finish()
{
    if (stop)
        stop->store(true);
    join_quietly(thread);
}

// The jthread's own destructor would request a stop and join, but the run ignores its stop token
// and is handed the flag instead, so the flag has to be raised here first.
SttState::~SttState()
{
    if (session)
        session->finish();
}

// Subscribing comes first: without a recording the start fails before it pays for a model load,
// and otherwise the queue is already registered while the model loads.
Result<void> stt_start(desktop::App& app)
{
    auto queue = std::make_shared<audio::ChunkQueue>(k_subscriber_limit);
    if (!app.state<audio::AudioState>()->subscribe(queue))
        return Error("Recording has not started, so there is nothing to transcribe.");

    auto state = app.state<SttState>();
    std::shared_ptr<StreamRecognizer> recognizer;
    {
        // Held just to copy the pointer, so a slow load blocks nobody. Two first starts may both
        // load; the later store stays, and each run keeps its own reference.
        std::lock_guard lock(state->recognizer_mutex);
        recognizer = state->recognizer;
    }
    if (!recognizer) {
        auto loaded = load_installed_stream_model();
        if (!loaded.ok())
            return loaded.error();
        recognizer = *loaded;
        std::lock_guard lock(state->recognizer_mutex);
        state->recognizer = recognizer;
    }

    // One lock from taking the old run out to storing the new one: two overlapping starts can
    // never leave two runs decoding on the one recogniser.
    std::lock_guard lock(state->session_mutex);
    if (state->session) {
        // Moving out of an optional leaves it engaged, hence the reset. If the new thread then
        // fails to start, the state holds no session.
        SttSession old = std::move(*state->session);
        state->session.reset();
        old.finish();
    }
    // A fresh flag for each run, so the raised flag of the old run cannot stop the new one.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
    try {
        // The recogniser, queue and flag are captured by value and live as long as the run; app is
        // a reference and must outlive the thread.
        thread = start_named("zuvo-stt", [&app, recognizer, queue, stop](std::stop_token) {
            run_recognition(app, recognizer, queue, stop);
        }, {k_log_target, "speech recognition"});
    } catch (const std::system_error& e) {
        return Error(zuvo::format("could not start speech recognition: {}", e.what()));
    }
    state->session = SttSession {std::move(stop), std::move(thread)};
    return success();
}

Result<void> stt_stop(desktop::App& app)
{
    auto state = app.state<SttState>();
    std::optional<SttSession> session;
    {
        // The session is taken out under the lock and joined after its release. A stop with
        // nothing running succeeds.
        std::lock_guard lock(state->session_mutex);
        session = std::move(state->session);
        state->session.reset();
    }
    if (!session)
        return success();
    try {
        session->finish();
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    return success();
}

std::vector<desktop::CommandSpec> commands()
{
    using desktop::CommandContext;
    using desktop::Outcome;
    using desktop::Runs;
    return {
        {"stt_start", Runs::Task, [](CommandContext& ctx) {
             auto started = stt_start(ctx.app);
             // Just the model fault becomes an object with a kind; success and other errors go
             // through Outcome::from unchanged.
             if (started.ok() || started.error().code != k_speech_model_fault)
                 return Outcome::from(started);
             OrderedJson fault = OrderedJson::object();
             fault["kind"] = "speech-model";
             fault["message"] = started.error_text();
             return Outcome::failure(std::move(fault));
         }},
        {"stt_stop", Runs::Task, [](CommandContext& ctx) { return Outcome::from(stt_stop(ctx.app)); }},
        {"final_pass_run", Runs::Task, [](CommandContext& ctx) { return final_pass_command(ctx.app); }},
    };
}

} // namespace zuvo::stt
