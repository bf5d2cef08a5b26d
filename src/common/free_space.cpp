// Free disk space through statvfs.
#include "common/free_space.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <sys/statvfs.h>

#include "common/os_error.h"

namespace zuvo {

Result<std::uint64_t> free_space(const std::filesystem::path& path)
{
    // c_str() would end at the NUL, and statvfs would examine a shorter path.
    if (path.native().find('\0') != std::string::npos)
        return Error("path contains a NUL byte", EINVAL);
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        // Saved first, since building the error may change errno.
        int err = errno;
        return path_error("examine", path, err);
    }
    std::uint64_t blocks = st.f_bavail, size = st.f_frsize;
    // Dividing tests for overflow without causing it; a product too large is reported as the
    // maximum instead of wrapping.
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
        return std::numeric_limits<std::uint64_t>::max();
    return blocks * size;
}

} // namespace zuvo
