// Key-value store files: loading, the deferred-save timer and atomic writes.
#include "desktop/store.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <cerrno>
#include <condition_variable>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/file_io.h"
#include "common/format.h"
#include "common/log.h"
#include "common/thread.h"

namespace zuvo::desktop {

using Clock = std::chrono::steady_clock;

// One timer thread for every store of a facility: saves a store `delay` after its last change.
class StoreScheduler {
public:
    explicit StoreScheduler(std::chrono::milliseconds delay) : m_delay(delay)
    {
        // Started in the body, once every member is initialised, since loop() reads them at once.
        // The stop token is ignored: the thread ends only through m_stopped, which stop() sets.
        m_thread = start_named("zuvo-store", [this](std::stop_token) { loop(); }, {"app_lib::store", "the store timer"});
    }

    ~StoreScheduler() { stop(); }

    // Called with the store's lock held, so the lock order is store first, then m_mutex. After
    // stop() it does nothing, but the store keeps its m_save_pending, which Stores::flush() looks
    // for.
    void schedule(Store* store)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped)
                return;
            // A later change overwrites the due time, so a burst of changes ends in one save. With
            // a delay of 100 ms, changes at 0 and 60 ms are saved at about 160 ms.
            m_due[store] = Clock::now() + m_delay;
        }
        m_wake.notify_one();
    }

    void cancel(Store* store)
    {
        std::lock_guard lock(m_mutex);
        m_due.erase(store);
    }

    // There is no way back to false. Due entries stay in m_due; their saves then fail in
    // write_locked(), which reads this flag without taking m_mutex.
    void refuse_saves() { m_refusing.store(true); }
    bool refusing() const { return m_refusing.load(); }

    // Ends the timer and waits for a save in progress. Do not call it while holding a store's
    // lock: the thread may be waiting for that lock, and the join would never return. A second
    // call returns early.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped)
                return;
            m_stopped = true;
            m_due.clear();
        }
        // Notified and joined after m_mutex is released, because loop() must take it again to see
        // m_stopped.
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_refusing {false};

    void loop()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stopped) {
            if (m_due.empty()) {
                m_wake.wait(lock);
                continue;
            }
            // The map is ordered by store address, not by time, so the earliest due time has to be
            // searched for.
            auto next = m_due.begin()->second;
            for (auto& [store, due] : m_due)
                next = std::min(next, due);
            // A wake may come early, from a new change or for no reason, so the loop starts over
            // and works out the earliest time again. With stores due at 100 and 130 ms, it saves
            // the first, then waits for the second.
            if (Clock::now() < next) {
                m_wake.wait_until(lock, next);
                continue;
            }
            std::vector<Store*> ready;
            auto now = Clock::now();
            for (auto it = m_due.begin(); it != m_due.end();) {
                if (it->second <= now) {
                    ready.push_back(it->first);
                    // Entries leave the map before the lock is released, so a change made during
                    // the save adds a new entry that nothing here erases.
                    it = m_due.erase(it);
                } else {
                    ++it;
                }
            }
            // Saving takes the store's lock; never hold ours meanwhile (set() takes them the other way).
            lock.unlock();
            for (Store* store : ready)
                save_if_pending(*store);
            lock.lock();
        }
    }

    static void save_if_pending(Store& store)
    {
        std::lock_guard lock(store.m_mutex);
        // Between leaving m_due and getting this lock, another save may have written the store
        // already; then there is nothing left to do.
        if (!store.m_save_pending)
            return;
        auto saved = store.save_locked();
        if (!saved.ok())
            log::warn("app_lib::store", "could not save {}: {}", store.m_path.string(), saved.error_text());
    }

    std::chrono::milliseconds m_delay;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<Store*, Clock::time_point> m_due;
    bool m_stopped = false;
    // Declared last, so it is destroyed before the mutex and the map its thread uses.
    std::jthread m_thread;
};

namespace {

// A store file as read: nothing when it does not exist, else its text or, for a file past
// k_max_store_file, no text (it is damaged and was not read).
struct StoreFile {
    bool exists = false;
    std::optional<std::string> text;
};

// Anything but a regular file is refused at once, so a FIFO in a store's place cannot hold the start.
Result<StoreFile> read_store_file(const std::filesystem::path& path)
{
    // Three outcomes: a missing file is a plain empty result, one over the limit counts as
    // existing without text, and any other failure goes to the caller, so an unreadable file is
    // not mistaken for an empty store.
    auto text = read_regular_file(path, k_max_store_file);
    if (!text.ok()) {
        if (text.error().code == ENOENT)
            return StoreFile {};
        if (text.error().code == EFBIG)
            return StoreFile {true, std::nullopt};
        return text.error();
    }
    return StoreFile {true, std::move(text).value()};
}

// "<path>.damaged": where a damaged store file is kept (one, replaced by a later one).
std::filesystem::path damaged_path(const std::filesystem::path& path)
{
    auto kept = path;
    // Appends to the name itself, where the / operator would add a path component: "a.json"
    // becomes "a.json.damaged".
    kept += ".damaged";
    return kept;
}

// Per top-level member: whether an object inside its value names a member twice.
struct RepeatWatch {
    MemberRepeatTracker tracker;
    std::string member; // the top-level member being read
    std::map<std::string, bool> repeated;

    void on_event(int depth, nlohmann::json::parse_event_t event, const Json& parsed)
    {
        // The tracker is given every event, not only the keys, so this call must stay ahead of the
        // return below.
        bool again = tracker.repeats(event, parsed);
        if (event != nlohmann::json::parse_event_t::key)
            return;
        // Keys of the outermost object arrive at depth 1, nested ones deeper. For
        // {"a":{"b":1,"b":2},"a":3}, the second b marks a as true, then the second a resets it to
        // false.
        if (depth == 1) {
            member = parsed.get_ref<const std::string&>();
            repeated[member] = false; // a repeated top-level member counts with its last value
        } else if (again) {
            repeated[member] = true;
        }
    }
};

} // namespace

Result<std::pair<Json, std::map<std::string, bool>>> parse_store_text(std::string_view text)
{
    RepeatWatch watch;
    auto parsed = parse_json(text, [&watch](int depth, nlohmann::json::parse_event_t event, const Json& value) {
        watch.on_event(depth, event, value);
    });
    ZUVO_TRY(parsed);
    Json members = std::move(parsed).value();
    // Valid JSON such as [1] or null is refused too: Store looks up and assigns members by name,
    // which needs an object.
    if (!members.is_object())
        return Error(format("expected a JSON object, found {}", members.type_name()));
    return std::pair {std::move(members), std::move(watch.repeated)};
}

// --- Store ---------------------------------------------------------------------------------

Store::Store(std::filesystem::path path, Json members, std::map<std::string, bool> repeated, std::shared_ptr<StoreScheduler> scheduler)
    : m_path(std::move(path))
    , m_members(std::move(members))
    , m_repeated(std::move(repeated))
    , m_scheduler(std::move(scheduler))
{
}

std::optional<Json> Store::get(const std::string& key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_members.find(key);
    if (it == m_members.end())
        return std::nullopt;
    // Returns a copy, so the caller holds nothing that a later set() on another thread could
    // change.
    return *it;
}

bool Store::has_repeated_members(const std::string& key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_repeated.find(key);
    return it != m_repeated.end() && it->second;
}

// Must run under the lock and before the change. Only the first change since the last save takes
// the copy: if the file holds x=1 and x is set to 2, then 3, the copy still says 1, and a failed
// save returns to it.
void Store::keep_what_is_on_disk()
{
    if (!m_on_disk)
        m_on_disk = OnDisk {m_members, m_repeated};
}

void Store::set(const std::string& key, Json value)
{
    std::lock_guard lock(m_mutex);
    keep_what_is_on_disk();
    m_members[key] = std::move(value);
    m_repeated.erase(key);
    m_save_pending = true;
    m_scheduler->schedule(this);
}

void Store::remove(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    keep_what_is_on_disk();
    m_members.erase(key);
    m_repeated.erase(key);
    m_save_pending = true;
    m_scheduler->schedule(this);
}

Result<void> Store::save_member(const std::string& key, Json value)
{
    std::lock_guard lock(m_mutex);
    std::optional<Json> previous;
    // The old value is moved out, not copied, as the slot is overwritten next. An empty `previous`
    // means the member did not exist, so a failure erases it instead of restoring it.
    if (auto it = m_members.find(key); it != m_members.end())
        previous = std::move(*it);
    m_members[key] = std::move(value);
    if (auto written = write_locked(); !written.ok()) {
        if (previous)
            m_members[key] = std::move(*previous);
        else
            m_members.erase(key);
        // m_on_disk and m_save_pending are untouched here, so a deferred save that was already
        // pending still runs.
        return written;
    }
    m_repeated.erase(key);
    // The file was written from all of m_members, earlier deferred changes included, so the kept
    // copy is out of date and the timer has nothing left to save.
    m_on_disk.reset();
    m_save_pending = false;
    m_scheduler->cancel(this);
    return success();
}

Result<void> Store::save()
{
    std::lock_guard lock(m_mutex);
    return save_locked();
}

namespace {

// Text that is not valid UTF-8 is written with replacement characters; the library's default
// handler would throw instead. Other non-ASCII text is written as it is, not escaped.
std::string store_text(const Json& members) { return members.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"; }

} // namespace

Result<void> Store::write_locked()
{
    if (m_scheduler->refusing())
        return Error("the application's data is being deleted");
    // The new text is complete beside the file before the old file is touched, so a failure up to
    // here leaves the old one in place.
    ZUVO_TRY(write_replacement(m_path, store_text(m_members)));
    return put_written_locked();
}

Result<void> Store::put_written_locked()
{
    if (!m_damaged)
        return put_replacement(m_path);
    // Renamed, not copied, so nothing is lost and nothing large is written; a link is renamed
    // itself. Without it kept aside the damaged file is not replaced.
    auto kept = damaged_path(m_path);
    bool moved = ::rename(m_path.c_str(), kept.c_str()) == 0;
    // ENOENT means the damaged file has gone since it was read: there is nothing to keep aside,
    // and the save goes on.
    if (!moved && errno != ENOENT) {
        // Saved first, because dropping the replacement may change errno before the error is
        // built.
        int err = errno;
        drop_replacement(m_path);
        return errno_error(format("cannot keep {} aside as {}", m_path.string(), kept.string()), err);
    }
    if (auto put = put_replacement(m_path); !put.ok()) {
        if (moved) // back in its place, as before the save
            (void)::rename(kept.c_str(), m_path.c_str());
        return put;
    }
    // Cleared only once the new file is in place. After a failure the flag stays set, and the next
    // save again tries to keep the damaged file aside.
    m_damaged = false;
    return success();
}

Result<void> Store::put_back_locked(bool existed, bool damaged, const std::optional<std::string>& text)
{
    // put_written_locked() may have cleared the flag; with the damaged file back in place, the
    // next save must keep it aside again.
    m_damaged = damaged;
    if (!existed) {
        if (::unlink(m_path.c_str()) != 0 && errno != ENOENT)
            return errno_error(format("cannot remove {}", m_path.string()), errno);
        return success();
    }
    if (damaged) {
        if (::rename(damaged_path(m_path).c_str(), m_path.c_str()) != 0)
            return errno_error(format("cannot move {} back", damaged_path(m_path).string()), errno);
        return success();
    }
    // Runs before save_together() updates the memory, so m_on_disk, or m_members when no deferred
    // change is pending, still describes the old file.
    return replace_atomically(m_path, text ? *text : store_text(m_on_disk ? m_on_disk->members : m_members));
}

Result<void> Store::save_locked()
{
    auto written = write_locked();
    // Without m_on_disk there was no deferred change, so the memory already matches the file and
    // needs no restoring.
    if (!written.ok() && m_on_disk) {
        // Nothing refused stays in memory, where a later save would write it.
        m_members = std::move(m_on_disk->members);
        m_repeated = std::move(m_on_disk->repeated);
    }
    m_on_disk.reset();
    // Cleared after a failure as well: the changes are gone from memory, so there is nothing to
    // try again.
    m_save_pending = false;
    m_scheduler->cancel(this);
    return written;
}

// --- Stores --------------------------------------------------------------------------------

struct Stores::Impl {
    // Each constructor sets either this or folder_error; open() checks the error before it
    // dereferences the folder.
    std::optional<std::filesystem::path> folder;
    std::optional<Error> folder_error;
    std::shared_ptr<StoreScheduler> scheduler;
    std::mutex mutex;
    // Entries are never removed, which keeps the plain Store pointers in the scheduler valid until
    // ~Stores has stopped the timer.
    std::map<std::string, std::shared_ptr<Store>> open;
};

Stores::Stores(std::filesystem::path folder, std::chrono::milliseconds save_delay) : m_impl(std::make_unique<Impl>())
{
    m_impl->folder = std::move(folder);
    m_impl->scheduler = std::make_shared<StoreScheduler>(save_delay);
}

Stores::Stores(Error why) : m_impl(std::make_unique<Impl>())
{
    m_impl->folder_error = std::move(why);
    // Needed even without a folder, as the destructor and refuse_saves() use the scheduler
    // unconditionally.
    m_impl->scheduler = std::make_shared<StoreScheduler>(std::chrono::milliseconds(100));
}

Stores::~Stores()
{
    // Stop the timer first so that it never saves concurrently with the final flush.
    m_impl->scheduler->stop();
    flush();
}

Result<std::shared_ptr<Store>> Stores::open(const std::string& name)
{
    if (m_impl->folder_error)
        return *m_impl->folder_error;
    // A name must be a single path component, so the file stays directly inside the folder: "a/b"
    // and ".." are refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return Error(format("invalid store name {}", name));
    // Held while the file is read, so two threads opening the same name get one Store, not two
    // that overwrite each other's changes.
    std::lock_guard lock(m_impl->mutex);
    if (auto it = m_impl->open.find(name); it != m_impl->open.end())
        return it->second;
    auto path = *m_impl->folder / name;
    auto text = read_store_file(path);
    if (!text.ok())
        return text.error();
    Json members = Json::object();
    std::map<std::string, bool> repeated;
    bool damaged = false;
    if (text->exists) {
        auto parsed = text->text ? parse_store_text(*text->text)
                                 : Result<std::pair<Json, std::map<std::string, bool>>>(
                                       Error(format("larger than {} bytes; not read", k_max_store_file)));
        if (parsed.ok()) {
            members = std::move(parsed->first);
            repeated = std::move(parsed->second);
        } else {
            log::warn("app_lib::store", "{} is damaged ({}); its defaults are used, and the next save keeps it as {}.damaged",
                path.string(), parsed.error_text(), name);
            damaged = true;
        }
    }
    auto store = std::make_shared<Store>(path, std::move(members), std::move(repeated), m_impl->scheduler);
    // Set without the store's lock, as no other thread can reach the store before it enters the
    // map.
    store->m_damaged = damaged;
    m_impl->open.emplace(name, store);
    return store;
}

Result<void> Stores::save_together(const std::vector<MemberSave>& saves)
{
    std::vector<std::shared_ptr<Store>> stores;
    for (const auto& save : saves) {
        // All stores are opened before any is locked, so the mutex of Stores is never waited for
        // with a store's lock held. stores[i] belongs to saves[i].
        auto store = open(save.file);
        ZUVO_TRY(store);
        stores.push_back(std::move(store).value());
    }
    // Each store locked for the whole change, in one order; nothing else ever holds two of them.
    std::vector<Store*> order;
    for (auto& store : stores)
        order.push_back(store.get());
    // Sorting by address gives every call the same lock order, and puts a store named twice side
    // by side, where it is caught before its mutex would be locked a second time.
    std::sort(order.begin(), order.end());
    if (std::adjacent_find(order.begin(), order.end()) != order.end()) {
        std::fprintf(stderr, "save_together: one member per store file\n");
        std::abort();
    }
    std::vector<std::unique_lock<std::mutex>> locks;
    for (Store* store : order)
        locks.emplace_back(store->m_mutex);
    if (m_impl->scheduler->refusing())
        return Error("the application's data is being deleted");

    struct Change {
        Store& store;
        Json members; // as the change leaves them
        bool existed;
        bool damaged;
        std::optional<std::string> text; // the file's bytes before, when it could be read
    };
    std::vector<Change> changes;
    for (std::size_t i = 0; i < saves.size(); ++i) {
        Store& store = *stores[i];
        // Works on a copy, so a failure leaves the memory alone. The copy includes deferred
        // changes, which are therefore written along with this one.
        Json members = store.m_members;
        members[saves[i].key] = saves[i].value;
        struct stat st {};
        // lstat looks at a link itself, so a dangling one counts as existing. A failure other than
        // ENOENT does too, so that undoing the change does not remove the file.
        bool existed = ::lstat(store.m_path.c_str(), &st) == 0 || errno != ENOENT;
        std::optional<std::string> text;
        if (existed && !store.m_damaged) {
            if (auto was = read_regular_file(store.m_path, k_max_store_file); was.ok())
                text = std::move(was).value();
        }
        changes.push_back({store, std::move(members), existed, store.m_damaged, std::move(text)});
    }
    // First pass: write every new text beside its file. A failure at the third file drops the
    // replacements of the first two.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (auto written = write_replacement(changes[i].store.m_path, store_text(changes[i].members)); !written.ok()) {
            for (std::size_t j = 0; j < i; ++j)
                drop_replacement(changes[j].store.m_path);
            return written;
        }
    }
    // Second pass: put the files in place. If the second of three fails, the third's replacement
    // is dropped and the first file is put back.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (auto put = changes[i].store.put_written_locked(); !put.ok()) {
            for (std::size_t j = i + 1; j < changes.size(); ++j)
                drop_replacement(changes[j].store.m_path);
            std::string said = put.error_text();
            // Counts down without going below zero in an unsigned index: i = 2 visits 1, then 0,
            // and i = 0 visits none.
            for (std::size_t j = i; j-- > 0;) {
                if (auto back = changes[j].store.put_back_locked(changes[j].existed, changes[j].damaged, changes[j].text); !back.ok())
                    said += format("; {} could not be put back: {}", changes[j].store.m_path.string(), back.error_text());
            }
            return Error(said, put.error().code);
        }
    }
    // The memory follows only after every file is in place. All the locks are still held, so no
    // reader sees a new value before the whole change is on disk.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Store& store = changes[i].store;
        store.m_members = std::move(changes[i].members);
        store.m_repeated.erase(saves[i].key);
        store.m_on_disk.reset();
        store.m_save_pending = false;
        store.m_scheduler->cancel(&store);
    }
    return success();
}

Result<void> Stores::save_member(const MemberSave& save)
{
    auto store = open(save.file);
    ZUVO_TRY(store);
    return (*store)->save_member(save.key, save.value);
}

void Stores::refuse_saves() { m_impl->scheduler->refuse_saves(); }

void Stores::flush()
{
    // The list is copied so that the mutex of Stores is free during the writes, and open() does
    // not wait for them.
    std::vector<std::shared_ptr<Store>> stores;
    {
        std::lock_guard lock(m_impl->mutex);
        for (auto& [name, store] : m_impl->open)
            stores.push_back(store);
    }
    for (auto& store : stores) {
        std::lock_guard lock(store->m_mutex);
        if (!store->m_save_pending)
            continue;
        auto saved = store->save_locked();
        if (!saved.ok())
            log::warn("app_lib::store", "could not save {}: {}", store->m_path.string(), saved.error_text());
    }
}

} // namespace zuvo::desktop
