// Test helper: small file systems in a mount table of this process's own, so a full disk can be made
// at will and vanishes with the process. Needs root (CI runs as root); tests skip without it.
#pragma once

#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace zuvo::test {

// Gives this process a private mount table: what it mounts is seen by no other process.
inline bool private_mount_table()
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A tmpfs of `size` (a mount option: "512k", "2g", a byte count) over the existing folder `at`,
// unmounted when this goes. Call private_mount_table() first.
class SmallFs {
public:
    SmallFs(std::filesystem::path at, const std::string& size) : m_at(std::move(at))
    {
        m_mounted = ::mount("tmpfs", m_at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallFs()
    {
        if (m_mounted)
            ::umount2(m_at.c_str(), MNT_DETACH);
    }
    SmallFs(const SmallFs&) = delete;
    SmallFs& operator=(const SmallFs&) = delete;

    bool mounted() const { return m_mounted; }

private:
    std::filesystem::path m_at;
    bool m_mounted = false;
};

} // namespace zuvo::test
