// Key-value store files: one JSON object per file in the application data folder.
// A store saves itself 100 ms after its last change; pending saves are flushed at exit. Writes are
// atomic (temporary file, fsync, rename), so a crash mid-write keeps the previous file whole.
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

class StoreScheduler;

class Store {
public:
    // A member's value; a member repeated in the file keeps its last value.
    std::optional<Json> get(const std::string& key) const;
    // Whether the member's value, as read from the file, repeats a member name in one of its objects.
    // Cleared once the member is set or restored.
    bool has_repeated_members(const std::string& key) const;
    // Sets a member and schedules the deferred save.
    void set(const std::string& key, Json value);
    // Removes a member and schedules the deferred save.
    void remove(const std::string& key);
    // Writes the whole file now (temporary file, fsync, rename); the error text describes the failure.
    // A successful save also settles a pending deferred save.
    Result<void> save();
    // After a failed save: put back the member's previous value (nothing = remove) and drop the pending deferred save.
    void restore(const std::string& key, std::optional<Json> previous);
    // With restore(): the value put back repeated a member name, as it did when read.
    void mark_repeated(const std::string& key);

    const std::filesystem::path& path() const { return m_path; }

    // Internal: built by Stores.
    Store(std::filesystem::path path, Json members, std::map<std::string, bool> repeated, std::shared_ptr<StoreScheduler> scheduler);

private:
    friend class StoreScheduler;
    friend class Stores;
    Result<void> save_locked();

    mutable std::mutex m_mutex;
    std::filesystem::path m_path;
    Json m_members;
    std::map<std::string, bool> m_repeated;
    bool m_save_pending = false;
    std::optional<std::string> m_damaged; // the bytes of a file that was not one JSON object
    std::shared_ptr<StoreScheduler> m_scheduler;
};

// The open stores by file name; a managed state of the application.
class Stores {
public:
    explicit Stores(std::filesystem::path folder, std::chrono::milliseconds save_delay = std::chrono::milliseconds(100));
    // A facility whose folder could not be determined: every open fails with `why`.
    explicit Stores(Error why);
    ~Stores(); // flushes pending saves

    // Opens (loads on first use) the store file `name`. A missing file opens empty; a file that
    // cannot be read fails with its error text (and is tried again on the next open). A file that is
    // not one JSON object opens empty with a warning and stays as it is until the first save, which
    // keeps it beside as "<name>.damaged" (one copy, replaced by a later one).
    // The folder is created when a store is first saved.
    Result<std::shared_ptr<Store>> open(const std::string& name);
    // Saves every store with a pending deferred save.
    void flush();
    // From now on nothing is written: pending saves are dropped and every save fails (the data is
    // being deleted, and an exit must not put it back).
    void refuse_saves();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Reads the text of a store file: its members and, per member, whether its value repeats a member
// name in one of its objects. Fails on text that is not one JSON object.
Result<std::pair<Json, std::map<std::string, bool>>> parse_store_text(std::string_view text);

} // namespace zuvo::desktop
