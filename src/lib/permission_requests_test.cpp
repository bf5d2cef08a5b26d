/*
 * Tests the microphone and keyboard permission requests, first as functions and then through the
 * command table. Scripted platform objects give the statuses and answers, a fake audio backend
 * stands in for the microphone, and a virtual clock moves on by itself, so waits of a minute cost
 * no real time. The scripted keyboard reads the same clock to know when it becomes trusted. The
 * tests compare the reply and also the number of requests, prompts, reads and sleeps. One test
 * uses the real clock and a second thread, to show that an answer ends the wait early.
 */
#include "lib/permission_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/audio_state.h"
#include "fakes/fake_audio_backend.h"
#include "lib/dispatcher.h"
#include "support/command_caller.h"

using namespace zuvo;
using namespace zuvo::lib;
using namespace std::chrono_literals;
using platform::MicPermission;

namespace {

// Virtual time: sleeps and timed waits move it on at once.
struct VirtualClock final : Clock {
    // Guards `t` and `sleeps`. The members are mutable because Clock's methods are const.
    mutable std::mutex mutex;
    // Starts at the clock's epoch, so elapsed() is simply the time since then.
    mutable std::chrono::steady_clock::time_point t {};
    mutable int sleeps = 0;

    std::chrono::steady_clock::time_point now() const override
    {
        std::lock_guard lock(mutex);
        return t;
    }
    void sleep_for(std::chrono::milliseconds d) const override
    {
        std::lock_guard lock(mutex);
        t += d;
        sleeps++;
    }
    // Neither waits on the condition variable nor releases the caller's lock: `ready` is asked,
    // time jumps by the whole wait if it said no, and `ready` is asked again. An answer already
    // there costs no time. The jump is not counted in `sleeps`, so a timed wait of 60 s shows up
    // as 60 s elapsed with 0 sleeps.
    bool wait_for(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds d,
        const std::function<bool()>& ready) const override
    {
        if (ready())
            return true;
        std::lock_guard lock(mutex);
        t += d;
        return ready();
    }
    std::chrono::milliseconds elapsed() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()); }
};

// How a request behaves: it cannot be made, it calls back with yes or no before it returns, or it
// keeps the callback and stays silent.
enum class Answer { NoFacility, Allow, Refuse, Never };

// Reads give `statuses` in turn (the last one repeats); a request answers at once or keeps the callback.
struct ScriptedMic final : platform::MicAuthorization {
    std::vector<MicPermission> statuses;
    Answer answer = Answer::Never;
    mutable std::size_t reads = 0;
    mutable int requests = 0;
    mutable std::function<void(bool)> kept;

    // With {NotDetermined, Authorized} the first read gives NotDetermined and all later ones
    // Authorized. The list needs at least one entry, because size() - 1 would wrap round for an
    // empty one.
    MicPermission status() const override { return statuses[std::min(reads++, statuses.size() - 1)]; }
    // Allow and Refuse call back inside this function, so the code under test must take an answer
    // that comes before it has begun to wait.
    bool request(std::function<void(bool)> callback) const override
    {
        requests++;
        if (answer == Answer::NoFacility)
            return false;
        // Kept so that a test can still deliver the answer after the wait is over.
        if (answer == Answer::Never)
            kept = std::move(callback);
        else
            callback(answer == Answer::Allow);
        return true;
    }
};

// Trusted from a point in virtual time on (or never); counts reads and prompts.
struct ScriptedKeyboard final : platform::KeyboardAccess {
    // Held by reference: the clock must outlive the keyboard.
    const VirtualClock& clock;
    std::optional<std::chrono::milliseconds> trusted_from;
    bool input_monitoring = false;
    mutable int reads = 0, prompts = 0;
    mutable std::string prompted_for;

    explicit ScriptedKeyboard(const VirtualClock& c, std::optional<std::chrono::milliseconds> from) : clock(c), trusted_from(from) {}
    bool accessibility_trusted() const override
    {
        reads++;
        // Without a starting time the keyboard is never trusted; with 0 ms it is trusted from the
        // first read.
        return trusted_from && clock.elapsed() >= *trusted_from;
    }
    bool input_monitoring_allowed() const override { return input_monitoring; }
    void prompt(const std::string& bundle_identifier) const override
    {
        prompts++;
        prompted_for = bundle_identifier;
    }
};

// A fake microphone with a default input device. With `fails` set, connecting to it gives an
// error, which makes the fall-back's start fail.
std::shared_ptr<audio::testing::FakeAudio> microphone(bool fails = false)
{
    auto audio = std::make_shared<audio::testing::FakeAudio>();
    audio->default_device = audio::InputDevice {"Built-in", "builtin"};
    if (fails)
        audio->connect_error = audio::StreamError {audio::StreamErrorKind::HostUnavailable, {}};
    return audio;
}

} // namespace

TEST(MicRequest, answers_by_status_answer_and_fall_back)
{
    constexpr auto ND = MicPermission::NotDetermined, A = MicPermission::Authorized, D = MicPermission::Denied,
                   R = MicPermission::Restricted, U = MicPermission::Unknown;
    // `sleeps` counts the fall-back's polls, while `waited` is all virtual time, including the
    // wait for the answer.
    struct Case {
        const char* name;
        std::vector<MicPermission> statuses;
        Answer answer;
        bool mic_fails;
        const char* text;
        int requests, sleeps;
        std::chrono::milliseconds waited;
        bool mic_opened;
    };
    // The statuses are listed in the order they are read. In {ND, U, A} the first read leads to
    // the request, the second after 60 s leads to the microphone, and the third is the first poll,
    // so no sleep is needed. In {U, ND, ND, D} the microphone is opened at once and two sleeps of
    // 500 ms pass before the refusal is seen, hence 1000 ms.
    const Case cases[] = {
        {"authorized at once", {A}, Answer::Allow, false, "authorized", 0, 0, 0ms, false},
        {"denied at once", {D}, Answer::Allow, false, "denied", 0, 0, 0ms, false},
        {"restricted at once", {R}, Answer::Allow, false, "restricted", 0, 0, 0ms, false},
        {"allowed", {ND}, Answer::Allow, false, "authorized", 1, 0, 0ms, false},
        {"refused, then restricted", {ND, R}, Answer::Refuse, false, "restricted", 1, 0, 0ms, false},
        {"refused", {ND, ND}, Answer::Refuse, false, "denied", 1, 0, 0ms, false},
        {"refused, then no class", {ND, U}, Answer::Refuse, false, "denied", 1, 0, 0ms, false},
        {"no answer, still undecided", {ND, ND}, Answer::Never, false, "not-determined", 1, 0, 60s, false},
        {"no answer, decided meanwhile", {ND, A}, Answer::Never, false, "authorized", 1, 0, 60s, false},
        {"no answer, then denied", {ND, D}, Answer::Never, false, "denied", 1, 0, 60s, false},
        {"no answer, then restricted", {ND, R}, Answer::Never, false, "restricted", 1, 0, 60s, false},
        {"no answer, then no class", {ND, U, A}, Answer::Never, false, "authorized", 1, 0, 60s, true},
        {"no request facility", {ND, A}, Answer::NoFacility, false, "authorized", 1, 0, 0ms, true},
        {"no class at all", {U, U}, Answer::Allow, false, "unknown", 0, 0, 0ms, true},
        {"no class, then denied after two polls", {U, ND, ND, D}, Answer::Allow, false, "denied", 0, 2, 1000ms, true},
        {"no class, undecided to the end", {U, ND}, Answer::Allow, false, "not-determined", 0, 120, 60s, true},
        {"failed start still polls", {U, ND, R}, Answer::Allow, true, "restricted", 0, 1, 500ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMic mic;
        mic.statuses = c.statuses;
        mic.answer = c.answer;
        auto audio = microphone(c.mic_fails);
        VirtualClock clock;
        EXPECT_EQ(request_mic_permission(mic, audio->factory(), clock), c.text);
        EXPECT_EQ(mic.requests, c.requests);
        EXPECT_EQ(clock.sleeps, c.sleeps);
        EXPECT_EQ(clock.elapsed(), c.waited);
        // Whether a stream was built is compared only for a microphone that can be opened.
        if (!c.mic_fails) {
            EXPECT_EQ(!audio->streams_built.empty(), c.mic_opened);
        }
        // Stopped and joined before the reply: the stream is gone and nothing runs that could push.
        EXPECT_FALSE(audio->stream_live);
        if (!audio->streams_built.empty()) {
            EXPECT_TRUE(audio->released);
        }
    }
}

// The first half answers from a second thread under the real clock, the second half answers after
// a virtual minute has run out.
TEST(MicRequest, an_answer_from_another_thread_ends_the_wait_and_a_late_one_changes_nothing)
{
    ScriptedMic mic;
    mic.statuses = {MicPermission::NotDetermined};
    auto audio = microphone();
    std::thread answerer;
    // The status stays undecided throughout, so "authorized" can come only from the callback. The
    // thread is kept outside through a pointer, because request() is const and the test has to
    // join the thread later.
    struct Threaded final : platform::MicAuthorization {
        std::thread* thread;
        MicPermission status() const override { return MicPermission::NotDetermined; }
        bool request(std::function<void(bool)> callback) const override
        {
            *thread = std::thread([callback] {
                std::this_thread::sleep_for(30ms);
                callback(true);
            });
            return true;
        }
    } threaded;
    threaded.thread = &answerer;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(request_mic_permission(threaded, audio->factory()), "authorized");
    // The limit of the wait is 60 s, so a reply in under 10 s shows that the answer itself woke
    // the waiter.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The thread must be joined before `answerer` is destroyed, since destroying a joinable thread
    // ends the program.
    answerer.join();

    // The wait is over before the answer comes: the reply stands and the late call finds no receiver.
    mic.answer = Answer::Never;
    VirtualClock clock;
    // Nobody answers, so the virtual clock jumps over the whole wait and the status, still
    // undecided, becomes the reply.
    EXPECT_EQ(request_mic_permission(mic, audio->factory(), clock), "not-determined");
    ASSERT_TRUE(mic.kept);
    // The kept callback owns a share of the first request's channel, so calling it is valid
    // although that request has returned.
    std::thread late([callback = mic.kept] { callback(true); }); // "Allow", a minute too late
    late.join();
    // The user asks again and refuses this time: the wizard shows the refusal, not the late "Allow".
    mic.answer = Answer::Refuse;
    // Each request makes a new channel, so the late "Allow" stayed in the old one. The script's
    // single status repeats as undecided, and a refusal then reads "denied".
    EXPECT_EQ(request_mic_permission(mic, audio->factory(), clock), "denied");
    EXPECT_EQ(mic.requests, 2) << "the second ask went to the system again";
}

// Follows one keyboard request per case and counts each look at the trust, so an extra or a
// missing poll would be noticed.
TEST(KeyboardRequest, prompts_only_when_missing_and_polls_until_granted_or_a_minute_passed)
{
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> trusted_from;
        bool accessibility;
        int prompts, sleeps, reads;
        std::chrono::milliseconds until;
    };
    // A grant at 10.2 s falls between the polls at 10.0 and 10.5 s, so it takes 21 sleeps and ends
    // at 10.5 s. The polling loop looks 22 times, at 0 s and after each sleep. When nothing is
    // granted, 120 sleeps fill the minute and the 121st look is the last before the limit ends the
    // loop.
    const Case cases[] = {
        // reads: the first look, the polls, the final reading
        {"already trusted", 0ms, true, 0, 0, 2, 0ms},
        {"granted after 10 s", 10s, true, 1, 20, 1 + 21 + 1, 10s},
        {"granted between two polls", 10'200ms, true, 1, 21, 1 + 22 + 1, 10'500ms},
        {"never", std::nullopt, false, 1, 120, 1 + 121 + 1, 60s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        ScriptedKeyboard keyboard(clock, c.trusted_from);
        auto reply = request_keyboard_permission(keyboard, "com.rudozediziviz.zuvo", clock);
        // Compared as text, so the order of the two keys is checked as well.
        EXPECT_EQ(dump(reply), std::string(R"({"accessibility":)") + (c.accessibility ? "true" : "false") + R"(,"input_monitoring":false})");
        EXPECT_EQ(keyboard.prompts, c.prompts);
        EXPECT_EQ(clock.sleeps, c.sleeps);
        EXPECT_EQ(keyboard.reads, c.reads);
        EXPECT_EQ(clock.elapsed(), c.until);
        if (c.prompts) {
            EXPECT_EQ(keyboard.prompted_for, "com.rudozediziviz.zuvo");
        }
    }
}

// Runs the permission commands in a row over one clock, so the time used by one request is the
// starting time of the next.
TEST(PermissionCommands, the_dispatcher_runs_them_over_the_managed_platform_objects)
{
    desktop::App app(std::make_shared<InlineExecutor>());
    auto clock = std::make_shared<VirtualClock>();
    // Managed under the base type, because permission_clock asks the states for a Clock; under its
    // own type the virtual clock would not be found and the real one used. The keyboard below is
    // managed by its base type too.
    app.states().manage<Clock>(clock);
    auto mic = std::make_shared<ScriptedMic>();
    mic->statuses = {MicPermission::NotDetermined, MicPermission::NotDetermined};
    mic->answer = Answer::Never;
    auto audio_state = std::make_shared<audio::AudioState>();
    audio_state->authorization = mic;
    auto audio = microphone();
    audio_state->backend = audio->factory();
    app.states().manage(audio_state);
    // The microphone request takes the clock to 60 s, so the keyboard is still untrusted when its
    // status is first read. Its own request then needs six polls of 500 ms to reach 63 s.
    auto keyboard = std::make_shared<ScriptedKeyboard>(*clock, 63s);
    keyboard->input_monitoring = true;
    app.states().manage<platform::KeyboardAccess>(keyboard);

    test::CommandCaller commands(app, command_table());
    auto call = [&](const char* name) { return commands.call(name).json; };
    EXPECT_EQ(call("mic_permission_status"), R"("not-determined")");
    EXPECT_EQ(call("mic_request_permission"), R"("not-determined")");
    EXPECT_EQ(clock->elapsed(), 60s);
    EXPECT_EQ(call("hotkey_permission_status"), R"({"accessibility":false,"input_monitoring":true,"hold_y_problem":null})");
    EXPECT_EQ(call("hotkey_request_permission"), R"({"accessibility":true,"input_monitoring":true})");
    EXPECT_EQ(keyboard->prompted_for, "com.rudozediziviz.zuvo");
    EXPECT_EQ(clock->elapsed(), 63s);
    // At 63 s both keyboard rights are there, and a microphone that is merely undecided does not
    // count as missing.
    EXPECT_EQ(call("open_permission_settings"), R"("No permission is missing")");

    // Accessibility without Input Monitoring is reported as it is.
    keyboard->input_monitoring = false;
    // The keyboard's reply follows the field just changed, so this command reads the platform
    // object anew on each call.
    EXPECT_EQ(call("hotkey_permission_status"), R"({"accessibility":true,"input_monitoring":false,"hold_y_problem":null})");
}
