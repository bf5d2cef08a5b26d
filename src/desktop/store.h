// Key-value store files: one JSON object per file in the application data folder.
// A store saves itself 100 ms after its last change; pending saves are flushed at exit. Writes are atomic.
// Safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace zuvo::desktop {

class Store {
public:
    // A member's value; a member repeated in the file keeps its last value.
    std::optional<Json> get(const std::string& key) const;
    // Whether the member's value, as read from the file, repeats a member name in one of its objects.
    bool has_repeated_members(const std::string& key) const;
    // Sets a member and schedules the deferred save.
    void set(const std::string& key, Json value);
    // Writes the whole file now (temporary file, fsync, rename); the error text describes the failure.
    Result<void> save();
    // After a failed save: put back the member's previous value (nothing = remove) and drop the pending deferred save.
    void restore(const std::string& key, std::optional<Json> previous);

    const std::filesystem::path& path() const { return m_path; }

private:
    friend class Stores;
    Store(std::filesystem::path path, Json members, std::map<std::string, bool> repeated);

    mutable std::mutex m_mutex;
    std::filesystem::path m_path;
    Json m_members;
    std::map<std::string, bool> m_repeated;
    std::optional<std::chrono::steady_clock::time_point> m_save_due;
    friend struct StoreTimer;
};

// The open stores by file name; a managed state of the application.
class Stores {
public:
    explicit Stores(std::filesystem::path folder, std::chrono::milliseconds save_delay = std::chrono::milliseconds(100));
    ~Stores(); // flushes pending saves

    // Opens (loads on first use) the store file `name`. A missing file opens empty; a file that
    // cannot be read or parsed fails with its error text. The folder is created when needed.
    Result<std::shared_ptr<Store>> open(const std::string& name);
    // Saves every store with a pending deferred save.
    void flush();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace zuvo::desktop
