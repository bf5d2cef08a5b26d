/*
 * Checks an update's way from the release check through the download to the hand-over to the
 * system's opener, and the cleanup of the updates folder. The worker and the commands run against
 * a scripted loopback server with the data directory moved to a temporary folder; the other tests
 * fill an UpdateState, a folder or a fake xdg-open by hand. Many assertions compare whole messages
 * or JSON, so a changed wording fails here too. Several tests are one long sequence on shared
 * state, in which a step relies on what the step before it left behind.
 */
#include "updates/update_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <thread>
#include <unistd.h>

#include "common/file_io.h"
#include "common/test_endpoints.h"
#include "desktop/app.h"
#include "support/command_caller.h"
#include "support/fake_programs.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tests/fakes/download_server.h"
#include "updates/update_state.h"

using namespace zuvo;
using namespace zuvo::updates;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string k_latest = "/repos/rudozediziviz/zuvo/releases/latest";
// A bare path: serve() puts srv.https_base before it in the release JSON, while the server's
// script and srv.ranges() take it as it stands.
const std::string k_asset = "/rudozediziviz/zuvo/releases/download/v9.0.0/zuvo_9.0.0_amd64.deb";
// The release's stated size, the generated body and the digest all use this one value; they have
// to agree or a good download would fail its checks.
constexpr std::uint64_t k_size = 300'000;

// The release service and its installer on one loopback stand-in, reached through the test seam.
struct ReleaseSite {
    // The order of the members matters: data_dir takes its value from data, and as destruction
    // runs backwards the variable's guard ends before the folder it points to.
    test::TempDir data {"updates"};
    test::ScopedEnv data_dir {"ZUVO_DATA_DIR", data.path.string()};
    test::DownloadServer srv;
    // Size and seed must match the "generate" entry in serve(), as this is the digest of the very
    // bytes that the server makes up from them.
    std::string digest = test::generated_digest(k_size, 7);

    // Both endpoint bases lead to the same server, and its own CA file lets the HTTPS connection
    // verify. The release served at first, v9.0.0, is newer than the 0.1.1 that the tests give as
    // the running version.
    ReleaseSite()
    {
        TestEndpoints seam;
        seam.release_api_base = srv.https_base;
        seam.release_site = srv.https_base;
        seam.ca_file = srv.ca_file().string();
        set_test_endpoints(seam);
        serve("v9.0.0", digest);
    }
    // The endpoints outlive this object unless they are reset. The body of a destructor runs
    // before the members go, so nothing points at the server by the time it stops.
    ~ReleaseSite() { set_test_endpoints({}); }

    // The installer is at `asset` on the stand-in; the release names it `named` (by default the same path).
    void serve(const std::string& tag, const std::string& asset_digest, const std::string& asset_answers = "[{}]",
               const std::string& asset = k_asset, const std::string& named = "")
    {
        // The asset's name carries a directory on purpose: the worker may use only the last
        // component, or the installer would land in a subfolder.
        OrderedJson release = {{"tag_name", tag}, {"html_url", srv.https_base + "/rudozediziviz/zuvo/releases/tag/" + tag},
                               {"assets", {{{"name", "dir/zuvo_9.0.0_amd64.deb"}, {"size", k_size},
                                            {"browser_download_url", srv.https_base + (named.empty() ? asset : named)},
                                            {"digest", "sha256:" + asset_digest}}}}};
        // The body is the same for every call, whatever digest is announced, so a test gets a
        // checksum failure by passing another `asset_digest` and nothing else.
        OrderedJson script = {{k_latest, {{"text", release.dump()}}},
                              {asset, {{"generate", {{"size", k_size}, {"seed", 7}}}, {"answers", OrderedJson::parse(asset_answers)}}}};
        srv.set_script(script.dump());
    }
    fs::path updates() const { return data / "updates"; }
};

// Our stdout and stderr go to `file` for as long as this lives.
class OutputToFile {
public:
    explicit OutputToFile(const fs::path& file)
    {
        // Text still buffered belongs to the old output; without this flush it would come out
        // after the switch and end up in the file.
        std::fflush(nullptr);
        // Both streams become copies of one descriptor and share its offset, so neither overwrites
        // the other's text. dup2 does not copy the close-on-exec flag: child processes inherit the
        // two streams, but not `out` itself, which closes when the constructor ends.
        UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(out.get(), STDOUT_FILENO);
        ::dup2(out.get(), STDERR_FILENO);
    }
    ~OutputToFile()
    {
        // Flushed before the streams are put back, so that text buffered during the capture still
        // reaches the file.
        std::fflush(nullptr);
        ::dup2(m_out.get(), STDOUT_FILENO);
        ::dup2(m_err.get(), STDERR_FILENO);
    }

private:
    // Initialised before the constructor's body runs, so these two hold the original streams. The
    // lowest number asked for is 3, which keeps the copies clear of the standard descriptors, and
    // close-on-exec keeps them out of child processes.
    UniqueFd m_out {::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)};
    UniqueFd m_err {::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)};
};

} // namespace

// The comparison is on text, so the order of the keys is fixed as well, and an unknown total has
// to appear as null instead of being left out.
TEST(UpdateProgress, the_payload_has_the_received_bytes_and_the_total_or_null)
{
    EXPECT_EQ(update_progress_json(5, std::nullopt), R"({"received":5,"total":null})");
    EXPECT_EQ(update_progress_json(5, 9), R"({"received":5,"total":9})");
}

// Five runs of the worker on one folder: a good download, a wrong checksum, a version that is not
// newer, a foreign path and a cancelled one. The four that fail each change one thing, so that the
// message can have only that cause.
TEST(UpdateDownload, the_worker_downloads_verifies_and_leaves_only_the_installer)
{
    ReleaseSite site;
    fs::create_directories(site.updates());
    // This installer has no hand-over mark beside it, so the new download clears it away, unlike
    // the marked one below.
    site.data.write("updates/old.deb", "old");
    // Handed to the package installer earlier today: kept for it through a new download too.
    const std::string handed = "updates/zuvo_8.0.0_amd64.deb";
    site.data.write(handed, "handed");
    // The mark is an empty file named after the installer plus the suffix. What counts is its
    // modification time, which is now.
    site.data.write(handed + k_handed_over_suffix, "");
    std::atomic<bool> cancel = false;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
    auto done = download_update_worker(site.updates(), "0.1.1", [&](auto r, auto t) { reports.emplace_back(r, t); }, cancel);
    ASSERT_TRUE(done.ok()) << done.error_text();
    EXPECT_EQ(*done, site.updates() / "zuvo_9.0.0_amd64.deb") << "the name's last component";
    EXPECT_FALSE(fs::exists(site.updates() / "old.deb"));
    ASSERT_TRUE(fs::exists(site.data / handed)) << "the installer handed over";
    EXPECT_EQ(read_file(site.data / handed).value(), "handed");
    EXPECT_TRUE(fs::exists(site.data / (handed + k_handed_over_suffix)));
    EXPECT_EQ(fs::file_size(*done), k_size);
    ASSERT_FALSE(reports.empty());
    // The last report has to reach the full size, 300000 of 300000, or a progress display would
    // stop short of its end.
    EXPECT_EQ(reports.back(), std::make_pair(k_size, std::optional(k_size)));

    // A digest of the right form but not of this body: the run gets through the whole download and
    // fails only at the comparison.
    site.serve("v9.0.0", std::string(64, '0'));
    auto corrupted = download_update_worker(site.updates(), "0.1.1", {}, cancel);
    EXPECT_EQ(corrupted.error_text(), "The downloaded file did not match its checksum, so it was deleted. Please try again.");
    // The tag without its "v" equals the running version. The digest is the right one again, so
    // only the version can be the reason for the refusal.
    site.serve("v0.1.1", site.digest);
    EXPECT_EQ(download_update_worker(site.updates(), "0.1.1", {}, cancel).error_text(), "There is no newer version to install.");
    // Under the download prefix as text, another path of the host once curl removes the dot segments.
    const std::string evil = "/evil/other/releases/download/v9.0.0/zuvo_9.0.0_amd64.deb";
    // Four segments stand before the dots (owner, repository, releases, download) and four ".."
    // take them away, which leaves /evil/other/... as the path asked for. The server does hold a
    // good installer there, so a worker that followed the address would succeed and show up in
    // ranges(evil).
    site.serve("v9.0.0", site.digest, "[{}]", evil, "/rudozediziviz/zuvo/releases/download/../../../../evil/other/releases/download/v9.0.0/zuvo_9.0.0_amd64.deb");
    auto elsewhere = download_update_worker(site.updates(), "0.1.1", {}, cancel);
    EXPECT_TRUE(site.srv.ranges(evil).empty()) << "nothing was asked of the other path";
    ASSERT_FALSE(elsewhere.ok()) << "downloaded " << elsewhere->string();
    EXPECT_EQ(elsewhere.error_text(), "The installer is not hosted where Zuvo expects it.");
    // Set before the worker starts and with a good release in place, so the flag alone ends the
    // run.
    cancel = true;
    site.serve("v9.0.0", site.digest);
    EXPECT_EQ(download_update_worker(site.updates(), "0.1.1", {}, cancel).error_text(), "The download was cancelled.");
}

// Follows one UpdateState through idle, downloading, ready, downloading again and, after the
// cancel, idle. The state is read both ways a page can learn of it: by asking with
// get_update_state and from the update:state event.
TEST(UpdateDownload, the_commands_keep_one_download_and_one_ready_installer)
{
    ReleaseSite site;
    // The installer comes slowly, so that the other commands meet a running download.
    site.serve("v9.0.0", site.digest, R"([{"chunkDelayMs": 150}])");
    desktop::App app;
    app.states().manage(std::make_shared<UpdateState>());
    auto sink = std::make_shared<test::RecordingSink>();
    app.set_event_sink(sink);
    test::CommandCaller caller(app, commands());

    auto state_of = [&] { return OrderedJson::parse(caller.call("get_update_state").json); };
    // Gives the latest update:state event, or null JSON while there has been none. Earlier events
    // stay in the sink, so null can be expected only until the first download ends.
    auto ended = [&] {
        app.process_pending();
        auto events = sink->named("update:state");
        return events.empty() ? OrderedJson() : OrderedJson::parse(events.back().text);
    };
    EXPECT_EQ(state_of(), OrderedJson::parse(R"({"state": "idle", "update": null, "received": 0, "total": null})"));

    // Written by the download thread and read only after its join; the second download below
    // reuses it in the same way.
    desktop::Answer first;
    // The call returns only when the download has ended, so it needs a thread of its own while
    // this one sends the other commands.
    std::thread download([&] { first = caller.call("download_update", "{}", "main", 30s); });
    // Once the installer itself has been asked for, the release check is over and the download is
    // sure to be running, which makes the answers below predictable.
    ASSERT_TRUE(test::wait_until([&] { return !site.srv.ranges(k_asset).empty(); }, 10s));
    auto second = caller.call("download_update");
    // A failure's text is answered as a JSON string, hence the quotes inside the literal.
    EXPECT_EQ(second.json, R"("The update is already downloading.")");
    EXPECT_EQ(caller.call("install_update").json, R"("There is no downloaded update to install.")");
    // A page that asks now sees the download, the release it loads and how far it is.
    ASSERT_TRUE(test::wait_until([&] { return state_of()["received"].get<std::uint64_t>() > 0; }, 10s));
    // Kept for later: the release shown while downloading must be the same one that is shown once
    // the installer is ready.
    auto running = state_of();
    EXPECT_EQ(running["state"], "downloading");
    EXPECT_EQ(running["update"]["latest"], "9.0.0");
    EXPECT_EQ(running["total"], k_size);
    EXPECT_TRUE(ended().is_null()) << "nothing ended yet";
    download.join();
    ASSERT_TRUE(first.ok) << first.json;
    auto progress = sink->named("update:progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().text, update_progress_json(k_size, k_size));
    // Ready: for the page that asks, and for the one that followed the download to its end.
    auto ready = state_of();
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["update"], running["update"]);
    // The byte count describes a running download, so it is back at 0 as soon as the installer is
    // ready.
    EXPECT_EQ(ready["received"], 0);
    auto told = ended();
    EXPECT_EQ(told["state"], "ready");
    EXPECT_EQ(told["update"]["latest"], "9.0.0");
    EXPECT_FALSE(told.contains("error"));
    EXPECT_FALSE(fs::exists(site.updates() / ("zuvo_9.0.0_amd64.deb" + std::string(k_handed_over_suffix))))
        << "not handed over yet";

    // A cancelled download leaves nothing ready, and tells its end with its text.
    std::thread cancelled([&] { first = caller.call("download_update", "{}", "main", 30s); });
    // The server still lists the first download's request, so a second entry shows that this
    // download has got as far as the installer.
    ASSERT_TRUE(test::wait_until([&] { return site.srv.ranges(k_asset).size() >= 2; }, 10s));
    EXPECT_EQ(state_of()["state"], "downloading") << "the installer before it went with the new download";
    EXPECT_TRUE(caller.call("cancel_update_download").ok);
    cancelled.join();
    EXPECT_EQ(first.json, R"("The download was cancelled.")");
    EXPECT_EQ(caller.call("install_update").json, R"("There is no downloaded update to install.")");
    EXPECT_EQ(state_of()["state"], "idle");
    // The event has the same fields as the idle answer plus the error text, which is how a page
    // that did not make the call learns why the download ended.
    EXPECT_EQ(ended(), OrderedJson::parse(R"({"state": "idle", "update": null, "received": 0, "total": null,
                                                "error": "The download was cancelled."})"));
    EXPECT_TRUE(caller.call("cancel_update_download").ok) << "nothing running: still null";
}

// Pins the order inside end_download: fill the installer slot first, clear the cancel flag second.
// The test holds installer_mutex to stop it between the two and looks at the flag meanwhile.
TEST(UpdateDownload, the_installer_is_ready_before_the_download_counts_as_ended)
{
    test::TempDir dir("updates-end");
    UpdateState state;
    // The downloading slot is filled by hand as it stands during a run: a flag that exists but is
    // not set, and the release being loaded.
    state.cancel = std::make_shared<std::atomic<bool>>(false);
    state.loading = OrderedJson::parse(R"({"latest": "9.0.0"})");
    auto installer = dir.write("zuvo.deb", "deb");
    // While the installer cannot be marked ready, the download must still count as running: a page
    // asking then would see neither.
    std::unique_lock held(state.installer_mutex);
    std::thread ending([&] { end_download(state, installer); });
    // This wait is meant to time out, so a passing run takes the full 300 ms, while a flag cleared
    // too early ends it at once.
    bool ended_first = test::wait_until([&] {
        // Can be taken although end_download is waiting, because the two mutexes are never held
        // together. If it kept this one while waiting for the other, the test would hang here.
        std::lock_guard lock(state.cancel_mutex);
        return !state.cancel;
    }, 300ms);
    // Has to come before the join: the thread is waiting for this very mutex and could not finish
    // otherwise.
    held.unlock();
    ending.join();
    EXPECT_FALSE(ended_first) << "the download counted as ended before its installer was ready";
    auto ready = update_state_json(state);
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["update"]["latest"], "9.0.0");
}

TEST(UpdateDownload, an_installer_deleted_by_hand_is_no_longer_offered)
{
    test::TempDir dir("updates-gone");
    test::FakePrograms kit;
    kit.put_first_in_path();
    // The opener starts but reports failure, so every install_update in this test that finds its
    // file ends in the same error.
    kit.add("xdg-open", R"([{"exit": 4}])");
    desktop::App app;
    // Held here as well as by the app, so the test can write directly into the slots that the
    // commands read.
    auto state = std::make_shared<UpdateState>();
    app.states().manage(state);
    test::CommandCaller caller(app, commands());
    auto state_of = [&] { return OrderedJson::parse(caller.call("get_update_state").json); };
    const auto idle = OrderedJson::parse(R"({"state": "idle", "update": null, "received": 0, "total": null})");
    // Already a JSON string with its quotes, so it serves both as an expected answer and as a
    // piece of the larger document below.
    const std::string gone = R"("The downloaded update is no longer there. Please download it again.")";
    // Plays a finished download without a server: fill the downloading slot, write the file, let
    // end_download make it ready. A second call puts the same file name back after it was removed.
    auto download = [&] {
        state->cancel = std::make_shared<std::atomic<bool>>(false);
        state->loading = OrderedJson::parse(R"({"latest": "9.0.0"})");
        auto installer = dir.write("zuvo.deb", "deb");
        end_download(*state, installer);
        EXPECT_EQ(state_of()["state"], "ready");
        return installer;
    };

    // A hand-over that fails leaves no mark of one.
    auto installer = download();
    EXPECT_EQ(caller.call("install_update").json, R"("The system could not open the installer.")");
    // Next to the installer, under its full name plus the suffix: this is where install_update
    // keeps its mark.
    const fs::path mark = dir / ("zuvo.deb" + std::string(k_handed_over_suffix));
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(state_of()["state"], "ready");
    // One that fails after an earlier hand-over of the same file (downloaded again the same day)
    // keeps the earlier one's mark: the package installer may still read that file.
    dir.write(mark.filename().string(), "");
    EXPECT_EQ(caller.call("install_update").json, R"("The system could not open the installer.")");
    EXPECT_TRUE(fs::exists(mark));
    fs::remove(mark);

    // Install now after the file went: said once, then nothing is offered.
    fs::remove(installer);
    EXPECT_EQ(caller.call("install_update").json, gone);
    EXPECT_EQ(state_of(), idle);
    EXPECT_EQ(caller.call("install_update").json, R"("There is no downloaded update to install.")");

    // A page that asks after the file went hears so once, with the release to download again.
    installer = download();
    fs::remove(installer);
    // Here the state query is the first to notice the missing file. It empties the slot just as
    // install_update did above, which is why the next query is plainly idle.
    auto told = state_of();
    EXPECT_EQ(told, OrderedJson::parse(R"({"state": "idle", "update": {"latest": "9.0.0"}, "received": 0, "total": null,
                                          "error": )" + gone + "}"));
    EXPECT_EQ(state_of(), idle);
    EXPECT_EQ(caller.call("install_update").json, R"("There is no downloaded update to install.")");
}

TEST(UpdateDownload, the_start_keeps_only_an_installer_handed_over_in_the_last_day)
{
    // Read once, so that all ages in the table are counted from the same moment.
    const auto now = fs::file_time_type::clock::now();
    const std::string deb = "zuvo_9.0.0_amd64.deb";
    const std::string mark = deb + k_handed_over_suffix;
    struct Row {
        const char* name;
        std::map<std::string, fs::file_time_type> files; // name, time
        // In sorted order, as the listing is sorted before the comparison; the installer comes
        // before its mark, whose name merely continues it.
        std::vector<std::string> left;                   // none: the folder goes
    };
    // The mark's time decides, not the installer's: a file 30 hours old stays with a mark of 23
    // hours and goes with one of 25. A mark in the future is treated alike: one hour ahead, as
    // after a clock change, still counts, two days ahead does not. A mark counts only for the
    // installer whose name it carries, and without that installer it goes as well.
    const Row rows[] = {
        {"handed over just now, with a download cut short and an older installer",
         {{deb, now - 1h}, {mark, now}, {"zuvo_9.1.0_amd64.deb.part", now}, {"zuvo_8.0.0_amd64.deb", now - 48h}},
         {deb, mark}},
        {"handed over 23 hours ago", {{deb, now - 30h}, {mark, now - 23h}}, {deb, mark}},
        {"handed over 25 hours ago", {{deb, now - 30h}, {mark, now - 25h}}, {}},
        {"handed over before the clock went back an hour", {{deb, now}, {mark, now + 1h}}, {deb, mark}},
        {"handed over before the clock went back two days", {{deb, now}, {mark, now + 48h}}, {}},
        {"downloaded, never handed over", {{deb, now}}, {}},
        {"a download cut short", {{deb + ".part", now}}, {}},
        {"the mark of an installer deleted by hand", {{mark, now}}, {}},
        {"the mark of another installer", {{deb, now}, {"zuvo_8.0.0_amd64.deb" + std::string(k_handed_over_suffix), now}}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir data {"updates"};
        test::ScopedEnv data_dir {"ZUVO_DATA_DIR", data.path.string()};
        const fs::path updates = data / "updates";
        for (const auto& [name, time] : row.files) {
            // Each file contains its own name, which lets the check below tell that the kept
            // installer was not rewritten.
            data.write("updates/" + name, name);
            // Set after the write, which would itself have made the time current.
            fs::last_write_time(updates / name, time);
        }
        clear_updates_folder();
        // When nothing is worth keeping the folder goes too, instead of staying behind empty.
        if (row.left.empty()) {
            EXPECT_FALSE(fs::exists(updates));
        } else {
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator(updates))
                left.push_back(entry.path().filename().string());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, row.left);
            EXPECT_EQ(read_file(updates / deb).value(), deb) << "the installer itself is untouched";
        }
        EXPECT_TRUE(fs::exists(data.path)) << "only the updates folder";
        clear_updates_folder(); // again: what stays, stays
        EXPECT_EQ(fs::exists(updates), !row.left.empty());
    }

    // A link or a file where the folder should be goes itself; what lies outside stays whole.
    test::TempDir data {"updates"};
    test::ScopedEnv data_dir {"ZUVO_DATA_DIR", data.path.string()};
    const fs::path updates = data / "updates";
    test::TempDir elsewhere {"updates-elsewhere"};
    // An installer with a fresh mark is just what would be kept in a real updates folder, while
    // notes.txt is what a cleanup that followed the link would delete. All three files have to
    // survive.
    elsewhere.write(deb, deb);
    elsewhere.write(mark, "");
    elsewhere.write("notes.txt", "mine");
    fs::create_directory_symlink(elsewhere.path, updates);
    clear_updates_folder();
    // symlink_status looks at the link itself; a plain exists() would also be false for a link
    // whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(updates))) << "the link goes";
    ASSERT_TRUE(fs::exists(elsewhere / "notes.txt")) << "nothing outside the folder goes";
    EXPECT_EQ(read_file(elsewhere / "notes.txt").value(), "mine");
    EXPECT_EQ(read_file(elsewhere / deb).value(), deb);
    data.write("updates", "a file");
    clear_updates_folder();
    EXPECT_FALSE(fs::exists(fs::symlink_status(updates)));
}

TEST(UpdateHandOver, the_opener_decides)
{
    test::TempDir dir("handover");
    auto installer = dir.write("zuvo.deb", "deb");
    test::FakePrograms kit;
    kit.put_first_in_path();

    kit.add("xdg-open", R"([{"exit": 0}])");
    EXPECT_TRUE(open_installer(installer).ok());
    // Exactly one call, with the installer's path as its only argument.
    EXPECT_EQ(kit.args("xdg-open"), (std::vector<std::vector<std::string>> {{installer.string()}}));
    kit.add("xdg-open", R"([{"exit": 4, "stdout": "xdg-open: no method\n", "stderr": "xdg-open: see the manual\n"}])");
    {
        // What the opener says, on either output, is in ours (a user reading it learns why).
        OutputToFile captured(dir / "output");
        EXPECT_EQ(open_installer(installer).error_text(), "The system could not open the installer.");
    }
    // Read after the block above has closed, when the capture has flushed its buffers and given
    // the streams back.
    auto said = read_file(dir / "output").value();
    EXPECT_NE(said.find("xdg-open: no method\n"), std::string::npos) << said;
    EXPECT_NE(said.find("xdg-open: see the manual\n"), std::string::npos) << said;
    // This opener does not exit by itself. open_installer waits 1500 ms for an exit code, gets
    // none and reports success; the limit of 5 s shows that it does not wait for the end.
    kit.add("xdg-open", R"([{"stay": true}])");
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(open_installer(installer, 1500ms).ok()) << "still running counts as opened";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    auto stayed = kit.calls("xdg-open").back()["pid"].get<int>();
    // Signal 0 delivers nothing and only checks that the process exists. The real signal after it
    // keeps the fake from outliving the test.
    EXPECT_EQ(::kill(stayed, 0), 0) << "a running opener is left alone";
    ::kill(stayed, SIGTERM);

    // PATH now holds only a folder without xdg-open, so the program cannot even be started. That
    // gives a different message from an opener that ran and failed.
    test::ScopedEnv no_path("PATH", dir.path.string());
    EXPECT_EQ(open_installer(installer).error_text(), "could not open the installer: cannot run xdg-open: No such file or directory (os error 2)");
    EXPECT_EQ(updates::open_release_page("https://github.com/rudozediziviz/zuvo/").error_text(),
              "could not open the browser: cannot run xdg-open: No such file or directory (os error 2)");
}

TEST(UpdateHandOver, only_pages_of_our_releases_open)
{
    test::FakePrograms kit;
    kit.add("xdg-open", R"([{"exit": 0}])");
    kit.put_first_in_path();
    ReleaseService service {"https://api.github.com", "https://github.com", "rudozediziviz/zuvo", std::nullopt, {}};
    // An address must begin with the site, the repository and a closing slash, compared case by
    // case: without that slash the repository's own page is refused. Percent-encoding as such is
    // allowed, as %2B shows. As an example of the dot segments, zuvo/../../evil/page resolves to
    // /evil/page on the same host, outside the repository.
    const std::pair<const char*, bool> rows[] = {
        {"https://github.com/rudozediziviz/zuvo/releases/tag/v9.0.0", true},
        {"https://github.com/rudozediziviz/zuvo/", true},
        {"https://github.com/rudozediziviz/zuvo/releases/tag/v9.0.0%2Bbuild#notes", true},
        {"https://github.com/rudozediziviz/zuvo", false},
        {"https://github.com/rudozediziviz/other/", false},
        {"https://evil.test/rudozediziviz/zuvo/", false},
        {"https://github.com/Rudozediziviz/zuvo/", false},
        // Under the prefix as text, elsewhere once the browser resolves it: dot segments plain and
        // percent-encoded, behind an encoded slash or a backslash, and control characters.
        {"https://github.com/rudozediziviz/zuvo/../../evil/page", false},
        {"https://github.com/rudozediziviz/zuvo/../other/releases", false},
        {"https://github.com/rudozediziviz/zuvo/%2e%2e/%2E%2E/evil/page", false},
        {"https://github.com/rudozediziviz/zuvo/.%2e/..%2fevil/page", false},
        {"https://github.com/rudozediziviz/zuvo/releases%2f..%2f..%2f..%2fevil", false},
        {"https://github.com/rudozediziviz/zuvo/..\\..\\evil/page", false},
        {"https://github.com/rudozediziviz/zuvo/releases\n", false},
        {"https://github.com/rudozediziviz/zuvo/releases\r\nLocation: https://evil.test/", false},
        {"https://github.com/rudozediziviz/zuvo/releases/tag/v9%0a", false},
        {"https://github.com/rudozediziviz/zuvo//evil/page", false},
    };
    // One inner list per expected call, the same shape as kit.args() returns, so that the two can
    // be compared directly.
    std::vector<std::vector<std::string>> opened_pages;
    for (auto [url, opens] : rows) {
        auto opened = open_release_page(url, service);
        EXPECT_EQ(opened.ok(), opens) << url;
        if (opens) {
            opened_pages.push_back({url});
        } else if (!opened.ok()) {
            EXPECT_EQ(opened.error_text(), "That is not a page of Zuvo's releases.") << url;
        }
    }
    // open_release_page does not wait for the opener, so the calls may be recorded a little after
    // the loop has ended.
    EXPECT_TRUE(test::wait_until([&] { return kit.args("xdg-open").size() >= opened_pages.size(); }, 5s));
    auto asked = kit.args("xdg-open"); // the detached openers start in any order
    std::sort(asked.begin(), asked.end());
    std::sort(opened_pages.begin(), opened_pages.end());
    EXPECT_EQ(asked, opened_pages) << "a refused address reaches no browser";
}
