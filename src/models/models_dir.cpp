// The models folder and the installed-model test.
#include "models/models_dir.h"

#include <sys/stat.h>

#include "common/app_paths.h"

namespace zuvo::models {

// Model folders are located by path alone and judged by their marker: nothing here creates or
// opens a file, and first_installed_model_dir simply repeats the single test over its list.
Result<std::filesystem::path> models_dir()
{
    auto data = app_data_dir();
    if (!data.ok())
        return data.error();
    return *data / "models";
}

std::optional<std::filesystem::path> installed_model_dir(const std::filesystem::path& models, std::string_view id)
{
    std::filesystem::path folder = models / std::string(id);
    struct stat st {};
    // Any stat failure counts as not installed, be it a missing folder, a dangling link or denied
    // access.
    if (::stat((folder / ".complete").c_str(), &st) != 0)
        return std::nullopt;
    return folder;
}

std::optional<std::filesystem::path> first_installed_model_dir(const std::filesystem::path& models,
                                                               std::span<const char* const> ids)
{
    for (const char* id : ids)
        if (auto folder = installed_model_dir(models, id))
            return folder;
    return std::nullopt;
}

} // namespace zuvo::models
