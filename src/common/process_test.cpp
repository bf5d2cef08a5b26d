/*
 * Runs real programs through `run`, `Child` and `spawn_detached` and judges them by what can be
 * observed afterwards: captured text, exit status, error text and code, `/proc` entries and
 * elapsed time. Scripts go through `sh`, so one test can produce output, helpers, delays and a
 * chosen exit code in a single line. Upper bounds on elapsed time sit well below the sleeps or
 * limits they guard against, so a call that waits for the wrong event fails instead of merely
 * running slowly. Scripts hand facts back through marker files named with our pid, which the tests
 * poll with `wait_until`.
 */
#include "common/process.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cerrno>
#include <gtest/gtest.h>

#include "support/wait_until.h"
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zuvo;
using namespace std::chrono_literals;
using process::Command;

namespace {

using zuvo::test::wait_until;

Command sh(std::string script) { return Command {"sh", {"-c", std::move(script)}}; }

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still exists, so for a
// child of ours false means it has been reaped, not just that it ended.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Running, as opposed to gone or a zombie waiting for whoever adopted it.
bool running(pid_t pid)
{
    // Once the process is reaped its `/proc` entry is gone, so the read fails and the answer is
    // false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The program name sits in parentheses and may itself contain spaces or `)`, so the search
    // starts from the right. In "42 (sleep) Z 1" the last `)` is at index 9 and the state letter
    // two further on, at 11.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::filesystem::path temp_file(const char* name)
{
    return std::filesystem::temp_directory_path() / (std::string("zuvo-proc-") + std::to_string(::getpid()) + "-" + name);
}

// A file that does not exist yet reads as an empty string, which lets a poll call this before the
// script has created its marker.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(Process, captures_both_outputs_exit_code_and_stdin)
{
    // A non-zero exit is still a successful `run`: the 3 arrives in `exit_code`. Only
    // `run_checked` turns it into a failure.
    auto out = process::run(sh("echo out; echo err >&2; exit 3"));
    ASSERT_TRUE(out.ok()) << out.error_text();
    EXPECT_EQ(out->stdout_text, "out\n");
    EXPECT_EQ(out->stderr_text, "err\n");
    EXPECT_EQ(out->exit_code, 3);

    Command cat {"cat", {}};
    // Stdin must be fed while stdout is drained. Writing all of it first would stall, because
    // `cat` stops reading once its own stdout pipe is full.
    cat.stdin_text = std::string(300'000, 'x');   // more than a pipe holds, both ways
    auto echoed = process::run(cat);
    ASSERT_TRUE(echoed.ok());
    EXPECT_EQ(echoed->stdout_text.size(), 300'000u);

    // Large outputs on both streams at once must not dead-lock.
    auto big = process::run(sh("head -c 500000 /dev/zero; head -c 500000 /dev/zero >&2"));
    // Reading stdout to its end before touching stderr would hang here: the second `head` blocks
    // on a full stderr pipe while stdout is still open.
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->stdout_text.size(), 500'000u);
    EXPECT_EQ(big->stderr_text.size(), 500'000u);

    // Dropping what is past the limit lets the child run to its end.
    Command bounded = sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 4");
    // The limit counts for each stream separately, so 100,000 of the 300,000 bytes are kept from
    // both. Exit code 4 shows that the script reached its last command. No time limit is given, so
    // the run depends on the script ending by itself.
    bounded.output_limit = 100'000;
    bounded.past_limit = process::PastLimit::Drop;
    auto cut = process::run(bounded);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(cut->stdout_text.size(), 100'000u);
    EXPECT_EQ(cut->stderr_text.size(), 100'000u);
    EXPECT_EQ(cut->exit_code, 4);

    Command env = sh("echo \"$ZUVO_A-$HOME_UNSET_ME\"");
    env.env_set["ZUVO_A"] = "set";
    ::setenv("HOME_UNSET_ME", "present", 1);
    env.env_unset.push_back("HOME_UNSET_ME");
    EXPECT_EQ(process::run(env)->stdout_text, "set-\n");
}

TEST(Process, failure_texts_name_the_program)
{
    // A failed start comes back as an error carrying the system's reason, not as an `Output` with
    // a shell-like exit code.
    auto missing = process::run(Command {"zuvo-no-such-program", {}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), "could not run zuvo-no-such-program: No such file or directory");

    auto failed = process::run_checked(sh("echo '  broken thing  ' >&2; exit 2"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error_text(), "sh failed (exit status: 2): broken thing");

    // `$$` is the shell's own pid, so `sh` itself dies by the signal. Its stderr is empty, which
    // leaves the text ending in ": ".
    auto killed = process::run_checked(sh("kill -9 $$"));
    ASSERT_FALSE(killed.ok());
    EXPECT_EQ(killed.error_text(), "sh failed (signal: 9 (SIGKILL)): ");

    auto start = std::chrono::steady_clock::now();
    auto slow = process::run(Command {"sleep", {"30"}}, 200ms);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error_text(), "sleep did not finish within 0.2 seconds");
    EXPECT_EQ(slow.error().code, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, an_output_past_its_limit_fails_the_run_and_ends_the_child)
{
    struct Case {
        const char* what;
        Command command;
        std::optional<std::chrono::milliseconds> time_limit;
        std::string answer; // "ok <stdout size>" or the failure text
    };
    // Works on its own copy of the command, so a changed limit can be written inline in the table
    // below.
    auto limited = [](Command c, std::size_t limit) {
        c.output_limit = limit;
        return c;
    };
    // 1 MiB is 1,048,576 bytes: exactly that much passes, even on both streams at once, and one
    // byte more fails. The last case writes 101 bytes against a limit of 100 and then sleeps for a
    // minute, so it ends in time only if the excess is acted on when it arrives, not when the
    // child exits.
    const std::vector<Case> cases = {
        {"an endless stdout", Command {"yes"}, std::nullopt, "yes wrote more than 1 MiB of output"},
        {"an endless stderr", sh("yes >&2"), std::nullopt, "sh wrote more than 1 MiB of output"},
        {"an endless stdout within a time limit", Command {"yes"}, 60s, "yes wrote more than 1 MiB of output"},
        {"exactly the bound", sh("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"), std::nullopt, "ok 1048576"},
        {"a byte past the bound", sh("head -c 1048577 /dev/zero"), std::nullopt, "sh wrote more than 1 MiB of output"},
        {"a limit of its own", limited(sh("head -c 101 /dev/zero; sleep 60"), 100), std::nullopt, "sh wrote more than 100 bytes of output"},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto ran = process::run(c.command, c.time_limit);
        // Success and failure are both turned into a string, so one comparison also catches a run
        // that succeeds where it should fail.
        EXPECT_EQ(ran.ok() ? "ok " + std::to_string(ran->stdout_text.size()) : ran.error_text(), c.answer) << c.what;
        if (!ran.ok()) {
            // This code tells an output past its limit from a timeout, which reports ETIMEDOUT.
            EXPECT_EQ(ran.error().code, EFBIG) << c.what;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what << ": the bound ends it, not a time limit";
    }
}

TEST(Process, a_reading_child_and_a_filter_keep_within_the_output_limit)
{
    // A line past the limit ends the reading at once: nothing of it, nothing after it.
    Command lines = sh("printf '12345678\\n123456789\\nok\\n'; sleep 60");
    // The newline does not count: "12345678" has 8 characters and passes, "123456789" has 9 and
    // ends the reading, so the "ok" after it is not delivered.
    lines.output_limit = 8;
    auto child = process::Child::spawn_reading(lines);
    ASSERT_TRUE(child.ok()) << child.error_text();
    EXPECT_EQ(child->read_line(5s), "12345678") << "exactly the limit";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child->read_line(10s), std::nullopt);
    // The script still sleeps with its stdout open, so a quick answer here can only come from our
    // end having been closed. Waiting out both calls would take 20 seconds.
    EXPECT_EQ(child->read_line(10s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "given up, not waited for";

    auto endless = process::Child::spawn_reading(Command {"cat", {"/dev/zero"}});
    ASSERT_TRUE(endless.ok());
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(endless->read_line(30s), std::nullopt) << "a line that never ends";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // The filter's standard error cannot grow past the limit: the child's writes past it fail.
    Command noisy = sh("head -c 3000000 /dev/zero >&2; stat -L -c %s /proc/$$/fd/2; echo done; exit 3");
    // `stat` follows the shell's descriptor 2 to the memory file and prints its size, 100000,
    // although `head` tried to write 3,000,000 bytes. The "done" after it shows that the failed
    // writes did not stop the script.
    noisy.output_limit = 100'000;
    auto filter = process::Child::spawn_filter(noisy, -1);
    ASSERT_TRUE(filter.ok()) << filter.error_text();
    std::string out;
    char buffer[64];
    // Stdout is read to its end before `wait()`: a child blocked on a full pipe that nobody reads
    // would not exit.
    for (ssize_t n; (n = ::read(filter->stdout_fd(), buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    auto ended = filter->wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(out, "100000\ndone\n") << "the memory file's size";
    EXPECT_EQ(ended->exit_code, 3);
    EXPECT_LE(ended->stderr_text.size(), 100'000u);
    // A write that crosses the bound may fail as a whole, so the text can stay short of the limit.
    // Only the first 50,000 bytes are compared, since an error message from `head` may land in the
    // space that is left.
    EXPECT_GT(ended->stderr_text.size(), 50'000u);
    EXPECT_EQ(ended->stderr_text.substr(0, 50'000), std::string(50'000, '\0')) << "what the child wrote first";

    auto quiet = process::Child::spawn_filter(sh("echo oops >&2"), -1);
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(quiet->wait()->stderr_text, "oops\n") << "only what was written, not the file's size";
}

TEST(Process, child_gets_only_stdio_and_default_signal_state)
{
    // The parent ignores and blocks signals, and holds a descriptor opened without close-on-exec.
    auto old_term = std::signal(SIGTERM, SIG_IGN);
    // Ignored signals and the blocked mask survive an exec, so without a reset the child would
    // inherit all three of these settings.
    auto old_int = std::signal(SIGINT, SIG_IGN);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    int held = ::open("/dev/null", O_RDONLY);

    auto out = process::run(sh("grep -E '^Sig(Ign|Blk):' /proc/self/status; ls /proc/self/fd"));

    ::close(held);
    // Everything is restored before the first assertion, because a failing ASSERT returns from the
    // test and would leave the changed signal state to the tests after it.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    std::signal(SIGTERM, old_term);
    std::signal(SIGINT, old_int);

    ASSERT_TRUE(out.ok());
    auto mask = [&](const char* name) {
        auto at = out->stdout_text.find(name);
        // A missing label gives all bits set, so both checks below fail instead of passing on
        // absent output. Signal n is bit n-1: an inherited SIGINT and SIGTERM would show as
        // 0x4002.
        return at == std::string::npos ? ~0ull : std::stoull(out->stdout_text.substr(at + std::strlen(name)), nullptr, 16);
    };
    // Signals 1 to 31 are at their defaults (the C library keeps its own real-time ones as it finds them).
    EXPECT_EQ(mask("SigIgn:\t") & 0x7fffffffull, 0u) << out->stdout_text;
    EXPECT_EQ(mask("SigBlk:\t"), 0u) << out->stdout_text;
    // ls sees stdio and its own directory descriptor, nothing of ours (our pipes, /dev/null, `held`).
    EXPECT_TRUE(out->stdout_text.ends_with("\n0\n1\n2\n3\n")) << out->stdout_text;
}

TEST(Process, does_not_wait_for_helpers_that_keep_the_pipes)
{
    // Like xdg-open starting a browser: the program ends, its helper keeps stdout open.
    auto start = std::chrono::steady_clock::now();
    // The background `sleep` inherits the stdout pipe, so waiting for end of file would take 3
    // seconds. The run has to finish on the exit of `sh`, yet still deliver what was written
    // before it.
    auto out = process::run(sh("sleep 3 & echo started"));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->stdout_text, "started\n");
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Process, held_child_is_killed_with_its_helpers_and_reaped)
{
    auto marker = temp_file("grandchild");
    std::filesystem::remove(marker);
    // The script leaves its helper's pid in the marker, and `wait` keeps the shell alive so that
    // there is a group of two to kill.
    auto child = process::Child::spawn(sh("sleep 60 & echo $! > '" + marker.string() + "'; wait"));
    ASSERT_TRUE(child.ok()) << child.error_text();
    pid_t pid = child->pid();
    // The redirection creates the file empty before `echo` fills it. More than one byte means at
    // least a digit and the newline, without which `stoi` could throw.
    ASSERT_TRUE(wait_until([&] { return read_file(marker).size() > 1; }));
    pid_t grandchild = std::stoi(read_file(marker));
    EXPECT_FALSE(child->try_wait());
    child->kill_and_reap();
    EXPECT_FALSE(alive(pid)) << "reaped, so not even a zombie";
    // The helper is not our child, so we cannot reap it. It may linger as a zombie of whoever
    // adopted it, hence `running` rather than `alive`.
    EXPECT_TRUE(wait_until([&] { return !running(grandchild); }));
    ASSERT_TRUE(child->try_wait());
    // The status is kept after the reap, so repeated calls give the same answer.
    EXPECT_EQ(child->try_wait()->signal, SIGKILL);
    std::filesystem::remove(marker);

    auto graceful = process::Child::spawn(Command {"sleep", {"60"}});
    ASSERT_TRUE(graceful.ok());
    EXPECT_FALSE(graceful->wait_for(20ms)) << "still running";
    EXPECT_TRUE(graceful->send_signal(SIGTERM));
    auto ended = graceful->wait_for(5s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGTERM);
    // A reaped pid may be given to another process, so a signal sent now could hit a stranger.
    EXPECT_FALSE(graceful->send_signal(SIGTERM)) << "nothing to signal once reaped";

    auto quick = process::Child::spawn(sh("exit 4"));
    ASSERT_TRUE(quick.ok());
    // The poll's own call does the reaping and discards the status, so the next line depends on
    // the child having kept it.
    ASSERT_TRUE(wait_until([&] { return quick->try_wait().has_value(); }));
    EXPECT_EQ(quick->try_wait()->exit_code, 4);

    pid_t dropped_pid;
    {
        auto dropped = process::Child::spawn(Command {"sleep", {"60"}});
        ASSERT_TRUE(dropped.ok());
        dropped_pid = dropped->pid();
    }
    EXPECT_FALSE(alive(dropped_pid)) << "the destructor kills and reaps";

    EXPECT_EQ(process::Child::spawn(Command {"/nonexistent/x", {}}).error_text(), "could not run /nonexistent/x: No such file or directory");
}

TEST(Process, a_reading_child_gives_its_output_line_by_line)
{
    // Half a line first: it waits for the rest; a moved child keeps what it had read.
    auto child = process::Child::spawn_reading(sh("printf 'one\\ntw'; sleep 0.2; printf 'o\\nlast'; sleep 60"));
    ASSERT_TRUE(child.ok()) << child.error_text();
    // "tw" may arrive together with "one" and then waits in the child's buffer. The move has to
    // carry it along, or the next line would read "o".
    EXPECT_EQ(child->read_line(5s), "one");
    process::Child moved = std::move(*child);
    EXPECT_EQ(moved.read_line(5s), "two");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(moved.read_line(100ms), std::nullopt) << "an unfinished line is no line";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    moved.kill_and_reap();

    auto ended = process::Child::spawn_reading(sh("echo only"));
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(ended->read_line(5s), "only");
    // Here the writer is gone, so the answer comes at once. Above, the pipe was still open and the
    // whole limit had to pass.
    auto at_end = std::chrono::steady_clock::now();
    EXPECT_EQ(ended->read_line(10s), std::nullopt) << "its stdout closed";
    EXPECT_LT(std::chrono::steady_clock::now() - at_end, 5s);
    EXPECT_EQ(process::Child::spawn(Command {"true"})->read_line(1s), std::nullopt) << "not a reading child";
}

TEST(Process, a_filter_reads_our_descriptor_and_keeps_its_errors_for_wait)
{
    auto input = temp_file("filter-in");
    std::ofstream(input) << "abc\n";
    int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    // Its stdin is our file, its stdout our pipe; nothing else of ours (the file stays ours, still open).
    auto child = process::Child::spawn_filter(sh("tr a-z A-Z; ls /proc/self/fd | wc -l >&2; exit 3"), in);
    ASSERT_TRUE(child.ok()) << child.error_text();
    std::string out;
    char buffer[64];
    for (ssize_t n; (n = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    auto ended = child->wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(out, "ABC\n");
    EXPECT_EQ(ended->exit_code, 3);
    EXPECT_EQ(ended->stderr_text, "4\n") << "stdio and the descriptor ls opens";
    // A closed descriptor would give -1, so this shows both that ours is still open and that its
    // close-on-exec flag is unchanged.
    EXPECT_EQ(::fcntl(in, F_GETFD), FD_CLOEXEC);
    ::close(in);
    std::filesystem::remove(input);
    EXPECT_EQ(process::Child::spawn_filter(Command {"/nonexistent/x"}, 0).error().code, ENOENT);
    EXPECT_EQ(process::Child::spawn(Command {"true"})->stdout_fd(), -1) << "not a filter";
}

TEST(Process, detached_spawn_runs_in_its_own_session)
{
    auto marker = temp_file("detached");
    std::filesystem::remove(marker);
    // Field 6 of the stat line is the session id. The text goes to a ".tmp" file and is then
    // renamed, so once the marker exists its content is complete.
    auto started = process::spawn_detached(sh("echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" > '" + marker.string() + ".tmp'; mv '"
        + marker.string() + ".tmp' '" + marker.string() + "'"));
    ASSERT_TRUE(started.ok()) << started.error_text();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }));
    std::istringstream fields(read_file(marker));
    pid_t pid = 0, session = 0;
    fields >> pid >> session;
    EXPECT_EQ(pid, session) << "it leads a session of its own";
    // There is no handle to wait on, so the test polls. A zombie would still answer `alive`, so
    // only a reap ends the poll.
    EXPECT_TRUE(wait_until([&] { return !alive(pid); })) << "reaped in the background, no zombie left";
    std::filesystem::remove(marker);
}
