// Child processes: run to completion with captured output, a held child, or a detached spawn.
// Children get no descriptors beyond stdio and default signal dispositions. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/result.h"

namespace zuvo {
class UniqueFd;
}

namespace zuvo::process {

// The most bytes read of each output of a child (its stdout, its stderr, one line of read_line)
// unless its command says otherwise.
inline constexpr std::size_t k_output_limit = 1024 * 1024;

// What a run does with an output that grows past its limit.
enum class PastLimit {
    Fail, // the child is killed and reaped; the run fails with "{} wrote more than {} of output"
    Drop, // the rest is read and dropped: only for a run with a time limit, which ends a child that never stops
};

struct Command {
    Command() = default;
    Command(std::string program_, std::vector<std::string> args_ = {}) : program(std::move(program_)), args(std::move(args_)) {}

    std::string program;                 // a path, or a name looked up in PATH
    std::vector<std::string> args;       // without the program name
    std::map<std::string, std::string> env_set;  // added to (or replacing in) the inherited environment
    std::vector<std::string> env_unset;  // removed from the inherited environment
    std::optional<std::string> stdin_text;
    std::optional<std::string> working_dir;
    std::size_t output_limit = k_output_limit;
    PastLimit past_limit = PastLimit::Fail;
    // A held or detached child writes to our own stdout and stderr instead of /dev/null (a program
    // whose words belong in our output).
    bool share_output = false;
};

struct Output {
    int exit_code = -1;        // -1 when ended by a signal
    int signal = 0;
    std::string stdout_text;
    std::string stderr_text;
    bool success() const { return exit_code == 0; }
};

// The exit status in words: "exit status: 2", or "signal: 9 (SIGKILL)".
std::string status_words(const Output&);
// "{} failed ({}): {}" with the program, the status in words and `detail` trimmed of white space.
std::string failed_text(const std::string& program, const Output&, const std::string& detail);

// Runs to completion and captures both outputs. Fails with "could not run {}: {}" when it cannot start,
// with a time limit "{} did not finish within {} seconds" with the code ETIMEDOUT, and with an output
// past the command's limit (PastLimit::Fail) "{} wrote more than {} of output" with the code EFBIG; in
// both the child is killed and reaped first.
Result<Output> run(const Command&, std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Like run(), but a non-zero exit is the failure "{} failed ({}): {}" (program, status, trimmed stderr).
Result<Output> run_checked(const Command&, std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// A child that this process holds (the model server): stdio on /dev/null, in a process group of its
// own so that killing it also ends the helpers it started.
class Child {
public:
    static Result<Child> spawn(const Command&);
    // The same in a session of its own, so that a stop of ours never reaches it.
    static Result<Child> spawn_in_session(const Command&);
    // Like spawn(), with the child's stdout on a pipe that read_line() reads.
    static Result<Child> spawn_reading(const Command&);
    // A filter: like spawn(), with stdin read from `input` (a descriptor of ours, not taken), stdout on a
    // pipe that the caller reads through stdout_fd(), and stderr kept in memory for wait() to hand back:
    // its first `output_limit` bytes, in a memory file that cannot grow (later writes fail in the child).
    static Result<Child> spawn_filter(const Command&, int input);
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child(); // kills and reaps a child that is still held
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    // Non-blocking: the exit status when the child has ended (reaped), else nothing.
    std::optional<Output> try_wait();
    // Blocks until the child ends (reaped); the error when waiting fails.
    Result<Output> wait();
    // Blocks up to `limit` for the child to end; its status when it did (reaped).
    std::optional<Output> wait_for(std::chrono::milliseconds limit);
    // Sends `signal` to the child alone (a graceful stop); false once it was reaped or on failure.
    bool send_signal(int signal);
    // SIGKILL to its group, then reap. Does nothing once the child was reaped.
    void kill_and_reap();
    // Lets a child that is still running go on by itself: a background thread reaps it when it ends.
    void leave_running();
    // Gives the child up as it is, starting nothing: it runs on, and is reaped by nobody until this
    // process ends (for the moments where no thread can be started, or the process is about to end).
    void release() { m_pid = -1; }
    // The next line the child wrote on stdout (spawn_reading only), without its newline; nothing when
    // none came within `limit` or its stdout closed first. A line longer than the command's
    // `output_limit` ends the reading: its stdout is closed, so every later call answers nothing too.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // The read end of a filter's stdout (spawn_filter only), else -1; close_stdout() closes it.
    int stdout_fd() const;
    void close_stdout();

private:
    explicit Child(pid_t pid);
    pid_t m_pid = -1;
    std::optional<Output> m_ended;
    std::unique_ptr<UniqueFd> m_stdout;
    std::unique_ptr<UniqueFd> m_stderr; // a filter's stderr, a memory file of m_output_limit bytes
    std::string m_unread;
    std::size_t m_output_limit = k_output_limit;
};

// Starts a program that outlives us (its own session, stdio on /dev/null). A background thread
// reaps it if it ends while we run, so it never lingers as a zombie.
Result<void> spawn_detached(const Command&);

} // namespace zuvo::process
