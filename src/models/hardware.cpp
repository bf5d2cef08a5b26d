// The hardware probe on Linux: sysconf and sysfs for memory and cores, statvfs, nvidia-smi on its own thread.
#include "models/hardware.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "common/app_paths.h"
#include "common/format.h"
#include "common/log.h"
#include "common/process.h"
#include "common/unicode.h"

namespace zuvo::models {

namespace fs = std::filesystem;

namespace {
// Measures the computer in independent steps, each with a fallback value, and gathers them into
// one profile that can be written as JSON. Memory is the larger of two sources, cores come from
// sysfs with the logical count behind it, and disk space is read at the closest folder that
// exists. The graphics query runs a program on a detached thread and waits for it up to a limit,
// sharing the result through a jointly owned, locked object. It comes last, and a failure in it
// costs the profile nothing but the card.
constexpr const char* k_target = "app_lib::models::hardware";
}

// Decided when the program is built, not by asking the processor: a 32-bit x86 build reports "x86"
// on a 64-bit computer too.
std::string_view build_arch()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

std::string_view build_os() { return "linux"; }

namespace {

// Returns the first line without trailing blanks. A file that cannot be opened gives none, while
// an empty one gives an empty string, and callers rely on comparing against exact words such as
// "online".
std::optional<std::string> read_small_file(const fs::path& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// An empty string is refused, so a bare "memory" or "cpu" folder name does not count as a numbered
// one.
bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Stops at the largest 64-bit value instead of wrapping, since a wrapped product would pass for a
// very small memory.
std::uint64_t multiply_saturating(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return UINT64_MAX;
    return product;
}

// sysconf answers -1 for what it cannot tell. That becomes 0, which loses against the sysfs figure
// in probe_hardware.
std::uint64_t memory_from_sysconf()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return 0;
    return multiply_saturating(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
}

std::uint32_t logical_processors_online()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0)
        return 1;
    return static_cast<std::uint32_t>(std::min<long>(n, UINT32_MAX));
}

// A trimmed line that is an unsigned decimal (one leading '+' allowed) fitting in 64 bits.
std::optional<std::uint64_t> parse_unsigned_line(std::string_view line)
{
    // "+2048" reads as 2048, while a lone "+" leaves nothing and is refused by the digit test.
    if (!line.empty() && line.front() == '+')
        line.remove_prefix(1);
    if (!all_digits(line))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : line) {
        // Both steps can overflow. For 18446744073709551616 the multiplication still fits, giving
        // 18446744073709551610, and adding the last 6 passes the 64-bit maximum, so the line is
        // dropped.
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}

} // namespace

std::uint64_t online_memory_from_sysfs(const fs::path& sysfs)
{
    const fs::path root = sysfs / "devices/system/memory";
    auto block_text = read_small_file(root / "block_size_bytes");
    if (!block_text)
        return 0;
    std::uint64_t block = 0;
    try {
        // The kernel writes the block size in hexadecimal without a prefix: "100000000" is
        // 4294967296 bytes, or 4 GiB. Text that is no number or too large throws, and the result
        // is then 0.
        block = std::stoull(*block_text, nullptr, 16);
    } catch (const std::exception&) {
        return 0;
    }
    std::uint64_t online = 0;
    std::error_code ec;
    // The error_code forms keep a missing folder from throwing; the loop then simply does not run.
    // An error part way ends it with the blocks counted so far.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.rfind("memory", 0) != 0 || !all_digits(std::string_view(name).substr(6)))
            continue;
        if (read_small_file(it->path() / "state") == std::optional<std::string>("online"))
            ++online;
    }
    return multiply_saturating(online, block);
}

// Threads of one core report the same package and core id, so the set folds them together. The
// package is part of the key because core ids repeat between packages: (0,0) and (1,0) are two
// cores.
std::uint32_t physical_cores_from_sysfs(const fs::path& sysfs)
{
    std::set<std::pair<std::string, std::string>> cores;
    std::error_code ec;
    for (fs::directory_iterator it(sysfs / "devices/system/cpu", ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.rfind("cpu", 0) != 0 || !all_digits(std::string_view(name).substr(3)))
            continue;
        // A processor without an "online" file is counted, since a plain "0" is what marks it
        // offline.
        if (read_small_file(it->path() / "online") == std::optional<std::string>("0"))
            continue;
        auto package = read_small_file(it->path() / "topology/physical_package_id");
        auto core = read_small_file(it->path() / "topology/core_id");
        // Entries lacking either id are left out. When none has both, the result is 0 and
        // probe_hardware counts logical processors instead.
        if (package && core)
            cores.emplace(*package, *core);
    }
    return static_cast<std::uint32_t>(std::min<std::size_t>(cores.size(), UINT32_MAX));
}

// Climbs one folder at a time until stat succeeds. A stat that fails for any reason, not just
// absence, moves it up.
fs::path nearest_existing_ancestor(fs::path path)
{
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            return path;
        // "a/b/" names the same folder as "a/b": drop trailing separators before going up.
        auto text = path.native();
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        path = text;
        // Ends the climb. A relative path with no existing part shrinks to an empty path, which is
        // returned as it is.
        if (path.empty() || path == path.root_path())
            return path;
        path = path.parent_path();
    }
}

// With several cards the largest one counts, not their sum. Lines that are no plain number, such
// as "N/A", are passed over.
std::optional<std::uint64_t> vram_from_nvidia_smi_output(std::string_view stdout_text)
{
    auto text = unicode::make_valid(stdout_text);
    std::optional<std::uint64_t> largest;
    std::size_t start = 0;
    // The start may equal the size after a final newline; that last empty line parses to nothing
    // and ends the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto trimmed = unicode::trim(line);
        if (auto mib = parse_unsigned_line(trimmed))
            largest = std::max(largest.value_or(0), *mib);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (!largest || *largest == 0)
        return std::nullopt;
    return multiply_saturating(*largest, 1'048'576);
}

GpuKind query_nvidia_vram(const ProbeSources& sources)
{
    // Owned by both the caller and the thread, because the thread may finish after the caller has
    // given up and returned.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<process::Output>> result;
    };
    auto outcome = std::make_shared<Outcome>();
    process::Command command(sources.nvidia_smi, {"--query-gpu=memory.total", "--format=csv,noheader,nounits"});
    // Copied so that the detached thread keeps no reference to the caller's sources.
    auto limit = sources.gpu_limit;
    // Detached on purpose: a hanging nvidia-smi must not hold the caller past its deadline. The runner
    // ends the program at the same limit, and a late result lands in the shared outcome unread.
    std::thread([outcome, command = std::move(command), limit] {
        // Runs without the lock held; otherwise the caller could not wake at its deadline while
        // the program is still going.
        auto result = process::run(command, limit);
        std::lock_guard lock(outcome->mutex);
        outcome->result.emplace(std::move(result));
        outcome->done.notify_all();
    }).detach();
    auto deadline = std::chrono::steady_clock::now() + limit;

    std::unique_lock lock(outcome->mutex);
    // "No GPU" makes a smaller tier: a program that is there but fails says why in the log. One that
    // is not installed is the usual case on a computer without an NVIDIA card.
    if (!outcome->done.wait_until(lock, deadline, [&] { return outcome->result.has_value(); })) {
        log::warn(k_target, "no GPU found: {} did not answer within {} seconds", sources.nvidia_smi,
            static_cast<double>(limit.count()) / 1000.0);
        return GpuKind::none();
    }
    const auto& result = *outcome->result;
    if (!result.ok()) {
        if (result.error().code != ENOENT)
            log::warn(k_target, "no GPU found: {}", result.error_text());
        return GpuKind::none();
    }
    if (!result->success()) {
        // nvidia-smi tells its own failures ("couldn't communicate with the NVIDIA driver") on stdout.
        const std::string& said = unicode::trim(result->stderr_text).empty() ? result->stdout_text : result->stderr_text;
        // At most 500 bytes of what the program said go into the log line.
        log::warn(k_target, "no GPU found: {}", process::failed_text(sources.nvidia_smi, *result, said.substr(0, 500)));
        return GpuKind::none();
    }
    // A program that succeeds without printing a usable figure means no card, and nothing is
    // logged for it.
    if (auto vram = vram_from_nvidia_smi_output(result->stdout_text))
        return GpuKind::nvidia(*vram);
    return GpuKind::none();
}

HardwareProfile probe_hardware(const fs::path& data_dir, const ProbeSources& sources)
{
    HardwareProfile p;
    // sysconf leaves out memory the kernel reserved at boot; the online blocks count it.
    p.ram_bytes = std::max(memory_from_sysconf(), online_memory_from_sysfs(sources.sysfs));
    p.cpu_cores = physical_cores_from_sysfs(sources.sysfs);
    if (p.cpu_cores == 0)
        p.cpu_cores = logical_processors_online();
    // A failed measurement, for example on an empty path, counts as no free space.
    p.free_disk_bytes = free_space(nearest_existing_ancestor(data_dir)).value_or(0);
    p.arch = std::string(build_arch());
    p.os = std::string(build_os());
    p.gpu = query_nvidia_vram(sources);
    return p;
}

// The one error it can return is that of finding the data folder; the measurements themselves fall
// back.
Result<HardwareProfile> probe_hardware_for_app(const ProbeSources& sources)
{
    auto dir = app_data_dir();
    ZUVO_TRY(dir);
    return probe_hardware(*dir, sources);
}

OrderedJson profile_to_json(const HardwareProfile& p)
{
    OrderedJson gpu = OrderedJson::object();
    // There is no default branch, so compilers that warn about unhandled enumerators point here
    // when a type is added. Until it is handled, the "gpu" object would come out empty.
    switch (p.gpu.type) {
    case GpuKind::Type::None: gpu["kind"] = "none"; break;
    case GpuKind::Type::AppleSilicon: gpu["kind"] = "apple-silicon"; break;
    case GpuKind::Type::Nvidia:
        gpu["kind"] = "nvidia";
        gpu["vram_bytes"] = p.gpu.vram_bytes;
        break;
    }
    OrderedJson out = OrderedJson::object();
    out["ram_bytes"] = p.ram_bytes;
    out["free_disk_bytes"] = p.free_disk_bytes;
    out["cpu_cores"] = p.cpu_cores;
    out["arch"] = p.arch;
    out["os"] = p.os;
    out["gpu"] = std::move(gpu);
    return out;
}

} // namespace zuvo::models
