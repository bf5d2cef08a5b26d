// The model server's Linux install: its release archive unpacked into a staging folder, checked, and
// swapped in for ~/.local/opt/ollama, with ~/.local/bin/ollama linked to it. Blocking; any one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zuvo::ollama {

// Unpacks a zstd-compressed tar archive into `staging` (an existing, empty folder). Folders, regular
// files and symbolic links that stay inside the tree; never writes through a link; refuses hard links;
// skips devices and FIFOs; permission bits masked to 0755. The reasons: the reader's or the system's
// text, or "the archive contains an unsafe path ({})".
Result<void> unpack_server_archive(const std::filesystem::path& archive, const std::filesystem::path& staging);

// Whether a link at `link_path` (inside the tree) pointing to `target` stays inside the tree, whatever
// the links it passes: relative, its ".." parts only at the start, never above the tree's top.
bool link_stays_inside(std::string_view link_path, std::string_view target);

// "the download did not contain bin/ollama" unless `tree`/bin/ollama is a regular executable file.
Result<void> check_server_tree(const std::filesystem::path& tree);

// A fresh staging folder `parent`/.ollama-XXXXXX, after removing every one an earlier run left there.
Result<std::filesystem::path> make_staging(const std::filesystem::path& parent);

// Puts `staged` in the place of `install` in one step where the file system allows it, then removes
// the earlier tree. A program started from the earlier tree keeps running.
Result<void> swap_into_place(const std::filesystem::path& staged, const std::filesystem::path& install);

// Makes `link` the symbolic link `target`, built beside it and renamed over whatever is there.
Result<void> replace_link(const std::filesystem::path& link, const std::filesystem::path& target);

} // namespace zuvo::ollama
