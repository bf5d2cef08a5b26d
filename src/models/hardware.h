// The hardware profile: memory, free disk, physical cores, build target names and an NVIDIA card's memory.
// probe_hardware blocks its caller for at most the graphics probe's limit (3 s); safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/free_space.h"
#include "common/json.h"
#include "common/result.h"

namespace zuvo::models {

struct GpuKind {
    enum class Type { None, AppleSilicon, Nvidia };
    Type type = Type::None;
    std::uint64_t vram_bytes = 0; // only for Nvidia

    static GpuKind none() { return {}; }
    static GpuKind nvidia(std::uint64_t vram) { return {Type::Nvidia, vram}; }
    bool is_nvidia() const { return type == Type::Nvidia; }
};

struct HardwareProfile {
    std::uint64_t ram_bytes = 0;
    std::uint64_t free_disk_bytes = 0;
    std::uint32_t cpu_cores = 1;
    std::string arch;
    std::string os;
    GpuKind gpu;
};

// Where the probe looks; tests point it at fixtures and stand-in programs.
struct ProbeSources {
    std::filesystem::path sysfs = "/sys";
    std::string nvidia_smi = "nvidia-smi";
    std::chrono::milliseconds gpu_limit {3000};
};

// The build target's names ("x86_64", "linux").
std::string_view build_arch();
std::string_view build_os();

// Measures this computer for the application data folder `data_dir` (which need not exist yet).
// Never fails: each measurement that goes wrong falls back (memory 0, cores 1, disk 0, gpu none).
HardwareProfile probe_hardware(const std::filesystem::path& data_dir, const ProbeSources& = {});

// The application data folder's profile, or "no app data directory: {}".
Result<HardwareProfile> probe_hardware_for_app(const ProbeSources& = {});

// The pieces of the probe, for their own tests.
std::uint64_t online_memory_from_sysfs(const std::filesystem::path& sysfs);
std::uint32_t physical_cores_from_sysfs(const std::filesystem::path& sysfs);
std::filesystem::path nearest_existing_ancestor(std::filesystem::path path);
// The largest memory figure (MiB) in nvidia-smi's CSV output, as bytes; none when nothing > 0 parsed.
std::optional<std::uint64_t> vram_from_nvidia_smi_output(std::string_view stdout_text);
GpuKind query_nvidia_vram(const ProbeSources& = {});

// {"ram_bytes", "free_disk_bytes", "cpu_cores", "arch", "os", "gpu"} in this order.
OrderedJson profile_to_json(const HardwareProfile&);

} // namespace zuvo::models
