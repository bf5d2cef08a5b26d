// The model server's Linux install: its release archive unpacked into a staging folder, checked, and
// swapped in for ~/.local/opt/ollama, with ~/.local/bin/ollama linked to it. Blocking; any one thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "models/tar_unpack.h"

namespace zuvo::ollama {

// Unpacks a zstd-compressed tar archive into `staging` (an existing, empty folder). Folders, regular
// files and symbolic links that stay inside the tree; never writes through a link; refuses hard links;
// skips devices and FIFOs; permission bits masked to 0755. The reasons: the reader's or the system's
// text, or "the archive contains an unsafe path ({})".
Result<void> unpack_server_archive(const std::filesystem::path& archive, const std::filesystem::path& staging);

using models::link_stays_inside;

// "the download did not contain bin/ollama" unless `tree`/bin/ollama is a regular executable file.
Result<void> check_server_tree(const std::filesystem::path& tree);

// A fresh staging folder .ollama-XXXXXX beside `install`, after removing every .ollama-* an earlier run
// left there; first an earlier tree moved aside (.ollama-old-*) goes back when `install` is missing.
Result<std::filesystem::path> make_staging(const std::filesystem::path& install);

// Tests force the two-rename fallback and act between its renames.
struct SwapSeam {
    bool refuse_exchange = false;
    std::function<void()> between_renames;
};

// Puts `staged` in the place of `install` in one step where the file system allows it, else by moving
// the earlier tree aside first; then removes the earlier tree. A program started from it keeps running.
Result<void> swap_into_place(const std::filesystem::path& staged, const std::filesystem::path& install, const SwapSeam& = {});

// Makes `link` the symbolic link `target`, built beside it (.ollama-link-*, leftovers of a killed run
// removed first) and renamed over whatever is there.
Result<void> replace_link(const std::filesystem::path& link, const std::filesystem::path& target);

} // namespace zuvo::ollama
