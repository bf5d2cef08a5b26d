// The process runner over posix_spawn: pipes and /dev/null are opened close-on-exec, the child's
// signal dispositions and mask are reset, and nothing but stdio reaches it.
#include "common/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/file_io.h"
#include "common/format.h"
#include "common/unicode.h"

extern char** environ;

namespace zuvo::process {

namespace {

// Close-on-exec is set as the pipe is made, so a spawn on another thread cannot inherit the ends
// in between. On failure both descriptors are left as they were.
Result<void> make_pipe(UniqueFd& read_end, UniqueFd& write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Error(errno_text(errno), errno);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return success();
}

// An inherited entry that env_set also names is left out, so the name appears once, with the new
// value. A name in both env_set and env_unset ends up set, since env_set is added last.
std::vector<std::string> build_env(const Command& command)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        auto name = entry.substr(0, entry.find('='));
        if (command.env_set.count(name))
            continue;
        bool unset = false;
        for (auto& u : command.env_unset)
            unset = unset || u == name;
        if (!unset)
            env.push_back(std::move(entry));
    }
    for (auto& [name, value] : command.env_set)
        env.push_back(name + "=" + value);
    return env;
}

// The result points into `strings`, which must outlive it and stay unchanged while it is in use.
// The closing null is the end mark that exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Captured stays in our process group. Held leads a group of its own, and Session and Detached
// lead a new session, which also makes them group leaders; kill_and_reap relies on that to signal
// the whole group.
enum class Kind { Captured, Held, Session, Detached };

// Spawns with stdin/stdout/stderr on the given descriptors (-1 = /dev/null, or ours for an output
// with `share_output`).
Result<pid_t> spawn_with(const Command& command, Kind kind, int in_fd, int out_fd, int err_fd)
{
    // Opened for reading and writing, so one descriptor can stand in for stdin as well as for both
    // outputs.
    UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0)
        return Error(format("could not run {}: {}", command.program, errno_text(errno)), errno);
    if (command.share_output && out_fd < 0)
        out_fd = STDOUT_FILENO;
    if (command.share_output && err_fd < 0)
        err_fd = STDERR_FILENO;

    // The actions run in the child in the order they are added. The copies made by dup2 do not
    // carry close-on-exec, so 0, 1 and 2 survive the exec; closing from 3 up must come after them,
    // since it also closes their sources.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd >= 0 ? in_fd : null_fd.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : null_fd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd >= 0 ? err_fd : null_fd.get(), 2);
    // Descriptors some library opened without O_CLOEXEC, or that we inherited, stop here too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Takes effect before the exec, so a relative program path with a slash is resolved from this
    // directory.
    if (command.working_dir)
        posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored signals and the signal mask both survive an exec. Without this reset, a child would
    // inherit a SIGPIPE that we ignore or a SIGTERM that the calling thread blocks.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (kind == Kind::Held) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&attr, 0);
    } else if (kind == Kind::Session || kind == Kind::Detached) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> argv_strings;
    argv_strings.push_back(command.program);
    for (auto& a : command.args)
        argv_strings.push_back(a);
    auto argv = pointers(argv_strings);
    auto env_strings = build_env(command);
    auto envp = pointers(env_strings);

    pid_t pid = -1;
    // A name without a slash is searched in this process's PATH, not in one given through env_set.
    // The call returns the error number itself and does not report through errno, so `rc` is what
    // the error carries.
    int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return Error(format("could not run {}: {}", command.program, errno_text(rc)), rc);
    return pid;
}

// A normal exit with 3 gives exit_code 3 and signal 0; death by signal 9 gives exit_code -1 and
// signal 9.
Output from_status(int status)
{
    Output out;
    if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.exit_code = -1;
        out.signal = WTERMSIG(status);
    }
    return out;
}

// Blocks until the child ends and reaps it, starting again when a signal interrupts the wait.
// After success the pid may be reused by the system, so callers must not signal it any more.
Result<int> wait_pid(pid_t pid)
{
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid)
            return status;
        if (errno != EINTR)
            return Error(errno_text(errno), errno);
    }
}

// Writes without letting a reader that has gone raise SIGPIPE in this process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size)
{
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t w = ::write(fd, data, size);
    int saved = errno;
    // The failed write left a SIGPIPE pending on this thread. It is taken off here without
    // waiting, because unblocking the signal below would deliver it.
    if (w < 0 && saved == EPIPE) {
        timespec zero {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The calls above may change errno, and run decides by it whether to keep the pipe.
    errno = saved;
    return w;
}

// The descriptor becomes readable when the process ends, so poll can watch it. It is -1 where the
// kernel lacks the call; run then goes by the end of the pipes, and wait_for checks at short
// intervals.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

} // namespace

// Signal 9 gives "signal: 9 (SIGKILL)", an exit with 3 gives "exit status: 3". A signal without a
// known abbreviation is shown by number alone.
std::string status_words(const Output& out)
{
    if (out.signal != 0) {
        const char* name = sigabbrev_np(out.signal);
        return name ? format("signal: {} (SIG{})", out.signal, name) : format("signal: {}", out.signal);
    }
    return format("exit status: {}", out.exit_code);
}

std::string failed_text(const std::string& program, const Output& out, const std::string& detail)
{
    return format("{} failed ({}): {}", program, status_words(out), unicode::trim(unicode::make_valid(detail)));
}

// Feeds stdin and drains both outputs in one poll loop, so neither side can block the other on a
// full pipe. The loop ends when the pipes are closed, when the child has ended and nothing more is
// ready, when the time is up or when there is too much output; only then is the child reaped.
Result<Output> run(const Command& command, std::optional<std::chrono::milliseconds> time_limit)
{
    UniqueFd out_read, out_write, err_read, err_write, in_read, in_write;
    auto pipes_ok = [&]() -> Result<void> {
        ZUVO_TRY(make_pipe(out_read, out_write));
        ZUVO_TRY(make_pipe(err_read, err_write));
        if (command.stdin_text)
            ZUVO_TRY(make_pipe(in_read, in_write));
        return success();
    }();
    if (!pipes_ok.ok())
        return Error(format("could not run {}: {}", command.program, pipes_ok.error_text()), pipes_ok.error().code);

    auto pid = spawn_with(command, Kind::Captured, in_read.get(), out_write.get(), err_write.get());
    if (!pid.ok())
        return pid.error();
    // Our copies of the child's ends must go: while we held a write end, reading that pipe would
    // never reach its end.
    out_write.reset();
    err_write.reset();
    in_read.reset();
    if (in_write.get() >= 0) {
        // A reader that exits early must not kill us with SIGPIPE.
        int flags = ::fcntl(in_write.get(), F_GETFL);
        ::fcntl(in_write.get(), F_SETFL, flags | O_NONBLOCK);
    }

    Output out;
    std::size_t written = 0;
    const std::string empty;
    const std::string& input = command.stdin_text ? *command.stdin_text : empty;
    // Empty input has nothing to write, so closing at once gives the child its end of file.
    if (in_write.get() >= 0 && input.empty())
        in_write.reset();
    // The steady clock keeps the limit true when the system time is changed.
    auto deadline = time_limit ? std::optional(std::chrono::steady_clock::now() + *time_limit) : std::nullopt;
    bool timed_out = false;
    // The child's end is watched too: a program that leaves a helper holding our pipes open
    // (xdg-open starting a browser) must not keep us waiting after it has exited.
    UniqueFd pid_fd(open_pidfd(*pid));
    bool child_ended = false;
    bool past_limit = false;
    char buffer[65536];
    while (out_read.get() >= 0 || err_read.get() >= 0 || in_write.get() >= 0) {
        // Room for the most that can be watched at once: two outputs, stdin and the child itself.
        pollfd fds[4];
        int n = 0;
        if (out_read.get() >= 0)
            fds[n++] = {out_read.get(), POLLIN, 0};
        if (err_read.get() >= 0)
            fds[n++] = {err_read.get(), POLLIN, 0};
        if (in_write.get() >= 0)
            fds[n++] = {in_write.get(), POLLOUT, 0};
        if (pid_fd.get() >= 0 && !child_ended)
            fds[n++] = {pid_fd.get(), POLLIN, 0};
        // Once the child has ended, poll only collects what is ready now; before that it sleeps
        // until something happens or the time is up.
        int timeout = child_ended ? 0 : -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            if (!child_ended)
                timeout = static_cast<int>(left);
        }
        int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0 && child_ended)
            break; // drained what the child left behind
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            // The loop goes on after this, because output written just before the exit may still
            // be in the pipes.
            if (fds[i].fd == pid_fd.get()) {
                child_ended = true;
                continue;
            }
            if (fds[i].fd == in_write.get()) {
                ssize_t w = write_no_sigpipe(in_write.get(), input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<std::size_t>(w);
                // A full pipe (EAGAIN) or an interrupted write is tried again on the next round.
                // Any other error means the child no longer reads, and once all input is written
                // the close tells it so.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size() || (fds[i].revents & (POLLERR | POLLHUP)))
                    in_write.reset();
                continue;
            }
            ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                std::string& text = fds[i].fd == out_read.get() ? out.stdout_text : out.stderr_text;
                auto got = static_cast<std::size_t>(r);
                // The inner min keeps the subtraction from going below zero. With a limit of 100
                // and 90 bytes held, room is 10: a read of 30 either fails the run or adds 10 and
                // drops 20. In the second case reading continues, so the child does not block on a
                // full pipe.
                auto room = command.output_limit - std::min(command.output_limit, text.size());
                if (got > room && command.past_limit == PastLimit::Fail) {
                    past_limit = true;
                    break;
                }
                text.append(buffer, std::min(got, room));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (fds[i].fd == out_read.get())
                    out_read.reset();
                else
                    err_read.reset();
            }
        }
        if (past_limit)
            break;
    }

    // The child has not been reaped yet, even if it has ended, so its pid cannot belong to another
    // process. The wait after the kill leaves no zombie behind.
    if (timed_out || past_limit) {
        ::kill(*pid, SIGKILL);
        (void)wait_pid(*pid);
        if (past_limit)
            return Error(format("{} wrote more than {} of output", command.program, size_bound_words(command.output_limit)), EFBIG);
        // Divided as a double to keep fractions: 1500 ms becomes 1.5 seconds.
        auto seconds = static_cast<double>(time_limit->count()) / 1000.0;
        return Error(format("{} did not finish within {} seconds", command.program, seconds), ETIMEDOUT);
    }
    auto status = wait_pid(*pid);
    if (!status.ok())
        return Error(format("could not run {}: {}", command.program, status.error_text()), status.error().code);
    Output ended = from_status(*status);
    out.exit_code = ended.exit_code;
    out.signal = ended.signal;
    return out;
}

// Turns an unsuccessful exit into an error whose text holds the child's stderr and whose code is
// the exit code, -1 after a signal. An error from run itself is passed on unchanged.
Result<Output> run_checked(const Command& command, std::optional<std::chrono::milliseconds> time_limit)
{
    auto out = run(command, time_limit);
    if (!out.ok())
        return out;
    if (!out->success())
        return Error(failed_text(command.program, *out, out->stderr_text), out->exit_code);
    return out;
}

Result<Child> Child::spawn(const Command& command)
{
    auto pid = spawn_with(command, Kind::Held, -1, -1, -1);
    if (!pid.ok())
        return pid.error();
    return Child(*pid);
}

Result<Child> Child::spawn_in_session(const Command& command)
{
    auto pid = spawn_with(command, Kind::Session, -1, -1, -1);
    if (!pid.ok())
        return pid.error();
    return Child(*pid);
}

// Only stdout is piped, to be read through read_line. Our write end closes when this function
// returns, so the pipe ends once the child's side has closed it.
Result<Child> Child::spawn_reading(const Command& command)
{
    UniqueFd read_end, write_end;
    auto piped = make_pipe(read_end, write_end);
    if (!piped.ok())
        return Error(format("could not run {}: {}", command.program, piped.error_text()), piped.error().code);
    auto pid = spawn_with(command, Kind::Held, -1, write_end.get(), -1);
    if (!pid.ok())
        return pid.error();
    Child child(*pid);
    child.m_stdout = std::make_unique<UniqueFd>(std::move(read_end));
    child.m_output_limit = command.output_limit;
    return child;
}

// `input` stays the caller's and is not closed here. Stdout is left for the caller to read through
// stdout_fd, while stderr goes to a file in memory, so a child with much to say there cannot block
// on a pipe that nobody drains.
Result<Child> Child::spawn_filter(const Command& command, int input)
{
    UniqueFd read_end, write_end;
    auto piped = make_pipe(read_end, write_end);
    // Sized once and sealed against growth: a child that writes more gets an error, not our memory.
    UniqueFd errors(::memfd_create("stderr", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (piped.ok()
        && (errors.get() < 0 || ::ftruncate(errors.get(), static_cast<off_t>(command.output_limit)) != 0
            || ::fcntl(errors.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0))
        piped = Error(errno_text(errno), errno);
    if (!piped.ok())
        return Error(format("could not run {}: {}", command.program, piped.error_text()), piped.error().code);
    auto pid = spawn_with(command, Kind::Held, input, write_end.get(), errors.get());
    if (!pid.ok())
        return pid.error();
    Child child(*pid);
    child.m_stdout = std::make_unique<UniqueFd>(std::move(read_end));
    child.m_stderr = std::make_unique<UniqueFd>(std::move(errors));
    child.m_output_limit = command.output_limit;
    return child;
}

// Gives the descriptor only for a spawn_filter child, the one kind that has m_stderr too; a
// spawn_reading child is read through read_line, which keeps its own buffer.
int Child::stdout_fd() const { return m_stdout && m_stderr ? m_stdout->get() : -1; }

void Child::close_stdout()
{
    if (m_stdout)
        m_stdout->reset();
}

// Bytes after the returned line stay in m_unread for the next call, so buffered lines come out
// without a read, even with a limit of zero. Nothing is returned on timeout, at the end of the
// output, on an error or for a line past the limit.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto newline = m_unread.find('\n');
        // The smaller value is the length of the first line, or of all we hold when it has no end
        // yet. With a limit of 4, "ab\ncdefgh" passes with 2, while "abcdef" gives 6 and ends the
        // reading for good.
        if (std::min(newline, m_unread.size()) > m_output_limit) {
            m_unread.clear();
            m_stdout.reset();
            return std::nullopt;
        }
        if (newline != std::string::npos) {
            std::string line = m_unread.substr(0, newline);
            m_unread.erase(0, newline + 1);
            return line;
        }
        if (!m_stdout || !*m_stdout)
            return std::nullopt;
        // Rounded up, so with 0.4 ms left poll still waits 1 ms and does not give up early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p {m_stdout->get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return std::nullopt;
        // Timed out or interrupted: the check at the top of the loop decides whether any time is
        // left.
        if (ready <= 0)
            continue;
        char buffer[4096];
        ssize_t r = ::read(m_stdout->get(), buffer, sizeof buffer);
        if (r > 0)
            m_unread.append(buffer, static_cast<std::size_t>(r));
        else if (r == 0 || errno != EINTR)
            m_stdout.reset();
    }
}

// Reaps once and keeps the result, so later calls answer from m_ended and never wait on a pid that
// may have been reused. A child that was moved from or left running gives a default Output.
Result<Output> Child::wait()
{
    if (m_ended || m_pid <= 0)
        return m_ended.value_or(Output {});
    auto status = wait_pid(m_pid);
    if (!status.ok())
        return status.error();
    m_ended = from_status(*status);
    if (m_stderr) {
        // The child's writes moved the shared offset: that much of the file is its text.
        off_t written = ::lseek(m_stderr->get(), 0, SEEK_CUR);
        // Held between zero and the limit, so a failed seek, which gives -1, yields empty text.
        // pread takes its own position and leaves the shared offset alone.
        std::string text(std::min(static_cast<std::size_t>(std::max<off_t>(written, 0)), m_output_limit), '\0');
        ssize_t n = ::pread(m_stderr->get(), text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        m_ended->stderr_text = std::move(text);
    }
    return *m_ended;
}

Child::Child(pid_t pid) : m_pid(pid) {}

Child::Child(Child&& other) noexcept
    : m_pid(other.m_pid), m_ended(std::move(other.m_ended)), m_stdout(std::move(other.m_stdout)), m_stderr(std::move(other.m_stderr)),
      m_unread(std::move(other.m_unread)), m_output_limit(other.m_output_limit)
{
    // The source must forget the pid, or its destructor would kill the process that now belongs to
    // this object.
    other.m_pid = -1;
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        // The child held so far is ended first; once m_pid is overwritten nothing could reap it.
        kill_and_reap();
        m_pid = other.m_pid;
        m_ended = std::move(other.m_ended);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
        m_unread = std::move(other.m_unread);
        m_output_limit = other.m_output_limit;
        other.m_pid = -1;
    }
    return *this;
}

// A Child that is dropped while still running takes its process with it, unless leave_running was
// called.
Child::~Child() { kill_and_reap(); }

// With WNOHANG, waitpid gives 0 while the child runs, so the answer stays empty. The first call
// after its end reaps it and records the result.
std::optional<Output> Child::try_wait()
{
    if (m_ended || m_pid <= 0)
        return m_ended;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid)
        m_ended = from_status(status);
    return m_ended;
}

std::optional<Output> Child::wait_for(std::chrono::milliseconds limit)
{
    if (m_ended || m_pid <= 0)
        return m_ended;
    UniqueFd pid_fd(open_pidfd(m_pid));
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Tried before the time is checked, so a limit of zero still notices a child that has already
    // ended.
    while (!try_wait()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        if (pid_fd.get() >= 0) {
            pollfd p {pid_fd.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        } else {
            // Without a pidfd, sleeps of at most 10 ms bound how late the end is noticed.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 10)));
        }
    }
    return m_ended;
}

bool Child::send_signal(int signal)
{
    // Asking first avoids signalling a pid that is already reaped. The signal goes to the child
    // alone, not to its group.
    if (m_pid <= 0 || try_wait())
        return false;
    return ::kill(m_pid, signal) == 0;
}

// The negative pid reaches the whole group that the child leads, helpers included; the second kill
// aims at the child itself. Both come before the wait, while the pid is still ours.
void Child::kill_and_reap()
{
    if (m_pid <= 0 || m_ended)
        return;
    if (try_wait())
        return;
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    auto status = wait_pid(m_pid);
    if (status.ok())
        m_ended = from_status(*status);
    else
        m_ended = Output {};
}

void Child::leave_running()
{
    // A child that has already ended was reaped by try_wait and needs no thread.
    if (m_pid <= 0 || try_wait())
        return;
    // The reaper only waits; detaching it is fine because it holds nothing of ours.
    std::thread([p = m_pid] { (void)wait_pid(p); }).detach();
    // The waiting thread owns the pid from here on; with -1, the destructor and the other methods
    // leave the process alone.
    m_pid = -1;
}

// The child gets a session of its own, so a hangup of our terminal does not reach it. Success
// means only that it started; its exit status is dropped.
Result<void> spawn_detached(const Command& command)
{
    auto pid = spawn_with(command, Kind::Detached, -1, -1, -1);
    if (!pid.ok())
        return pid.error();
    // The reaper only waits; detaching it is fine because it holds nothing of ours.
    std::thread([p = *pid] { (void)wait_pid(p); }).detach();
    return success();
}

} // namespace zuvo::process
