// Key-value store files: one JSON object per file in the application data folder.
// A store saves itself 100 ms after its last change; pending saves are flushed at exit. Writes are
// atomic (temporary file, fsync, rename), so a crash mid-write keeps the previous file whole. A save
// that fails leaves the memory as the file holds it: nothing refused is written later.
// Safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace zuvo::desktop {

// The largest store file that is read. The files the application writes stay far below it (the
// largest, savings.json with 2,000 entries, is about 110 KB); a larger one is damaged and is not read.
inline constexpr std::size_t k_max_store_file = 4 * 1024 * 1024;

class StoreScheduler;

class Store {
public:
    // A member's value; a member repeated in the file keeps its last value.
    std::optional<Json> get(const std::string& key) const;
    // Whether the member's value, as read from the file, repeats a member name in one of its objects.
    // Cleared once the program sets the member.
    bool has_repeated_members(const std::string& key) const;
    // Sets a member and schedules the deferred save. A deferred save that fails takes the memory
    // back to what the file holds and is not tried again.
    void set(const std::string& key, Json value);
    // Removes a member and schedules the deferred save.
    void remove(const std::string& key);
    // Writes the whole file now with the member set to `value` (temporary file, fsync, rename); the
    // memory takes the value only once it is on disk, so a failure leaves the store as it was before
    // the call. The error text describes the failure. Also settles a pending deferred save.
    Result<void> save_member(const std::string& key, Json value);
    // Writes the whole file now; a failure takes the memory back to what the file holds.
    Result<void> save();

    const std::filesystem::path& path() const { return m_path; }

    // Internal: built by Stores.
    Store(std::filesystem::path path, Json members, std::map<std::string, bool> repeated, std::shared_ptr<StoreScheduler> scheduler);

private:
    friend class StoreScheduler;
    friend class Stores;
    Result<void> write_locked();
    // Puts the replacement written beside the file in its place; a damaged file is kept aside first.
    Result<void> put_written_locked();
    // After a change of several files failed at a later file: the file as it was before this one's
    // replacement was put in place: none, the damaged one kept aside, or `text` (the bytes it held;
    // what the memory holds when they could not be read).
    Result<void> put_back_locked(bool existed, bool damaged, const std::optional<std::string>& text);
    Result<void> save_locked();
    void keep_what_is_on_disk();

    mutable std::mutex m_mutex;
    std::filesystem::path m_path;
    Json m_members;
    std::map<std::string, bool> m_repeated;
    // What the file holds, kept from the first deferred change until the next save.
    struct OnDisk {
        Json members;
        std::map<std::string, bool> repeated;
    };
    std::optional<OnDisk> m_on_disk;
    bool m_save_pending = false;
    bool m_damaged = false; // the file is not one JSON object, or too large to read
    std::shared_ptr<StoreScheduler> m_scheduler;
};

// A member of a store file, as one change of several files writes it.
struct MemberSave {
    std::string file;
    std::string key;
    Json value;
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
    // not one JSON object, or is larger than k_max_store_file (then not read), opens empty with a
    // warning and stays as it is until the first save, which renames it to "<name>.damaged" (one
    // kept, replaced by a later one; a link is renamed itself, its target never written).
    // The folder is created when a store is first saved.
    Result<std::shared_ptr<Store>> open(const std::string& name);
    // Sets members of several store files (one each) as one change, written at once. Every file's new
    // text is written and synced beside it before any replaces its old one, so a refusal while writing
    // (a full disk) removes what was written and changes no file and no store's memory; only the
    // renames remain, which need no room. Should one fail even so, the files already replaced are put
    // back, and the error text names any that could not be. A crash between the renames can leave
    // some files replaced: each is whole, old or new.
    Result<void> save_together(const std::vector<MemberSave>& saves);
    // Opens the member's store file and saves the member with Store::save_member.
    Result<void> save_member(const MemberSave& save);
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
