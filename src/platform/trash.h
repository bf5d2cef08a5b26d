// Moving a file or folder to the user's trash. Any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.h"

namespace zuvo::platform {

class Trash {
public:
    virtual ~Trash() = default;
    // Moves `path` into the trash of its file system; the system's reason when it cannot.
    virtual Result<void> move_to_trash(const std::filesystem::path& path) = 0;
};

// The desktop's trash (GIO, the freedesktop.org trash folders).
std::shared_ptr<Trash> system_trash();

} // namespace zuvo::platform
