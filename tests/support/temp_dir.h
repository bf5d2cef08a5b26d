// Test helper: a fresh private folder under the system's temporary folder, removed with its contents.
#pragma once

#include <filesystem>
#include <string>

namespace zuvo::test {

struct TempDir {
    // "zuvo-{prefix}-XXXXXX"; aborts the test run when no folder can be made.
    explicit TempDir(const std::string& prefix = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path operator/(const std::filesystem::path& child) const { return path / child; }
    // Writes `text` to `name` (folders created) and gives its path.
    std::filesystem::path write(const std::filesystem::path& name, const std::string& text) const;

    std::filesystem::path path;
};

} // namespace zuvo::test
