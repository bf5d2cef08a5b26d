// What the fuzz targets share: a scratch folder of the process's own, and invariant checks
// that end the run as a crash so libFuzzer keeps the input.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>


namespace zuvo::fuzz {

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// A folder only this process writes to, under $TMPDIR, removed at exit.
inline const std::filesystem::path& scratch_dir()
{
    static const std::filesystem::path dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zuvo-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::filesystem::path made = pattern;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return made;
    }();
    return dir;
}

// `name` in the scratch folder holding exactly `bytes`.
inline std::filesystem::path scratch_file(const std::string& name, std::string_view bytes)
{
    // Not replace_atomically(): its flush to disk would make each run wait on the disk.
    auto path = scratch_dir() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::perror("scratch file");
        std::abort();
    }
    return path;
}

// An empty folder `name` in the scratch folder.
inline std::filesystem::path fresh_scratch_folder(const std::string& name)
{
    auto path = scratch_dir() / name;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directories(path);
    return path;
}

[[noreturn]] inline void broken(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "==%d== invariant broken at %s:%d: %s\n", static_cast<int>(::getpid()), file, line, what);
    std::abort();
}

} // namespace zuvo::fuzz

// Like assert(), but kept in every build type.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::zuvo::fuzz::broken(#cond, __FILE__, __LINE__))
