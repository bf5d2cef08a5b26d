// A compressed tar stream unpacked into a folder, entry by entry, every path opened below the folder
// without following a link. One loop, two rule sets: a speech model's (folders and regular files only,
// any link refused, no metadata applied) and the model server's (symbolic links that stay inside the
// tree, permission bits kept up to 0755). Blocking; any thread; shares nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zuvo::models {

enum class TarCompression { Bzip2, Zstd };

inline constexpr const char* k_bzip2_decoder = "/usr/bin/lbzip2";

struct TarRules {
    TarCompression compression = TarCompression::Bzip2;
    // Symbolic links whose target stays inside the tree are made, and a refused link is named alone;
    // otherwise every link is refused, named with " (link)".
    bool in_tree_links = false;
    // The archive's permission bits up to 0755 (a folder keeps 0700 for its owner); otherwise files
    // are made 0600 and folders 0700, for their user alone.
    bool archive_modes = false;
    std::size_t piece = 8192; // bytes copied per read
    // A bzip2 file is decoded on several cores by this program when it can be started (empty: never),
    // else by libarchive's own decoder.
    std::string bzip2_decoder = k_bzip2_decoder;
};

// Where the bytes come from: a file, or a buffer in memory (always the built-in decoders).
struct TarSource {
    std::filesystem::path file;
    std::optional<std::string_view> bytes;
};

// Error::code of a failure: an entry refused (the text is its name, as the rules say), or the reader's,
// the decoder's or the system's text.
inline constexpr int k_tar_unsafe = 1;
inline constexpr int k_tar_io = 3;

// Extracts every entry into `destination` (an existing folder) and answers the regular files written,
// in archive order. A stream that is not compressed as the rules say is refused before any entry.
Result<std::vector<std::filesystem::path>> unpack_tar(const TarSource&, const std::filesystem::path& destination, const TarRules&);

// The tar path rule: an empty path, a root or a ".." part could leave the destination ("." parts are fine).
bool unsafe_tar_path(std::string_view path);

// Whether a link at `link_path` (inside the tree) pointing to `target` stays inside the tree, whatever
// the links it passes: relative, its ".." parts only at the start, never above the tree's top.
bool link_stays_inside(std::string_view link_path, std::string_view target);

} // namespace zuvo::models
