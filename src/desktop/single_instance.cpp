// Single instance over flock and a Unix socket; every peer is checked with SO_PEERCRED.
#include "desktop/single_instance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "common/app_paths.h"
#include "common/format.h"
#include "common/json.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/unicode.h"
#include "desktop/app.h"
#include "desktop/facilities.h"
#include "desktop/start_failure.h"

namespace zuvo::desktop {

namespace {

constexpr std::size_t k_max_message = 1 << 20;
// Applies to each single wait in send_all and receive_all, not to the whole transfer.
constexpr int k_io_timeout_ms = 3000;

// The kernel supplies the uid, so nothing the peer sends can influence it. Both sides ask: the
// primary about an accepted client, the later start about the socket it connected to. A failed
// query counts as no.
bool peer_is_us(int fd)
{
    ucred cred {};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Waits until `fd` is ready for `events`; false on time-out or error.
bool wait_fd(int fd, short events, int timeout_ms)
{
    pollfd p {fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        // A hang-up or error on the descriptor also makes poll return a positive count; the send
        // or recv that follows then reports it.
        return r > 0;
    }
}

bool send_all(int fd, std::string_view data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        if (!wait_fd(fd, POLLOUT, k_io_timeout_ms))
            return false;
        // One send may take only part of the data, so `done` moves on by what was accepted.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer shuts its side, within the size and time limits.
std::optional<std::string> receive_all(int fd)
{
    std::string data;
    char buffer[4096];
    for (;;) {
        if (!wait_fd(fd, POLLIN, k_io_timeout_ms))
            return std::nullopt;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return std::nullopt;
        // End of stream is the only mark of a complete message; no length is sent ahead.
        if (n == 0)
            return data;
        data.append(buffer, static_cast<std::size_t>(n));
        // Checked after the append, so the string can pass the limit by at most one buffer, 4096
        // bytes, before the read is given up.
        if (data.size() > k_max_message)
            return std::nullopt;
    }
}

// A socket's address. A path longer than sun_path allows (a deep home folder) is reached through the
// folder, held open for as long as the address is used: /proc/self/fd/N/<name>.
struct SocketAddress {
    sockaddr_un addr {};
    UniqueFd folder;
};

Result<SocketAddress> socket_address(const std::filesystem::path& path)
{
    SocketAddress out;
    out.addr.sun_family = AF_UNIX;
    std::string name = path.native();
    // The >= leaves room for the closing NUL, which the memcpy below copies too. With the 108
    // bytes Linux gives sun_path, 107 characters fit and 108 take the detour.
    // "/proc/self/fd/7/instance.sock" has 29 characters however deep the folder lies.
    if (name.size() >= sizeof out.addr.sun_path) {
        auto folder = open_fd(path.parent_path(), O_PATH | O_DIRECTORY);
        if (!folder.ok())
            return Error(format("cannot use {}: {}", path.parent_path().string(), folder.error_text()), folder.error().code);
        out.folder = std::move(folder).value();
        name = format("/proc/self/fd/{}/{}", out.folder.get(), path.filename().string());
        if (name.size() >= sizeof out.addr.sun_path)
            return Error(format("socket path too long: {}", path.string()));
    }
    std::memcpy(out.addr.sun_path, name.c_str(), name.size() + 1);
    return out;
}

// Arguments and paths on Linux may be any bytes, while JSON text must be valid Unicode, so each
// string passes through make_valid first.
std::string encode(const InstanceMessage& message)
{
    OrderedJson value = OrderedJson::object();
    OrderedJson args = OrderedJson::array();
    for (auto& a : message.args)
        args.push_back(unicode::make_valid(a));
    value["args"] = std::move(args);
    value["cwd"] = unicode::make_valid(message.cwd);
    return dump(value);
}

// "args" must be present and hold nothing but strings, though it may be empty. A missing or
// non-string "cwd" is accepted and leaves the field empty.
std::optional<InstanceMessage> decode(const std::string& text)
{
    auto value = parse_json(text);
    if (!value.ok() || !value->is_object())
        return std::nullopt;
    InstanceMessage message;
    auto args = value->find("args");
    if (args == value->end() || !args->is_array())
        return std::nullopt;
    for (auto& a : *args) {
        if (!a.is_string())
            return std::nullopt;
        message.args.push_back(a.get<std::string>());
    }
    if (auto cwd = value->find("cwd"); cwd != value->end() && cwd->is_string())
        message.cwd = cwd->get<std::string>();
    return message;
}

// The later start's half of the exchange: connect, check the peer, send, then wait for exactly
// "ok\n". Only a failed connect is retried; once connected, the outcome is final.
Result<void> hand_over(const std::filesystem::path& socket_path, const InstanceMessage& mine)
{
    auto addr = socket_address(socket_path);
    if (!addr.ok())
        return addr.error();
    // The primary may hold the lock a moment before it listens; try for a few seconds.
    std::string last_error = "no answer";
    // 60 attempts with pauses of 50 ms make about 3 seconds.
    for (int attempt = 0; attempt < 60; ++attempt) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return Error(format("cannot reach the running instance: {}", errno_text(errno)), errno);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), sizeof addr->addr) == 0) {
            if (!peer_is_us(fd.get()))
                return Error("cannot reach the running instance: the socket belongs to another user");
            // The shutdown after sending ends the message. Without it the primary's receive_all
            // would go on waiting for more, while this side waits for the answer.
            bool sent = send_all(fd.get(), encode(mine));
            ::shutdown(fd.get(), SHUT_WR);
            auto answer = sent ? receive_all(fd.get()) : std::nullopt;
            if (answer && *answer == "ok\n")
                return success();
            return Error("cannot reach the running instance: it did not answer");
        }
        last_error = errno_text(errno);
        fd.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Error(format("cannot reach the running instance: {}", last_error));
}

} // namespace

Result<std::filesystem::path> checked_private_dir(const std::filesystem::path& dir)
{
    // A folder that already exists is no error here, since the checks below treat a found folder
    // and a new one alike.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Error(format("cannot create {}: {}", dir.string(), errno_text(errno)), errno);
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link is refused as not a folder even when it
    // points to a good one.
    if (::lstat(dir.c_str(), &st) != 0)
        return Error(format("cannot use {}: {}", dir.string(), errno_text(errno)), errno);
    if (!S_ISDIR(st.st_mode))
        return Error(format("cannot use {}: it is not a folder", dir.string()));
    if (st.st_uid != ::getuid())
        return Error(format("cannot use {}: it belongs to another user", dir.string()));
    // 077 covers the group and other bits: 0755 leaves 055 and is refused, 0700 leaves 0 and
    // passes. The owner's bits are not examined.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        return Error(format("cannot use {}: others may enter it (mode {})", dir.string(), mode));
    }
    return dir;
}

Result<std::filesystem::path> instance_dir()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // An unset, relative or missing runtime folder leads to the cache folder. Once the runtime
    // folder is chosen, a failed check inside it is returned as the error, without falling back.
    if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode))
        return checked_private_dir(std::filesystem::path(runtime) / k_bundle_identifier);
    // Not a shared folder such as /tmp, where another user could take the name first: one of the
    // user's own, as GLib falls back to the cache folder for the runtime folder.
    auto cache = app_cache_dir();
    ZUVO_TRY(cache);
    // checked_private_dir makes one level only, so the parent folders have to exist first.
    ZUVO_TRY(create_private_folders(*cache));
    return checked_private_dir(*cache / "instance");
}

// The primary's listening side. Its thread waits in run(), serves one peer at a time and passes
// each message to the UI loop, so app must outlive it.
struct SingleInstance::Listener {
    App& app;
    SecondInstanceHandler handler;
    UniqueFd socket;
    UniqueFd stop_read, stop_write; // a byte on the pipe ends the loop
    std::jthread thread;

    Listener(App& a, SecondInstanceHandler h) : app(a), handler(std::move(h)) {}

    ~Listener()
    {
        // Also works for a half-built listener: when acquire fails early, there may be no pipe to
        // write to and no thread to join.
        if (stop_write) {
            char x = 1;
            ssize_t n = ::write(stop_write.get(), &x, 1);
            (void)n;
        }
        if (thread.joinable())
            thread.join();
    }

    void run()
    {
        for (;;) {
            pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR)
                continue;
            // The stop pipe is looked at before accepting, so ending the listener wins over
            // connections still queued.
            if (r < 0 || fds[1].revents)
                return;
            UniqueFd client(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client)
                serve(client.get());
        }
    }

    void serve(int client)
    {
        // Comes before any read, so another user's bytes are never parsed.
        if (!peer_is_us(client)) {
            log::warn("app_lib", "refused a start message from another user");
            return;
        }
        auto text = receive_all(client);
        auto message = text ? decode(*text) : std::nullopt;
        if (!message) {
            log::warn("app_lib", "ignored an unreadable start message");
            return;
        }
        (void)send_all(client, "ok\n");
        // The closure takes the app pointer and a copy of the handler rather than `this`, because
        // the listener may be gone when the UI loop runs it. The "ok" already sent confirms
        // receipt, not that the handler has run.
        auto* a = &app;
        auto h = handler;
        app.post_to_ui([a, h, m = std::move(*message)]() mutable {
            if (h)
                h(*a, std::move(m));
        });
    }
};

// The lock decides the role, not the socket. The winner clears the old socket file, listens and
// starts the thread; the loser hands its message over.
Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(App& app, const std::filesystem::path& dir, const InstanceMessage& mine,
    SecondInstanceHandler handler)
{
    auto lock_path = dir / "instance.lock";
    auto socket_path = dir / "instance.sock";
    auto lock = open_fd(lock_path, O_RDWR | O_CREAT, 0600);
    if (!lock.ok())
        return Error(format("cannot open {}: {}", lock_path.string(), lock.error_text()), lock.error().code);
    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    // The instance owns the lock from here on, so an early return gives it up again. flock belongs
    // to the opened file, so two calls within one process compete as two processes would.
    instance->m_lock = std::move(lock).value();
    int locked;
    do {
        locked = ::flock(instance->m_lock.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno != EWOULDBLOCK)
            return Error(format("cannot lock {}: {}", lock_path.string(), errno_text(errno)), errno);
        // m_socket_path stays empty for a secondary, which keeps its destructor from removing the
        // primary's socket.
        instance->m_role = Role::Secondary;
        ZUVO_TRY(hand_over(socket_path, mine));
        return instance;
    }

    // We hold the lock, so any socket file left there belongs to an instance that has ended.
    ::unlink(socket_path.c_str());
    auto addr = socket_address(socket_path);
    if (!addr.ok())
        return addr.error();
    auto listener = std::make_unique<Listener>(app, std::move(handler));
    listener->socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener->socket)
        return Error(format("cannot listen on {}: {}", socket_path.string(), errno_text(errno)), errno);
    // bind creates the socket file and fails if the name exists, hence the unlink above. Up to 8
    // connections may queue while one is served.
    if (::bind(listener->socket.get(), reinterpret_cast<const sockaddr*>(&addr->addr), sizeof addr->addr) != 0
        || ::listen(listener->socket.get(), 8) != 0)
        return Error(format("cannot listen on {}: {}", socket_path.string(), errno_text(errno)), errno);
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0)
        return Error(format("cannot listen on {}: {}", socket_path.string(), errno_text(errno)), errno);
    listener->stop_read.reset(stop[0]);
    listener->stop_write.reset(stop[1]);
    // Moving the unique_ptr into the instance does not move the Listener, so this pointer stays
    // good until its destructor has joined the thread.
    auto* raw = listener.get();
    listener->thread = start_named("zuvo-instance", [raw](std::stop_token) { raw->run(); }, {"app_lib", "instance listener"});
    instance->m_listener = std::move(listener);
    instance->m_socket_path = socket_path;
    return instance;
}

SingleInstance::~SingleInstance()
{
    // The thread ends first, then the file goes, and the lock is released last, when the members
    // are destroyed. Were the lock released earlier, the unlink could remove the socket of a new
    // primary.
    m_listener.reset();
    if (!m_socket_path.empty())
        ::unlink(m_socket_path.c_str());
}

// Kept here rather than with the other facilities: its failure dialog brings GTK, which the summon
// listener, built from those, does without.
AppBuilder::Step single_instance_facility(InstanceMessage mine, SecondInstanceHandler on_second_instance)
{
    return [mine = std::move(mine), handler = std::move(on_second_instance)](App& app) -> Result<void> {
        auto dir = instance_dir();
        if (!dir.ok())
            return dir.error();
        auto instance = SingleInstance::acquire(app, *dir, mine, handler);
        if (!instance.ok()) {
            if (instance.error_text().rfind("cannot reach the running instance", 0) == 0) {
                report_start_failure("Zuvo is already running, but " + instance.error_text().substr(std::strlen("cannot ")));
                std::_Exit(1);
            }
            return instance.error();
        }
        if ((*instance)->role() == SingleInstance::Role::Secondary) {
            // _Exit runs no destructors or exit handlers and does not flush stdio, so buffered
            // output must be written out first.
            std::fflush(stdout);
            std::_Exit(0);
        }
        // The application's states keep the instance, and with it the lock and the listener, alive
        // after this step returns.
        app.states().manage(std::shared_ptr<SingleInstance>(std::move(instance).value()), StateRegistry::OnDuplicate::Abort);
        return success();
    };
}

} // namespace zuvo::desktop
