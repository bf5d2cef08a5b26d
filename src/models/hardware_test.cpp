// The hardware probe: sysfs fixtures for memory and cores, free space, and nvidia-smi stand-ins.
#include "models/hardware.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/fake_programs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace zuvo;
using namespace zuvo::models;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test::TempDir;

// Checks the probe's pieces against folders laid out like sysfs and small programs standing in for
// nvidia-smi, then the whole profile built from them. Fixtures are written under temporary folders
// and handed over through ProbeSources, so the expected numbers do not depend on the computer.
// Where the real system is measured, the checks are mostly lower bounds. The timing tests replace
// the usual limit with a shorter one, and tests not about the card mostly name a program that does
// not exist.
void write(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes at the end of the statement, so a script is complete on
    // disk before it is started.
    std::ofstream(p) << text;
}

// A stand-in nvidia-smi that checks its arguments, prints `out`, and exits with `code`.
std::string fake_smi(const TempDir& dir, const std::string& out, int code, const std::string& before = "")
{
    auto path = dir.path / "nvidia-smi";
    // Wrong arguments end the script with 3, which the probe sees as a failure. `before` runs
    // after that check, and an exec in it replaces the shell, so the printf never happens. `out`
    // is printf's format, which is why callers pass "\\n" for a line break.
    write(path, "#!/bin/sh\n"
                "[ \"$1\" = --query-gpu=memory.total ] && [ \"$2\" = --format=csv,noheader,nounits ] || exit 3\n"
        + before + "printf '" + out + "'\nexit " + std::to_string(code) + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
}

// Goes through the profile's JSON, so a comparison covers both the kind and whether "vram_bytes"
// is present.
std::string describe(const GpuKind& g) { return profile_to_json(HardwareProfile {0, 0, 1, "", "", g})["gpu"].dump(); }

} // namespace

TEST(Hardware, nvidia_smi_output_is_read_line_by_line)
{
    struct Case { const char* out; std::optional<std::uint64_t> bytes; };
    // Two equal cards give 8192 MiB, not 16384. In the overflow case the first line is dropped and
    // 16 MiB remains, 16777216 bytes. A number with a space inside is no number, while blanks
    // around it are trimmed.
    const Case cases[] = {
        {"8192\n8192\n", 8'589'934'592},
        {"   4096\r\nN/A\n12288\n", 12'884'901'888},
        {"0\n", std::nullopt},
        {"no gpu here\n", std::nullopt},
        {"", std::nullopt},
        {"+2048\n-\n+\n-5\n", 2'147'483'648},
        {"18446744073709551616\n16\n", 16'777'216},
        {"1 024\n\xff\xfe\n", std::nullopt},
        {"\t512 \n", 536'870'912},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vram_from_nvidia_smi_output(c.out), c.bytes) << c.out;
}

TEST(Hardware, nvidia_smi_stand_ins)
{
    TempDir dir;
    ProbeSources s;
    s.nvidia_smi = (dir.path / "absent").string();
    EXPECT_EQ(describe(query_nvidia_vram(s)), R"({"kind":"none"})");

    s.nvidia_smi = fake_smi(dir, "8192\\n8192\\n", 0);
    EXPECT_EQ(describe(query_nvidia_vram(s)), R"({"kind":"nvidia","vram_bytes":8589934592})");

    // The figure printed is valid, but the exit code of 1 makes it count for nothing.
    s.nvidia_smi = fake_smi(dir, "8192\\n", 1);
    EXPECT_EQ(describe(query_nvidia_vram(s)), R"({"kind":"none"})");

    // The reverse case: a successful exit whose text holds no number.
    s.nvidia_smi = fake_smi(dir, "NVIDIA-SMI has failed\\n", 0);
    EXPECT_EQ(describe(query_nvidia_vram(s)), R"({"kind":"none"})");

    // Output without end fails at the runner's bound, long before the time limit.
    s.nvidia_smi = fake_smi(dir, "", 0, "exec yes 8192\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(query_nvidia_vram(s)), R"({"kind":"none"})");
    // Half the limit is 1.5 seconds, so passing shows that the amount of output ended the run
    // rather than the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, s.gpu_limit / 2);

    // Found through PATH under its plain name.
    fake_smi(dir, "4096\\n", 0);
    std::string path = dir.path.string() + ":" + (getenv("PATH") ? getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(describe(query_nvidia_vram(ProbeSources {})), R"({"kind":"nvidia","vram_bytes":4294967296})");
}

TEST(Hardware, a_failing_nvidia_smi_is_logged_where_it_becomes_no_gpu)
{
    struct Case {
        const char* what;
        const char* rules; // nullptr: a file that cannot be run; "": no such program
        const char* warning; // nullptr: no line
    };
    const Case cases[] = {
        {"output past the bound", R"([{"sh": "exec yes 8192"}])", "nvidia-smi wrote more than"},
        {"past the time limit", R"([{"stdout": "8192\n", "stay": true}])", " within 1.5 seconds"},
        {"a failure it prints on stdout", R"([{"stdout": "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n", "exit": 9}])",
            "nvidia-smi failed (exit status: 9): NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."},
        {"a failure on stderr", R"([{"stdout": "8192\n", "stderr": "Unable to determine the device handle\n", "exit": 15}])",
            "nvidia-smi failed (exit status: 15): Unable to determine the device handle"},
        {"cannot be run", nullptr, "Permission denied"},
        {"not installed", "", nullptr},
        {"an answer", R"([{"stdout": "8192\n"}])", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakePrograms kit;
        ProbeSources s;
        // Keeps the case that never ends short, and is where the "1.5 seconds" in its warning
        // comes from.
        s.gpu_limit = 1500ms;
        if (!c.rules) {
            s.nvidia_smi = (kit.dir() / "nvidia-smi").string();
            // The file exists but cannot be executed, which is a different error from a missing
            // program and so must be logged.
            write(s.nvidia_smi, "#!/bin/sh\necho 8192\n"); // no exec bit
        } else if (*c.rules) {
            s.nvidia_smi = kit.add("nvidia-smi", c.rules).string();
        } else {
            s.nvidia_smi = (kit.bin() / "nvidia-smi").string();
        }
        // Must exist before the query, or the warning would be written with nothing capturing it.
        test::LogCapture logs;
        auto gpu = describe(query_nvidia_vram(s));
        auto lines = logs.matching("no GPU found");
        if (!c.warning) {
            // The streamed part is evaluated only when the check fails, so front() is not reached
            // on an empty list.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        EXPECT_EQ(gpu, R"({"kind":"none"})");
        // Stops the test here when no line was found, because the checks below index the first
        // one.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("[WARN]"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
    }
}

TEST(Hardware, slow_nvidia_smi_is_given_up_at_the_limit_and_ended)
{
    TempDir dir;
    auto pid_file = dir.path / "pid";
    ProbeSources s;
    EXPECT_EQ(s.gpu_limit, 3000ms);
    s.gpu_limit = 500ms;
    // The shell writes its process id and then becomes sleep by exec, which keeps the id. The file
    // therefore names the very process that has to be gone later.
    s.nvidia_smi = fake_smi(dir, "8192\\n", 0, "echo $$ > '" + pid_file.string() + "'\nexec sleep 10\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(query_nvidia_vram(s)), R"({"kind":"none"})");
    auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the caller did wait, with 50 ms of slack; the upper one shows
    // that it did not stay for the 10 seconds of sleep.
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 1500ms);

    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // The runner ends the program at its limit; nothing of it stays behind.
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(20ms);
    // A killed process still answers signal 0 until its parent has collected it, hence the polling
    // above for up to 2 seconds. ESRCH then means that no such process is left.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Hardware, memory_is_the_larger_of_sysconf_and_online_blocks)
{
    TempDir sys;
    auto mem = sys.path / "devices/system/memory";
    write(mem / "block_size_bytes", "100000000\n"); // 4 GiB
    for (int i = 0; i < 512; ++i) // 2 TiB online: more than this machine has
        write(mem / ("memory" + std::to_string(i)) / "state", "online\n");
    // A properly numbered block that is offline, followed by an online state under a name that is
    // no block. Neither may add to the 512.
    write(mem / "memory99999/state", "offline\n");
    write(mem / "power/state", "online\n");
    EXPECT_EQ(online_memory_from_sysfs(sys.path), 512ull << 32);
    EXPECT_EQ(probe_hardware(sys.path, {sys.path, "/nonexistent/nvidia-smi"}).ram_bytes, 512ull << 32);

    TempDir empty;
    // Without the sysfs folder the block count is 0, and the profile takes its memory from
    // sysconf.
    EXPECT_EQ(online_memory_from_sysfs(empty.path), 0u);
    EXPECT_GT(probe_hardware(empty.path, {empty.path, "/nonexistent/nvidia-smi"}).ram_bytes, 0u);
}

TEST(Hardware, cores_are_unique_package_and_core_pairs)
{
    TempDir sys;
    auto cpu = sys.path / "devices/system/cpu";
    // Two packages, two cores each, two threads per core; cpu8 is offline; cpufreq is no cpu.
    for (int i = 0; i < 8; ++i) {
        // Processors 0 and 1 get the pair (0,0), 2 and 3 (0,1), 4 and 5 (1,0), 6 and 7 (1,1):
        // eight threads on four cores.
        write(cpu / ("cpu" + std::to_string(i)) / "topology/physical_package_id", std::to_string(i / 4) + "\n");
        write(cpu / ("cpu" + std::to_string(i)) / "topology/core_id", std::to_string((i / 2) % 2) + "\n");
    }
    write(cpu / "cpu8/online", "0\n");
    // A pair no other processor has, so counting the offline one would give five.
    write(cpu / "cpu8/topology/physical_package_id", "7\n");
    write(cpu / "cpu8/topology/core_id", "7\n");
    write(cpu / "cpufreq/topology/core_id", "9\n");
    EXPECT_EQ(physical_cores_from_sysfs(sys.path), 4u);

    // Without topology the logical processors online count.
    TempDir empty;
    auto p = probe_hardware(empty.path, {empty.path, "/nonexistent/nvidia-smi"});
    EXPECT_EQ(p.cpu_cores, static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GE(probe_hardware(empty.path).cpu_cores, 1u);
}

TEST(Hardware, free_disk_is_measured_at_the_nearest_existing_ancestor)
{
    TempDir dir;
    EXPECT_EQ(nearest_existing_ancestor(dir.path / "not/yet/there"), dir.path);
    EXPECT_EQ(nearest_existing_ancestor(dir.path / "not/yet/"), dir.path);
    // Going up works on the text of the path: "gone/.." does not resolve, "gone" does not exist,
    // and the next step is the folder itself.
    EXPECT_EQ(nearest_existing_ancestor(dir.path / "gone/.."), dir.path);
    EXPECT_EQ(nearest_existing_ancestor(dir.path), dir.path);
    EXPECT_EQ(nearest_existing_ancestor("relative-that-is-not-there"), fs::path());

    auto profile = probe_hardware(dir.path / "not/yet/there", {"/nonexistent", "/nonexistent/nvidia-smi"});
    EXPECT_GT(profile.free_disk_bytes, 0u);
    EXPECT_EQ(profile.arch, "x86_64");
    EXPECT_EQ(profile.os, "linux");
    EXPECT_EQ(profile_to_json(profile)["gpu"].dump(), R"({"kind":"none"})");
    // The climb ends at an empty path, whose free space cannot be read, so the profile reports 0.
    EXPECT_EQ(probe_hardware("relative-that-is-not-there", {"/nonexistent", "/nonexistent/nvidia-smi"}).free_disk_bytes, 0u);

    auto space = free_space(dir.path);
    ASSERT_TRUE(space.ok());
    EXPECT_GT(*space, 0u);
    auto missing = free_space(dir.path / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
    // The explicit length of 6 keeps the NUL and the "x" after it. Passed on as a C string, the
    // path would end at "/tmp" and the wrong folder would be measured.
    auto nul = free_space(fs::path(std::string("/tmp\0x", 6)));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().code, EINVAL);
}

TEST(Hardware, profile_json_keys_in_order)
{
    // The memory figure is 16 GiB, beyond 32 bits, so a narrowed value would show in the text.
    HardwareProfile p {17179869184, 5, 8, "x86_64", "linux", GpuKind::nvidia(1048576)};
    EXPECT_EQ(profile_to_json(p).dump(),
        R"({"ram_bytes":17179869184,"free_disk_bytes":5,"cpu_cores":8,"arch":"x86_64","os":"linux","gpu":{"kind":"nvidia","vram_bytes":1048576}})");
}
