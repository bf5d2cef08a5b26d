// Finding a model's files below its folder: the recursive listing and the choice of encoder, decoder and token files.
// Blocking file-system reads; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::stt {

// Every file below `folder`, recursively, in the order the file system lists them (no sorting).
// Folders (links followed) are entered, not listed; unreadable folders and entries contribute nothing.
std::vector<std::filesystem::path> list_model_files(const std::filesystem::path& folder);

// The last path component as UTF-8; a name that is not valid UTF-8 is the empty name.
std::string file_name_of(const std::filesystem::path& path);

// A path as UTF-8 text for the library, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Streaming model files: names starting with `stem` and ending in ".onnx"; ".int8." names lead
// when `prefer_int8`, trail otherwise; list order among equals.
std::optional<std::filesystem::path> pick_model_file(const std::vector<std::filesystem::path>& files,
                                                     std::string_view stem, bool prefer_int8);

// Whisper model files: names containing `stem` and ending in ".onnx"; ".int8." names lead.
std::optional<std::filesystem::path> pick_whisper_file(const std::vector<std::filesystem::path>& files,
                                                       std::string_view stem);

// The first file whose name is exactly `name`, or (when `suffix_match`) ends with it.
std::optional<std::filesystem::path> find_file_named(const std::vector<std::filesystem::path>& files,
                                                     std::string_view name, bool suffix_match);

} // namespace zuvo::stt
