// The X11 keyboard over Xlib (events, keymap) and its XCB side (checked grabs).
#include "desktop/x11_keyboard.h"

#include "common/log.h"

// After our headers: X.h defines macros such as None and Success.
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zuvo::desktop::x11 {

// Owns the display from the moment it opens, so each early return in Keyboard::open closes it too.
// xkb_event is the event code that handle_pending compares against.
struct Keyboard::Connection {
    Display* display = nullptr;
    Window root = 0;
    int xkb_event = 0;
    ~Connection()
    {
        if (display)
            XCloseDisplay(display);
    }
};

namespace {

// The problem travels as the error's integer code, so a caller can tell the cases apart without
// reading the text.
Error open_error(OpenProblem problem, std::string text) { return Error(std::move(text), static_cast<int>(problem)); }

} // namespace

// A key grab matches one exact modifier state, so a shortcut needs one grab per combination of
// locks. With two distinct lock bits a and b the list grows from {0} to {0, a}, then to {0, a, b,
// a|b}.
std::vector<unsigned> ModifierMap::lock_variants() const
{
    std::vector<unsigned> locks {0};
    for (unsigned bit : {k_lock, one_of(num_lock, 0), one_of(scroll_lock, 0)}) {
        // An absent lock would only duplicate the entries already there.
        if (bit == 0)
            continue;
        // The size is taken before the loop, which appends to the vector it reads and would
        // otherwise never end.
        auto n = locks.size();
        for (std::size_t i = 0; i < n; ++i)
            locks.push_back(locks[i] | bit);
    }
    return locks;
}

// The X server answers BadAccess when another client already holds the same key combination.
bool GrabRefusal::taken() const { return error_code == BadAccess; }

Result<std::unique_ptr<Keyboard>> Keyboard::open(const KeyboardOptions& options, KeyboardClient& client)
{
    auto connection = std::make_unique<Connection>();
    const char* name = options.display_name.empty() ? nullptr : options.display_name.c_str();
    int xkb_error = 0, major = XkbMajorVersion, minor = XkbMinorVersion, reason = 0;
    connection->display = XkbOpenDisplay(name, &connection->xkb_event, &xkb_error, &major, &minor, &reason);
    if (!connection->display) {
        if (reason == XkbOD_ConnectionRefused || (!name && std::getenv("DISPLAY") == nullptr))
            return open_error(OpenProblem::NoDisplay, "cannot open the X display");
        return open_error(OpenProblem::NoKeyboardExtension, "the X server has no keyboard extension (XKB)");
    }
    Display* d = connection->display;
    // Xlib opens its socket without close-on-exec; children must not inherit it.
    ::fcntl(ConnectionNumber(d), F_SETFD, FD_CLOEXEC);
    connection->root = DefaultRootWindow(d);
    int event_base = 0, error_base = 0;
    if (options.needs_xtest && !XTestQueryExtension(d, &event_base, &error_base, &major, &minor))
        return open_error(OpenProblem::NoXTest, "the X server has no XTEST extension");
    // With detectable repeat a held key sends repeated presses and one release at the end. It is
    // always asked for, but a refusal is an error only when the options need it.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d, True, &supported);
    if (options.needs_detectable_repeat && !supported)
        return open_error(OpenProblem::NoDetectableRepeat, "the X server cannot report a held key without repeated releases");
    XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask, XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
    // Non-blocking, so that neither the read in run() nor a write in wake() can hang.
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        return open_error(OpenProblem::NoWakeChannel, std::strerror(errno));
    std::unique_ptr<Keyboard> keyboard(new Keyboard(std::move(connection), client, options));
    keyboard->m_wake = std::move(wake);
    // Read after the map events were selected: a change that falls between the two still arrives
    // as an event and makes handle_pending read the map again.
    keyboard->m_modifiers = keyboard->read_modifier_map();
    return keyboard;
}

Keyboard::Keyboard(std::unique_ptr<Connection> connection, KeyboardClient& client, KeyboardOptions options)
    : m_connection(std::move(connection))
    , m_client(client)
    , m_options(std::move(options))
{
}

// The body runs before the members are destroyed, so the display is still open here.
Keyboard::~Keyboard()
{
    // The server has seen every request before the connection goes.
    XSync(m_connection->display, False);
}

// The server's table has eight rows, one per modifier bit, with max_keypermod slots each. The keys
// found in a row decide what its bit means: Num_Lock in row 4 gives num_lock 1 << 4 = 16. A
// modifier found in several rows collects several bits; without a table the map stays empty.
ModifierMap Keyboard::read_modifier_map()
{
    Display* d = m_connection->display;
    ModifierMap bits;
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map)
        return bits;
    for (int index = 0; index < 8; ++index)
        for (int k = 0; k < map->max_keypermod; ++k) {
            KeyCode code = map->modifiermap[index * map->max_keypermod + k];
            // Unused slots hold 0.
            if (!code)
                continue;
            bits.keys.set(code);
            const unsigned bit = 1u << index;
            // Only the unshifted symbol of the first group counts: a key with Alt_L plain and
            // Meta_L under Shift is alt, not meta.
            switch (XkbKeycodeToKeysym(d, code, 0, 0)) {
            case XK_Control_L: case XK_Control_R: bits.control |= bit; break;
            case XK_Alt_L: case XK_Alt_R: bits.alt |= bit; break;
            case XK_Meta_L: case XK_Meta_R: bits.meta |= bit; break;
            case XK_Super_L: case XK_Super_R: bits.super |= bit; break;
            case XK_Hyper_L: case XK_Hyper_R: bits.hyper |= bit; break;
            case XK_Num_Lock: bits.num_lock |= bit; break;
            case XK_Scroll_Lock: bits.scroll_lock |= bit; break;
            default: break;
            }
            // Shift keys are known by their row, whatever symbol they carry.
            if (index == ShiftMapIndex)
                bits.shift_keys.push_back(code);
        }
    XFreeModifiermap(map);
    return bits;
}

// Looks through every group and shift level, so a key is found even if its layout is not the
// active one. Each key is listed once, as both inner loops stop at the first match.
std::vector<Keycode> Keyboard::keys_typing(const std::vector<Keysym>& syms)
{
    std::vector<Keycode> codes;
    XkbDescPtr xkb = XkbGetMap(m_connection->display, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!xkb)
        return codes;
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        bool types = false;
        for (int group = 0; group < XkbKeyNumGroups(xkb, code) && !types; ++group)
            for (int level = 0; level < XkbKeyGroupWidth(xkb, code, group) && !types; ++level) {
                KeySym sym = XkbKeySymEntry(xkb, code, level, group);
                for (Keysym wanted : syms)
                    types = types || sym == wanted;
            }
        if (types)
            codes.push_back(Keycode(code));
    }
    XkbFreeKeyboard(xkb, 0, True);
    return codes;
}

// 0 means that no key types the symbol; it is never a valid keycode.
Keycode Keyboard::key_of(Keysym sym) { return sym == NoSymbol ? 0 : XKeysymToKeycode(m_connection->display, sym); }

Keysym Keyboard::symbol_of(Keycode code, unsigned state)
{
    KeySym sym = NoSymbol;
    unsigned consumed = 0;
    XkbLookupKeySym(m_connection->display, code, state, &consumed, &sym);
    return Keysym(sym);
}

// All or nothing: either every code is grabbed with every mask, or none stays grabbed and the
// first error is returned.
std::optional<GrabRefusal> Keyboard::grab_keys(const std::vector<Keycode>& codes, const std::vector<unsigned>& masks, GrabMode mode)
{
    Display* d = m_connection->display;
    xcb_connection_t* conn = XGetXCBConnection(d);
    const auto root = static_cast<xcb_window_t>(m_connection->root);
    XFlush(d); // Xlib's requests go first
    std::vector<xcb_void_cookie_t> cookies;
    // All requests are sent before any answer is awaited, so 3 keys with 4 masks do not cost 12
    // separate round trips.
    for (Keycode code : codes)
        for (unsigned mask : masks)
            cookies.push_back(xcb_grab_key_checked(conn, mode.owner_events ? 1 : 0, root, static_cast<std::uint16_t>(mask), code,
                                                   XCB_GRAB_MODE_ASYNC, mode.sync_keyboard ? XCB_GRAB_MODE_SYNC : XCB_GRAB_MODE_ASYNC));
    int failure = 0;
    for (auto cookie : cookies)
        if (xcb_generic_error_t* error = xcb_request_check(conn, cookie)) {
            // The loop goes on after a failure, since every cookie has to be checked and every
            // error freed.
            if (failure == 0)
                failure = error->error_code;
            std::free(error);
        }
    if (failure == 0)
        return std::nullopt;
    // Releases the grabs that did succeed. A combination this client already held before the call
    // is released as well.
    ungrab_keys(codes, masks);
    sync();
    return GrabRefusal {failure};
}

void Keyboard::ungrab_keys(const std::vector<Keycode>& codes, const std::vector<unsigned>& masks)
{
    for (Keycode code : codes)
        for (unsigned mask : masks)
            XUngrabKey(m_connection->display, code, mask, m_connection->root);
}

// AnyModifier releases the key under every mask, so the caller need not know which ones were
// grabbed.
void Keyboard::ungrab_keys(const std::vector<Keycode>& codes)
{
    for (Keycode code : codes)
        XUngrabKey(m_connection->display, code, AnyModifier, m_connection->root);
}

// Answers a grab made with sync_keyboard, which freezes the keyboard at the key press. Replay
// hands the key on as if it had not been grabbed; the other choice thaws the keyboard until the
// next key event.
void Keyboard::allow(Allow how) { XAllowEvents(m_connection->display, how == Allow::Replay ? ReplayKeyboard : SyncKeyboard, CurrentTime); }
void Keyboard::ungrab_keyboard() { XUngrabKeyboard(m_connection->display, CurrentTime); }
// Other clients' requests wait until ungrab_server, and that request too must be flushed to take
// effect.
void Keyboard::grab_server() { XGrabServer(m_connection->display); }
void Keyboard::ungrab_server() { XUngrabServer(m_connection->display); }
void Keyboard::fake_key(Keycode code, bool down) { XTestFakeKeyEvent(m_connection->display, code, down ? True : False, CurrentTime); }

// The server sends one bit per keycode: code 38 is bit 6 of byte 4.
std::bitset<256> Keyboard::keys_down()
{
    char keys[32] = {};
    XQueryKeymap(m_connection->display, keys);
    std::bitset<256> down;
    for (int code = 0; code < 256; ++code)
        if ((keys[code / 8] >> (code % 8)) & 1)
            down.set(code);
    return down;
}

// Base modifiers are those physically held down; latched and locked ones are left out.
unsigned Keyboard::base_modifiers()
{
    XkbStateRec live {};
    XkbGetState(m_connection->display, XkbUseCoreKbd, &live);
    return live.base_mods;
}

bool Keyboard::pending() { return XPending(m_connection->display) > 0; }
void Keyboard::sync() { XSync(m_connection->display, False); }
void Keyboard::flush() { XFlush(m_connection->display); }

void Keyboard::handle_pending()
{
    Display* d = m_connection->display;
    // XNextEvent blocks on an empty queue, hence the check before each call.
    while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == KeyPress || ev.type == KeyRelease) {
            m_client.on_key({Keycode(ev.xkey.keycode), ev.type == KeyPress, ev.xkey.state});
            continue;
        }
        bool remap = ev.type == MappingNotify;
        if (ev.type == MappingNotify)
            XRefreshKeyboardMapping(&ev.xmapping);
        // All XKB events share one event code, and xkb_type tells them apart. The cast to
        // XkbMapNotifyEvent below is valid for that subtype only.
        if (ev.type == m_connection->xkb_event) {
            auto* xkb = reinterpret_cast<XkbAnyEvent*>(&ev);
            remap = xkb->xkb_type == XkbMapNotify || xkb->xkb_type == XkbNewKeyboardNotify;
            if (xkb->xkb_type == XkbMapNotify)
                XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&ev));
        }
        if (remap) {
            // Read before the client is told, so that its handler already sees the new modifiers.
            m_modifiers = read_modifier_map();
            m_client.on_keymap_changed();
        }
    }
}

// False once the loop has ended. True means queued, not run: end_jobs drops what is still waiting.
bool Keyboard::post(Job job)
{
    {
        std::lock_guard lock(m_jobs_mutex);
        if (m_ended)
            return false;
        m_jobs.push_back(std::move(job));
    }
    wake();
    return true;
}

void Keyboard::stop()
{
    {
        std::lock_guard lock(m_jobs_mutex);
        m_stop = true;
    }
    wake();
}

void Keyboard::wake()
{
    // The eventfd adds up what is written, so several wakes before the next read cost the loop one
    // wake-up.
    std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
}

bool Keyboard::run_jobs()
{
    std::deque<Job> jobs;
    {
        std::lock_guard lock(m_jobs_mutex);
        // The jobs run without the lock, so a job may itself call post(); what it adds waits for
        // the next turn.
        jobs.swap(m_jobs);
    }
    for (auto& job : jobs)
        job();
    return !jobs.empty();
}

void Keyboard::end_jobs()
{
    // Declared before the lock, so destroyed after it: the dropped jobs' destructors run with the
    // mutex free.
    std::deque<Job> dropped;
    std::lock_guard lock(m_jobs_mutex);
    m_ended = true;
    dropped.swap(m_jobs);
}

LoopEnd Keyboard::run()
{
    Display* d = m_connection->display;
    for (;;) {
        // Comes before the poll because Xlib may hold events it has already read, which the socket
        // would no longer signal.
        handle_pending();
        XFlush(d);
        bool queued = false;
        {
            std::lock_guard lock(m_jobs_mutex);
            if (m_stop) {
                // Set under the same lock that saw m_stop, so no job is accepted after this point.
                m_ended = true;
                break;
            }
            queued = !m_jobs.empty();
        }
        std::optional<int> idle = m_client.idle_timeout_ms();
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        // Waiting jobs make this a mere look; otherwise it sleeps for the client's timeout, or
        // without limit when there is none. An interrupted poll counts as an ordinary turn.
        int ready = ::poll(fds, 2, queued ? 0 : idle.value_or(-1));
        if (ready < 0 && errno != EINTR) {
            end_jobs();
            return LoopEnd::PollFailed;
        }
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count = 0;
            (void)!::read(m_wake.get(), &count, sizeof count);
        }
        // Before the jobs: a request on a connection that is gone ends the process in Xlib.
        if (m_options.end_on_hang_up && (fds[0].revents & (POLLHUP | POLLERR))) {
            end_jobs();
            return LoopEnd::HungUp;
        }
        bool ran = run_jobs();
        // A turn is idle only if the wait ran out and no job ran. The second test matters because
        // a poll with jobs queued also returns 0, at once.
        m_client.on_turn(ready == 0 && !ran);
    }
    end_jobs();
    return LoopEnd::Stopped;
}

} // namespace zuvo::desktop::x11
