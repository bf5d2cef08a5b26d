// The X11 keyboard: one connection with its wake channel and poll loop, detectable auto-repeat, the
// modifier map read by one rule, passive key grabs checked request by request, and the calls a key
// tap needs (replay or swallow, fake key events, the keys down). No X11 type leaks out of here.
// Thread affinity: `post`, `call` and `stop` from any thread; everything else on the loop's thread
// (inside `run`, its jobs and its client's calls) or before `run` starts.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/result.h"

namespace zuvo::desktop::x11 {

using Keycode = std::uint8_t;
using Keysym = std::uint32_t; // the X keysym; a Latin-1 letter's keysym is its character code

inline constexpr unsigned k_shift = 1u << 0;
inline constexpr unsigned k_lock = 1u << 1;
inline constexpr unsigned k_control = 1u << 2;
inline constexpr unsigned k_all_modifiers = 0xFF;

// Which modifier bits carry which keys: every key on the modifier map is known by its first keysym.
struct ModifierMap {
    unsigned control = 0;     // Control_L, Control_R
    unsigned alt = 0;         // Alt_L, Alt_R
    unsigned meta = 0;        // Meta_L, Meta_R
    unsigned super = 0;       // Super_L, Super_R
    unsigned hyper = 0;       // Hyper_L, Hyper_R
    unsigned num_lock = 0;
    unsigned scroll_lock = 0;
    std::bitset<256> keys;    // every key on some modifier
    std::vector<Keycode> shift_keys; // the keys on Shift, in map order

    // The lowest of `bits`, or `fallback` when there is none.
    static unsigned one_of(unsigned bits, unsigned fallback) { return bits ? bits & (~bits + 1) : fallback; }
    // Every combination of Caps Lock, Num Lock and Scroll Lock, none first: a grab repeated for each
    // is not hidden by a lit lock key.
    std::vector<unsigned> lock_variants() const;
};

struct KeyInput {
    Keycode code = 0;
    bool down = false;
    unsigned state = 0; // the modifier and button bits at the event
};

// What the loop hands to its user, on the loop's thread.
class KeyboardClient {
public:
    virtual ~KeyboardClient() = default;
    virtual void on_key(const KeyInput&) = 0;
    // The keymap changed; `modifiers()` is read again already.
    virtual void on_keymap_changed() {}
    // How long the loop may wait for an event before `on_turn(true)`; none: until an event or a job.
    virtual std::optional<int> idle_timeout_ms() { return std::nullopt; }
    // After each turn of the loop; `timed_out` when nothing woke it.
    virtual void on_turn(bool timed_out) { (void)timed_out; }
};

enum class OpenProblem { NoDisplay = 1, NoKeyboardExtension, NoXTest, NoDetectableRepeat, NoWakeChannel };

struct KeyboardOptions {
    std::string display_name; // empty: DISPLAY
    bool needs_xtest = false;
    bool needs_detectable_repeat = false;
    // The loop ends when the server hangs up; otherwise Xlib's own handler ends the process then.
    bool end_on_hang_up = true;
};

enum class LoopEnd { Stopped, HungUp, PollFailed };

// A grab's answer: none, or the X error code of the first refusal (BadAccess: another client has it).
struct GrabRefusal {
    int error_code = 0;
    bool taken() const; // BadAccess
};

// After a press froze the keyboard: the key goes on to its window as if never grabbed, or it stays ours
// and the keyboard with it (the events up to the next press of a grabbed key come to us).
enum class Allow { Replay, Keep };

class Keyboard {
public:
    using Job = std::function<void()>;

    // Opens the connection; the error's `code` is an OpenProblem, its text the system's detail.
    static Result<std::unique_ptr<Keyboard>> open(const KeyboardOptions&, KeyboardClient&);
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // Runs the loop on the calling thread until `stop`, a hang-up or a failed poll. Jobs still queued
    // then are dropped (their `call` answers none).
    LoopEnd run();
    void stop();
    // Queues a job for the loop; false when the loop has ended.
    bool post(Job);
    // Runs `fn` on the loop and answers its value; none when the loop has ended or not answered in time.
    template<typename T>
    std::optional<T> call(std::function<T()> fn, std::chrono::milliseconds limit = std::chrono::hours(24));

    const ModifierMap& modifiers() const { return m_modifiers; }
    // The modifier map as the server has it now.
    ModifierMap read_modifier_map();
    // The keys that type any of `syms`, on any group and level.
    std::vector<Keycode> keys_typing(const std::vector<Keysym>& syms);
    Keycode key_of(Keysym); // 0: not on this keyboard
    Keysym symbol_of(Keycode, unsigned state);

    // Passive grabs on the root window of every key × mask, checked; a refusal undoes them all.
    struct GrabMode {
        bool owner_events = false;
        bool sync_keyboard = false; // the keyboard freezes at a press until `allow`
    };
    std::optional<GrabRefusal> grab_keys(const std::vector<Keycode>&, const std::vector<unsigned>& masks, GrabMode);
    void ungrab_keys(const std::vector<Keycode>&, const std::vector<unsigned>& masks);
    void ungrab_keys(const std::vector<Keycode>&); // with any modifiers

    void allow(Allow);
    void ungrab_keyboard();
    void grab_server();
    void ungrab_server();
    void fake_key(Keycode, bool down);
    std::bitset<256> keys_down();
    unsigned base_modifiers(); // the live modifiers of the core keyboard

    // Handles every event the server has sent so far, through the client.
    void handle_pending();
    bool pending(); // events are waiting
    void sync();  // a round trip: the server has seen every request so far
    void flush();

private:
    struct Connection;
    Keyboard(std::unique_ptr<Connection>, KeyboardClient&, KeyboardOptions);
    bool run_jobs();
    void wake();
    void end_jobs();

    std::unique_ptr<Connection> m_connection;
    KeyboardClient& m_client;
    KeyboardOptions m_options;
    UniqueFd m_wake;
    ModifierMap m_modifiers;

    std::mutex m_jobs_mutex;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    bool m_ended = false;
};

template<typename T>
std::optional<T> Keyboard::call(std::function<T()> fn, std::chrono::milliseconds limit)
{
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    if (!post([done, fn = std::move(fn)] { done->set_value(fn()); }))
        return std::nullopt;
    if (answer.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::nullopt; // dropped at the loop's end
    }
}

} // namespace zuvo::desktop::x11
