/*
 * Exercises the JSON stores against real files: a test puts files on disk, opens them through a
 * `Stores`, changes members, then compares the text on disk with what the store holds in memory.
 * Saves are reached by three routes, namely explicit calls, the timer that runs after the last
 * change, and the flush when a `Stores` is destroyed, so the inner scopes in the tests decide when
 * that last one happens. Failures are provoked by putting a folder where a file has to go, which
 * blocks the write or the rename even for root. The tests share no files, as GoogleTest builds a
 * new fixture for each.
 */
#include "desktop/store.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/wait_until.h"
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include "support/temp_dir.h"

using namespace zuvo;
using namespace zuvo::desktop;
using namespace std::chrono_literals;

namespace {

using zuvo::test::wait_until;

class StoreTest : public ::testing::Test {
protected:
    // Creates the folder first because an output stream does not. The stream is a temporary, so it
    // is flushed and closed at the end of the statement and the text is on disk when this returns.
    void write(const std::string& name, const std::string& text)
    {
        std::filesystem::create_directories(m_dir);
        std::ofstream(m_dir / name) << text;
    }
    // A file that cannot be opened reads as an empty string, so comparing with "" does not tell an
    // empty file from a missing one.
    std::string read(const std::string& name)
    {
        std::ifstream in(m_dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Follows symbolic links and is true for folders too, so a folder standing in for a temporary
    // file counts as existing until the test removes it.
    bool exists(const std::string& name) { return std::filesystem::exists(m_dir / name); }

    // Must be declared before `m_dir`, which is initialised from it. The stores get a folder one
    // level down, so tests can also see whether that folder itself gets created.
    zuvo::test::TempDir m_folder {"store"};
    const std::filesystem::path m_dir = m_folder / "data"; // made by the code under test
};

} // namespace

TEST_F(StoreTest, missing_file_opens_empty_and_saves_sorted_keeping_other_members)
{
    {
        // The data folder does not exist yet, so this also covers opening a store where there is
        // no folder at all.
        Stores stores(m_dir);
        auto store = stores.open("settings.json");
        ASSERT_TRUE(store.ok()) << store.error_text();
        EXPECT_FALSE((*store)->get("settings"));
        EXPECT_FALSE(exists("settings.json")) << "opening writes nothing";
        EXPECT_EQ(stores.open("settings.json").value(), *store) << "one store per file";
    }
    write("savings.json", R"({"zeta":[1,2.5,"x"],"savings":{"b":1,"a":2}})");
    Stores stores(m_dir);
    auto store = stores.open("savings.json").value();
    EXPECT_EQ(store->get("savings").value(), Json::parse(R"({"a":2,"b":1})"));
    store->set("alpha", Json::parse(R"({"y":1,"x":true})"));
    ASSERT_TRUE(store->save().ok());
    auto text = read("savings.json");
    // Parsed values compare equal whatever the order of their members, so the order in the text is
    // checked separately by position. This comparison also proves the members are present: `find`
    // returns the largest possible value for a missing one, which could let the checks below pass.
    EXPECT_EQ(Json::parse(text), Json::parse(R"({"alpha":{"x":true,"y":1},"savings":{"a":2,"b":1},"zeta":[1,2.5,"x"]})"));
    EXPECT_LT(text.find("\"alpha\""), text.find("\"savings\"")) << "members are written sorted";
    EXPECT_LT(text.find("\"x\""), text.find("\"y\""));
    EXPECT_FALSE(exists("savings.json.tmp"));
}

TEST_F(StoreTest, a_file_that_is_not_one_object_opens_empty_and_is_kept_beside_at_the_first_save)
{
    // The cases are cut-off JSON, an empty file, an array, an object with text after it, valid
    // JSON that is not an object, and bytes that are not UTF-8.
    for (const char* text : {"{", "", "[1,2]", R"({"a":1} trailing)", "null", "\xff\xfe"}) {
        SCOPED_TRACE(text);
        // Removes the `.damaged` copy of the previous round, which would otherwise break the check
        // that opening alone makes none.
        std::filesystem::remove_all(m_dir);
        write("s.json", text);
        Stores stores(m_dir);
        auto store = stores.open("s.json");
        ASSERT_TRUE(store.ok()) << store.error_text();
        EXPECT_FALSE((*store)->get("a"));
        EXPECT_EQ(read("s.json"), text) << "the file stays as it is until a save";
        EXPECT_FALSE(exists("s.json.damaged"));
        ASSERT_TRUE((*store)->save_member("a", 2).ok());
        EXPECT_EQ(Json::parse(read("s.json")), Json::parse(R"({"a":2})"));
        EXPECT_EQ(read("s.json.damaged"), text);
        // The file now holds the object from the first save, so this second save has nothing to
        // keep aside and the copy must still hold the original text.
        ASSERT_TRUE((*store)->save_member("a", 3).ok());
        EXPECT_EQ(read("s.json.damaged"), text) << "a sound file is never kept as damaged";
    }
    // One copy: a later damaged file replaces the earlier copy.
    write("s.json", "[2]");
    {
        Stores stores(m_dir);
        // No save is called here: leaving the scope destroys the `Stores`, which flushes the
        // pending change and replaces the older copy with "[2]".
        stores.open("s.json").value()->set("b", 1);
    }
    EXPECT_EQ(read("s.json.damaged"), "[2]");
    EXPECT_EQ(Json::parse(read("s.json")), Json::parse(R"({"b":1})"));
}

TEST_F(StoreTest, an_unreadable_file_fails_with_its_text_and_is_retried)
{
    std::filesystem::create_directories(m_dir / "dir.json");
    // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
    // store that simply opened the file would hang the test.
    ASSERT_EQ(::mkfifo((m_dir / "fifo.json").c_str(), 0600), 0);
    Stores stores(m_dir);
    EXPECT_EQ(stores.open("dir.json").error_text(), "cannot read " + (m_dir / "dir.json").string() + ": not a regular file");
    EXPECT_EQ(stores.open("fifo.json").error_text(), "cannot read " + (m_dir / "fifo.json").string() + ": not a regular file")
        << "refused at once, not waited on";
    // The same `Stores` is asked again after the folder has been swapped for a real file, so a
    // cached failure would show.
    std::filesystem::remove_all(m_dir / "dir.json");
    write("dir.json", R"({"k":1})");
    ASSERT_TRUE(stores.open("dir.json").ok()) << "a failed open is not remembered";
    EXPECT_EQ(stores.open("dir.json").value()->get("k"), Json(1));

    // A damaged file that cannot be kept aside is not replaced.
    write("kept.json", "[1]");
    // A file cannot be renamed onto a folder, and the entry inside means that the folder cannot
    // simply be removed as an empty one either.
    std::filesystem::create_directories(m_dir / "kept.json.damaged" / "x");
    auto kept = stores.open("kept.json").value();
    auto refused = kept->save_member("k", 2);
    // `rfind` with position 0 matches only at the start, so this is a prefix test. The name and
    // reason after the prefix are left open.
    EXPECT_EQ(refused.error_text().rfind("cannot keep " + (m_dir / "kept.json").string() + " aside as ", 0), 0u) << refused.error_text();
    EXPECT_EQ(read("kept.json"), "[1]");
    EXPECT_FALSE(kept->get("k"));

    // A `Stores` can be built from an error instead of a folder; opening a store then hands back
    // that same error text.
    Stores nowhere(Error("no app data directory: HOME is not set"));
    EXPECT_EQ(nowhere.open("x.json").error_text(), "no app data directory: HOME is not set");
}

TEST_F(StoreTest, repeated_members_keep_the_last_value_and_are_reported_per_member)
{
    // Repeats sit at three depths: directly in `savings`, in an object within an array in
    // `entries`, and at the top level in `twice`, whose last value has no repeat of its own.
    write("f.json", R"({"savings":{"prompts":1,"prompts":2},
        "entries":{"list":[{"at":1,"at":2}]},
        "settings":{"summon":{"mode":"chord"},"finalPass":{"enabled":true}},
        "twice":1, "twice":{"a":1}})");
    Stores stores(m_dir);
    auto store = stores.open("f.json").value();
    EXPECT_EQ(store->get("savings").value(), Json::parse(R"({"prompts":2})"));
    EXPECT_TRUE(store->has_repeated_members("savings"));
    EXPECT_TRUE(store->has_repeated_members("entries")) << "an object inside an array counts";
    EXPECT_FALSE(store->has_repeated_members("settings")) << "the same name in different objects is no repeat";
    EXPECT_FALSE(store->has_repeated_members("twice")) << "a repeated top-level member counts with its last value";
    EXPECT_EQ(store->get("twice").value(), Json::parse(R"({"a":1})"));
    EXPECT_FALSE(store->has_repeated_members("absent"));
    store->set("savings", Json::parse(R"({"prompts":3})"));
    EXPECT_FALSE(store->has_repeated_members("savings")) << "a value set by the program is its own";
}

TEST_F(StoreTest, saves_itself_after_the_last_change_and_flushes_at_exit)
{
    {
        Stores stores(m_dir, 400ms);
        auto store = stores.open("w.json").value();
        // Changes closer together than the delay keep pushing the save out.
        auto start = std::chrono::steady_clock::now();
        // Ten changes with 50 ms sleeps take at least 500 ms, longer than the 400 ms delay. A
        // timer started by the first change and never pushed back would therefore have written the
        // file before the loop ends.
        for (int i = 0; i < 10; ++i) {
            store->set("n", i);
            std::this_thread::sleep_for(50ms);
        }
        // Sampled before the clock is read, so a save that lands between the two cannot be
        // mistaken for an early one.
        bool written_early = exists("w.json");
        if (std::chrono::steady_clock::now() - start < 900ms) { // a badly loaded machine proves nothing here
            EXPECT_FALSE(written_early) << "saved while changes were still coming";
        }
        // Nothing calls `save` or `flush` here; the file can only come from the timer.
        ASSERT_TRUE(wait_until([&] { return exists("w.json"); }));
        EXPECT_EQ(Json::parse(read("w.json")), Json::parse(R"({"n":9})"));

        store->set("late", true);   // still pending when the facility goes
    }
    EXPECT_EQ(Json::parse(read("w.json")), Json::parse(R"({"late":true,"n":9})"));
}

TEST_F(StoreTest, a_failed_save_leaves_the_memory_as_the_file_holds_it_and_nothing_refused_reaches_the_file_later)
{
    // The text is deliberately unsorted and has a repeated member. A rewrite would sort it and
    // drop the repeat, so the byte comparison further down detects even a save that changes no
    // value.
    write("r.json", R"({"settings":{"v":1},"savings":{"a":1,"a":2}})");
    Stores stores(m_dir, 50ms);
    auto store = stores.open("r.json").value();
    // A folder where the temporary file goes makes the write fail, also for root.
    std::filesystem::create_directories(m_dir / "r.json.tmp");
    auto saved = store->save_member("settings", Json::parse(R"({"v":2})"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error_text().rfind("cannot write " + (m_dir / "r.json.tmp").string() + ": ", 0), 0u) << saved.error_text();
    EXPECT_EQ(store->get("settings").value(), Json::parse(R"({"v":1})")) << "the value set is taken only once it is on disk";
    EXPECT_FALSE(store->save_member("savings", Json::parse(R"({"a":3})")).ok());
    EXPECT_TRUE(store->has_repeated_members("savings")) << "still what was read";

    // A deferred save that fails and an explicit one both go back to the file's content.
    store->set("position", 5);
    ASSERT_TRUE(wait_until([&] { return !store->get("position"); })) << "the failed deferred save left the change in memory";
    store->set("position", 6);
    EXPECT_FALSE(store->save().ok());
    EXPECT_FALSE(store->get("position"));

    std::filesystem::remove(m_dir / "r.json.tmp");
    // Four times the 50 ms delay, so a timer left over from the refused changes would have fired
    // by now; the flush then covers a change still marked as pending.
    std::this_thread::sleep_for(200ms);
    stores.flush();
    EXPECT_FALSE(exists("r.json.tmp"));
    EXPECT_EQ(read("r.json"), R"({"settings":{"v":1},"savings":{"a":1,"a":2}})") << "nothing was left pending";

    ASSERT_TRUE(store->save_member("settings", Json::parse(R"({"v":3})")).ok());
    // The first save that succeeds writes the whole store, so `savings` loses its repeat and keeps
    // the last value, 2.
    EXPECT_EQ(Json::parse(read("r.json")), Json::parse(R"({"savings":{"a":2},"settings":{"v":3}})"));
    EXPECT_EQ(store->get("settings").value(), Json::parse(R"({"v":3})"));
}

TEST_F(StoreTest, a_file_past_the_bound_is_damaged_unread_and_renamed_aside_a_link_itself)
{
    // Sparse: its size alone is past the bound; nothing of it is read or copied.
    auto make_large = [](const std::filesystem::path& path) {
        std::ofstream(path) << "{}";
        std::filesystem::resize_file(path, 2ull << 30);
    };
    std::filesystem::create_directories(m_dir);
    make_large(m_dir / "big.json");
    auto target = m_folder / "elsewhere.json";
    make_large(target);
    std::filesystem::create_symlink(target, m_dir / "linked.json");
    struct stat target_before {};
    ASSERT_EQ(::stat(target.c_str(), &target_before), 0);
    {
        // The text around the value is 8 bytes, 6 before it and 2 after, so k_max_store_file - 8
        // letters make the file exactly as long as the bound.
        std::ofstream(m_dir / "edge.json") << "{\"k\":\"" << std::string(k_max_store_file - 8, 'x') << "\"}";
        ASSERT_EQ(std::filesystem::file_size(m_dir / "edge.json"), k_max_store_file);
    }

    Stores stores(m_dir);
    EXPECT_EQ(stores.open("edge.json").value()->get("k")->get_ref<const std::string&>().size(), k_max_store_file - 8)
        << "a file of exactly the bound is read";
    for (const char* name : {"big.json", "linked.json"}) {
        SCOPED_TRACE(name);
        auto store = stores.open(name);
        ASSERT_TRUE(store.ok()) << store.error_text();
        EXPECT_FALSE((*store)->get("k"));
        struct stat before {};
        // `lstat` describes the link itself rather than its target, so the inode recorded for
        // linked.json is the link's own.
        ASSERT_EQ(::lstat((m_dir / name).c_str(), &before), 0);
        // A save that fails leaves it in its place.
        std::filesystem::create_directories(m_dir / (std::string(name) + ".tmp"));
        EXPECT_FALSE((*store)->save_member("k", 1).ok());
        struct stat still {};
        ASSERT_EQ(::lstat((m_dir / name).c_str(), &still), 0);
        EXPECT_EQ(still.st_ino, before.st_ino);
        EXPECT_FALSE(exists(std::string(name) + ".damaged"));
        std::filesystem::remove(m_dir / (std::string(name) + ".tmp"));

        ASSERT_TRUE((*store)->save_member("k", 1).ok());
        EXPECT_EQ(Json::parse(read(name)), Json::parse(R"({"k":1})"));
        EXPECT_FALSE(std::filesystem::is_symlink(m_dir / name));
        struct stat kept {};
        ASSERT_EQ(::lstat((m_dir / (std::string(name) + ".damaged")).c_str(), &kept), 0);
        // A rename keeps the inode while a copy would get a new one, which tells the two apart
        // without reading the large file.
        EXPECT_EQ(kept.st_ino, before.st_ino) << "renamed, not copied";
    }
    EXPECT_EQ(std::filesystem::read_symlink(m_dir / "linked.json.damaged"), target);
    struct stat target_after {};
    ASSERT_EQ(::stat(target.c_str(), &target_after), 0);
    EXPECT_EQ(target_after.st_size, target_before.st_size);
    EXPECT_EQ(target_after.st_mtim.tv_sec, target_before.st_mtim.tv_sec);
    EXPECT_EQ(target_after.st_mtim.tv_nsec, target_before.st_mtim.tv_nsec) << "the link's target is never written";
    // Writing the zeros out would allocate blocks while leaving the size as it was, so the block
    // count is compared as well.
    EXPECT_EQ(target_after.st_blocks, target_before.st_blocks);
}

TEST_F(StoreTest, a_writer_killed_mid_save_never_leaves_a_broken_file)
{
    write("c.json", R"({"n":-1})");
    for (int round = 0; round < 15; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // With a delay of an hour the timer plays no part, and the kill can only interrupt the
            // explicit saves in the loop.
            Stores stores(m_dir, 1h);
            auto store = stores.open("c.json");
            // `_exit` ends the child without running the exit handlers or flushing the buffers it
            // inherited from the test process. The loop below never ends, so this is its one way
            // out besides the signal.
            if (!store.ok())
                ::_exit(3);
            // A large value makes each write take longer, which raises the chance that the kill
            // lands in the middle of one.
            std::string big(200'000, 'x');
            for (int i = 0;; ++i) {
                (*store)->set("n", i);
                (*store)->set("pad", big);
                (void)(*store)->save();
            }
        }
        // The wait grows from 5 ms in round 0 to 5 + 14 * 3 = 47 ms in the last, so the kills are
        // spread over start-up, the first save and later ones.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer could not open the store";
        auto parsed = parse_store_text(read("c.json"));
        ASSERT_TRUE(parsed.ok()) << "round " << round << ": " << parsed.error_text();
        // The file starts with `n` set to -1, so the member must be there even when the child dies
        // before its first save.
        EXPECT_TRUE(parsed->first.contains("n"));
    }
}

TEST_F(StoreTest, once_saves_are_refused_nothing_is_written_again)
{
    {
        Stores stores(m_dir, 1h);
        auto store = stores.open("w.json").value();
        store->set("pending", 1); // a deferred save that the exit would flush
        // One change is made before the refusal and one after it. Neither may reach the disk
        // through the explicit save, the flush or the destructor at the end of the scope.
        stores.refuse_saves();
        store->set("later", 2);
        auto saved = store->save();
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error_text(), "the application's data is being deleted");
        stores.flush();
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir)) << "not even the folder comes back";
}

TEST_F(StoreTest, members_saved_together_change_every_file_or_none)
{
    // A file there, one damaged, one not there yet; the first with a deferred change pending.
    write("a.json", R"({"a":1,"other":[true]})");
    write("b.json", "[damaged");
    Stores stores(m_dir, 1h);
    auto a = *stores.open("a.json");
    auto b = *stores.open("b.json");
    auto c = *stores.open("c.json");
    a->set("pending", 1);
    // Read after the change above, which stays in memory because of the one-hour delay, so this is
    // still the original text.
    const auto a_text = read("a.json");
    const std::vector<MemberSave> change = {{"a.json", "a", Json(2)}, {"b.json", "b", Json("x")}, {"c.json", "c", Json::array()}};
    // Checks both sides after a refusal: the files have their old text with no temporary or
    // damaged copies beside them, and the open stores still give the old values.
    auto unchanged = [&](const std::string& why) {
        SCOPED_TRACE(why);
        EXPECT_EQ(read("a.json"), a_text);
        EXPECT_EQ(read("b.json"), "[damaged");
        EXPECT_FALSE(exists("b.json.damaged"));
        EXPECT_FALSE(exists("c.json"));
        for (const char* name : {"a.json.tmp", "b.json.tmp", "c.json.tmp"})
            EXPECT_FALSE(exists(name)) << name;
        EXPECT_EQ(a->get("a"), Json(1));
        EXPECT_FALSE(b->get("b").has_value());
        EXPECT_FALSE(c->get("c").has_value());
    };

    // Each write refused in turn (a folder in the place of its temporary file).
    for (const char* blocked : {"a.json", "b.json", "c.json"}) {
        std::filesystem::create_directories(m_dir / (std::string(blocked) + ".tmp"));
        auto refused = stores.save_together(change);
        std::filesystem::remove(m_dir / (std::string(blocked) + ".tmp"));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error_text(), "cannot write " + (m_dir / blocked).string() + ".tmp: Is a directory");
        unchanged(std::string("writing ") + blocked);
    }
    // The last rename refused (a folder in the file's place): the files already replaced are put back.
    std::filesystem::create_directories(m_dir / "c.json" / "x");
    auto refused = stores.save_together(change);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "cannot replace " + (m_dir / "c.json").string() + ": Is a directory");
    // Has to come before the check, which expects that c.json does not exist.
    std::filesystem::remove_all(m_dir / "c.json");
    unchanged("renaming c.json");

    ASSERT_TRUE(stores.save_together(change).ok());
    // The deferred change is written along with the new value. It outlived the four refusals
    // above, unlike a change whose own `save` fails, which is dropped from memory.
    EXPECT_EQ(Json::parse(read("a.json")), Json::parse(R"({"a":2,"other":[true],"pending":1})"));
    EXPECT_EQ(Json::parse(read("b.json")), Json::parse(R"({"b":"x"})"));
    EXPECT_EQ(read("b.json.damaged"), "[damaged");
    EXPECT_EQ(Json::parse(read("c.json")), Json::parse(R"({"c":[]})"));
    EXPECT_EQ(a->get("a"), Json(2));
    EXPECT_EQ(b->get("b"), Json("x"));
    EXPECT_EQ(c->get("c"), Json::array());
    EXPECT_FALSE(exists("a.json.tmp"));
}
