// The model archive unpacker over an archive held in a scratch file, into a scratch folder. The first
// byte picks the kind (.zip or .tar.bz2) and for a tar the decoder: libarchive's own in this process,
// or the lbzip2 program the application starts; nothing may be written outside the destination.
#include <filesystem>

#include "models/unpack_archive.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::models;
namespace fs = std::filesystem;

namespace {

// Everything under `folder`, links not followed.
std::size_t entries_under(const fs::path& folder)
{
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    bool zip = data[0] & 1;
    auto work = fuzz::fresh_scratch_folder("unpack");
    auto archive = fuzz::scratch_file(std::string("unpack/model") + (zip ? ".zip" : ".tar.bz2"), fuzz::bytes_of(data + 1, size - 1));
    auto destination = work / "out" / "model";
    auto written = unpack_archive(archive, destination, !zip && (data[0] & 2) ? k_bzip2_decoder : "");
    if (written.ok()) {
        auto root = fs::weakly_canonical(destination);
        for (auto& file : *written) {
            auto where = fs::weakly_canonical(file);
            auto rel = where.lexically_relative(root);
            FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
            FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(file)));
        }
    }
    // Beside the destination there is only the archive and the folders made for it.
    FUZZ_CHECK(entries_under(work) == entries_under(destination) + 3);
    for (auto& entry : fs::recursive_directory_iterator(destination))
        FUZZ_CHECK(!fs::is_symlink(entry.symlink_status()));
    return 0;
}
