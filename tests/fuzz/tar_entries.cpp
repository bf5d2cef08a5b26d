// The tar entry rules of both archive kinds. The input is a plain tar (after one byte that picks the
// rules); the target compresses it as the rules expect, so every input reaches the entries rather than
// the compression check. Nothing may be written outside the destination, and a speech model holds no
// link, while the model server's links stay inside its tree.
#include <bzlib.h>
#include <zstd.h>

#include <filesystem>
#include <string>

#include "models/tar_unpack.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::models;
namespace fs = std::filesystem;

namespace {

std::string bzip2_of(std::string_view tar)
{
    std::string out(tar.size() + tar.size() / 100 + 600, '\0');
    auto length = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(tar.data()), static_cast<unsigned>(tar.size()), 1, 0, 0) != BZ_OK)
        std::abort();
    out.resize(length);
    return out;
}

std::string zstd_of(std::string_view tar)
{
    std::string out(ZSTD_compressBound(tar.size()), '\0');
    auto length = ZSTD_compress(out.data(), out.size(), tar.data(), tar.size(), 1);
    if (ZSTD_isError(length))
        std::abort();
    out.resize(length);
    return out;
}

bool inside(const fs::path& root, const fs::path& path)
{
    auto rel = fs::weakly_canonical(path).lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    bool server = data[0] & 1;
    auto tar = fuzz::bytes_of(data + 1, size - 1);
    TarRules rules;
    rules.bzip2_decoder = "";
    if (server) {
        rules.compression = TarCompression::Zstd;
        rules.in_tree_links = true;
        rules.archive_modes = true;
    }
    auto compressed = server ? zstd_of(tar) : bzip2_of(tar);
    auto work = fuzz::fresh_scratch_folder("tar_entries");
    auto destination = work / "tree";
    fs::create_directories(destination);
    auto written = unpack_tar(TarSource {.file = {}, .bytes = std::string_view(compressed)}, destination, rules);
    auto root = fs::weakly_canonical(destination);
    if (written.ok()) {
        for (auto& file : *written)
            FUZZ_CHECK(inside(root, file));
    }
    // Beside the destination nothing was made, and what is in it stays in it.
    FUZZ_CHECK(std::distance(fs::directory_iterator(work), fs::directory_iterator()) == 1);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(destination, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            FUZZ_CHECK(server);
            FUZZ_CHECK(inside(root, it->path()));
        }
        if (server && !fs::is_symlink(status))
            FUZZ_CHECK((status.permissions() & (fs::perms::group_write | fs::perms::others_write | fs::perms::set_uid | fs::perms::set_gid)) == fs::perms::none);
    }
    return 0;
}
