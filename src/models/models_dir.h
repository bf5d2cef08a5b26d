// The models folder ("models" in the application data folder) and the test for an installed model.
// Any thread; no shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"

namespace zuvo::models {

// <application data folder>/models; creates nothing. Fails with "no app data directory: {}".
Result<std::filesystem::path> models_dir();

// <models>/<id> when <models>/<id>/.complete can be queried (links followed, any kind of entry).
std::optional<std::filesystem::path> installed_model_dir(const std::filesystem::path& models, std::string_view id);

// The folder of the first of `ids`, in preference order, that is installed.
std::optional<std::filesystem::path> first_installed_model_dir(const std::filesystem::path& models,
                                                               std::span<const char* const> ids);

} // namespace zuvo::models
