// The trash through GIO, which keeps the freedesktop.org layout (Trash/files and Trash/info).
#include "platform/trash.h"

#include <gio/gio.h>

namespace zuvo::platform {

namespace {

class GioTrash final : public Trash {
public:
    Result<void> move_to_trash(const std::filesystem::path& path) override
    {
        GFile* file = g_file_new_for_path(path.c_str());
        g_autoptr(GError) error = nullptr;
        bool moved = g_file_trash(file, nullptr, &error);
        g_object_unref(file);
        if (!moved)
            return Error(error ? error->message : "the trash refused it");
        return success();
    }
};

} // namespace

std::shared_ptr<Trash> system_trash() { return std::make_shared<GioTrash>(); }

} // namespace zuvo::platform
