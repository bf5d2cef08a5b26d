// The archive entry name rules: unsafe_tar_path and the ZIP enclosed-name rule.
#include <filesystem>

#include "models/unpack_archive.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto name = fuzz::bytes_of(data, size);
    if (!unsafe_tar_path(name)) {
        std::filesystem::path path{std::string(name)};
        FUZZ_CHECK(path.is_relative());
        for (auto& part : path)
            FUZZ_CHECK(part != "..");
    }
    if (auto enclosed = enclosed_name(name)) {
        // What a ZIP name stands for stays inside the folder it is unpacked into.
        FUZZ_CHECK(!enclosed->empty() && enclosed->is_relative() && !enclosed->has_root_name());
        for (auto& part : *enclosed)
            FUZZ_CHECK(part != ".." && part != "/");
        FUZZ_CHECK(enclosed->native().find('\0') == std::string::npos);
    }
    return 0;
}
