// Model file listing and choice.
#include "stt/model_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "common/unicode.h"

namespace zuvo::stt {

namespace fs = std::filesystem;

namespace {

using DirId = std::pair<dev_t, ino_t>;

// `open` holds the folders on the current walk, so a link back up the tree is not followed forever.
void list_into(const fs::path& folder, std::vector<fs::path>& out, std::set<DirId>& open)
{
    // stat follows links, so a link and the folder it points to yield the same device and inode
    // pair. That is how a link back to a folder still being walked is recognised.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return;
    DirId id {st.st_dev, st.st_ino};
    if (!open.insert(id).second)
        return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            const fs::path& path = it->path();
            std::error_code kind_ec;
            if (fs::is_directory(path, kind_ec))
                list_into(path, out, open);
            else
                out.push_back(path);
        }
    }
    // Removed on the way out, so only folders above the current one are refused; a folder reached
    // by two separate links is listed under both paths.
    open.erase(id);
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Both dots are required: "encoder.int8.onnx" matches, "encoder-int8.onnx" does not.
bool has_int8(std::string_view name) { return name.find(".int8.") != std::string_view::npos; }

std::optional<fs::path> first_after_sort(std::vector<fs::path> candidates, bool int8_first)
{
    if (candidates.empty())
        return std::nullopt;
    // A false key sorts first. With int8_first set, an int8 name gets true != true, which is
    // false, and leads; with it unset, plain names lead. The sort must be stable, because equal
    // keys keep their listing order.
    std::stable_sort(candidates.begin(), candidates.end(), [int8_first](const fs::path& a, const fs::path& b) {
        bool key_a = has_int8(file_name_of(a)) != int8_first;
        bool key_b = has_int8(file_name_of(b)) != int8_first;
        return !key_a && key_b;
    });
    return candidates.front();
}

} // namespace

std::vector<fs::path> list_model_files(const fs::path& folder)
{
    std::vector<fs::path> out;
    std::set<DirId> open;
    list_into(folder, out, open);
    return out;
}

std::string file_name_of(const fs::path& path)
{
    std::string name = path.filename().native();
    return unicode::is_valid_utf8(name) ? name : std::string();
}

std::string path_text(const fs::path& path) { return unicode::make_valid(path.native()); }

// The int8 preference only orders the candidates, so a folder with just the other kind still
// yields a file.
std::optional<fs::path> pick_model_file(const std::vector<fs::path>& files, std::string_view stem, bool prefer_int8)
{
    std::vector<fs::path> candidates;
    for (const auto& file : files) {
        std::string name = file_name_of(file);
        if (name.starts_with(stem) && ends_with(name, ".onnx"))
            candidates.push_back(file);
    }
    return first_after_sort(std::move(candidates), prefer_int8);
}

// The stem may stand anywhere in the name, since these files carry a prefix, as in
// "tiny.en-encoder.onnx".
std::optional<fs::path> pick_whisper_file(const std::vector<fs::path>& files, std::string_view stem)
{
    std::vector<fs::path> candidates;
    for (const auto& file : files) {
        std::string name = file_name_of(file);
        if (name.find(stem) != std::string::npos && ends_with(name, ".onnx"))
            candidates.push_back(file);
    }
    return first_after_sort(std::move(candidates), true);
}

std::optional<fs::path> find_file_named(const std::vector<fs::path>& files, std::string_view name, bool suffix_match)
{
    for (const auto& file : files) {
        std::string file_name = file_name_of(file);
        // Names that are not valid UTF-8 arrive here empty and must not match, even when the name
        // sought is empty too.
        if (file_name.empty())
            continue;
        if (suffix_match ? ends_with(file_name, name) : file_name == name)
            return file;
    }
    return std::nullopt;
}

} // namespace zuvo::stt
