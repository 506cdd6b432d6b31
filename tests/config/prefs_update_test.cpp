#include "config/prefs_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/prefs.h"
#include "core/core.h"
#include "core/runtime.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace brisko {
namespace {

using test::LogCapture;
using test::TempDir;

// A Core on a runtime of its own whose writes wait at a gate until the test opens it, so the
// test sees what holds while a slow disk is still writing.
struct StalledDisk {
    StalledDisk() {
        core.runtime = &runtime;
        core.data_dir = dir.path();
        core.prefs_writer = [this](const Prefs& prefs, const std::filesystem::path& data_dir) {
            if (begun.fetch_add(1) == 0) writing.count_down();
            gate.wait();
            {
                std::lock_guard g(mutex);
                written.push_back(prefs);
            }
            if (fail) return std::expected<void, std::string>(std::unexpected(*fail));
            return save_prefs(prefs, data_dir);
        };
    }
    // A test that ends early still lets the writes waiting at the gate end.
    ~StalledDisk() {
        open();
        runtime.stop();
    }
    void open() {
        if (!opened.exchange(true)) gate.count_down();
    }

    std::optional<PrefsSaved> outcome(OneShotReceiver<PrefsSaved>& done) {
        return boost::asio::co_spawn(runtime.executor(), done.receive(), boost::asio::use_future)
            .get();
    }
    std::vector<Prefs> writes() {
        std::lock_guard g(mutex);
        return written;
    }

    TempDir dir;
    Runtime runtime{2, 2};
    Core core;
    std::atomic<int> begun{0};
    std::latch writing{1};  // the first write has begun
    std::latch gate{1};
    std::atomic<bool> opened{false};
    std::optional<std::string> fail;
    std::mutex mutex;
    std::vector<Prefs> written;
};

PrefsChange add_folder(std::string folder) {
    return [folder](Prefs& prefs) {
        prefs.folders.push_back(folder);
        return true;
    };
}

// The caller (the windows' thread for the settings page) gets the change at once and returns
// while the write still waits on the disk; what follows the write runs only once it has ended.
TEST(UpdatePrefs, TheCallerReturnsWhileTheDiskIsStillWriting) {
    StalledDisk disk;
    std::atomic<bool> followed{false};
    auto done = update_prefs(disk.core, add_folder("/data/a"),
                             [&](const PrefsSaved& saved) { followed = saved.has_value(); });
    // Returned with the change in force, while the write has begun and cannot end.
    EXPECT_EQ(disk.core.prefs.lock()->folders, std::vector<std::string>{"/data/a"});
    disk.writing.wait();
    EXPECT_FALSE(followed.load());
    EXPECT_FALSE(std::filesystem::exists(disk.dir.path() / "prefs.json"));

    disk.open();
    const auto saved = disk.outcome(done);
    ASSERT_TRUE(saved && saved->has_value());
    EXPECT_TRUE(followed.load());
    EXPECT_EQ(load_prefs(disk.dir.path()).folders, std::vector<std::string>{"/data/a"});
}

// Two changes while the first write stalls: the file ends with both, never with the earlier
// record written over the later one.
TEST(UpdatePrefs, ALaterChangeIsNeverOverwrittenByAnEarlierWrite) {
    StalledDisk disk;
    auto first = update_prefs(disk.core, add_folder("/data/a"));
    disk.writing.wait();
    auto second = update_prefs(disk.core, add_folder("/data/b"));
    disk.open();
    ASSERT_TRUE(disk.outcome(first));
    ASSERT_TRUE(disk.outcome(second));
    const std::vector<std::string> both = {"/data/a", "/data/b"};
    EXPECT_EQ(load_prefs(disk.dir.path()).folders, both);
    const auto writes = disk.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes.back().folders, both);
}

// A write that fails reaches what follows and the awaiting caller with its reason; the change
// stays in force. A change that asks for no write writes nothing and counts as saved.
TEST(UpdatePrefs, AFailedWriteIsReportedAndNoWriteIsNeededForNoChange) {
    StalledDisk disk;
    disk.fail = "No space left on device (os error 28)";
    disk.open();
    std::optional<PrefsSaved> followed;
    auto failed = update_prefs(disk.core, add_folder("/data/a"),
                               [&](const PrefsSaved& saved) { followed = saved; });
    const auto saved = disk.outcome(failed);
    ASSERT_TRUE(saved);
    ASSERT_FALSE(saved->has_value());
    EXPECT_EQ(saved->error(), *disk.fail);
    ASSERT_TRUE(followed && !followed->has_value());
    EXPECT_EQ(disk.core.prefs.lock()->folders, std::vector<std::string>{"/data/a"});

    auto nothing = update_prefs(disk.core, [](Prefs&) { return false; });
    const auto unchanged = disk.outcome(nothing);
    ASSERT_TRUE(unchanged && unchanged->has_value());
    EXPECT_EQ(disk.writes().size(), 1u);
}

// Many changes while the disk stalls on the first write: they wait without a pool thread of their
// own, so the blocking pool's other thread stays free for the rest of the program (capture start,
// the token store, the file tools), and one more write, of the latest record, saves them all.
TEST(UpdatePrefs, ChangesQueuedBehindAStalledWriteTakeNoPoolThread) {
    StalledDisk disk;
    std::vector<OneShotReceiver<PrefsSaved>> done;
    done.push_back(update_prefs(disk.core, add_folder("/data/0")));
    disk.writing.wait();
    std::vector<std::string> all = {"/data/0"};
    for (int i = 1; i < 9; ++i) {
        all.push_back("/data/" + std::to_string(i));
        done.push_back(update_prefs(disk.core, add_folder(all.back())));
    }
    // Other blocking work still gets a thread while the write stalls.
    auto other = boost::asio::co_spawn(disk.runtime.executor(),
                                       run_blocking(disk.runtime.blocking_pool(), [] { return 7; }),
                                       boost::asio::use_future);
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the blocking pool is taken by writes waiting for the disk";
    EXPECT_EQ(other.get(), 7);

    disk.open();
    for (auto& change : done) {
        const auto saved = disk.outcome(change);
        ASSERT_TRUE(saved && saved->has_value());
    }
    const auto writes = disk.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes.front().folders, std::vector<std::string>{"/data/0"});
    EXPECT_EQ(writes.back().folders, all);
    EXPECT_EQ(load_prefs(disk.dir.path()).folders, all);
}

// A disk that fails while changes queue up: the failure is told once, for the latest change, in
// one warning, and every change waiting hears that outcome once; no write is tried per change.
TEST(UpdatePrefs, AFailingDiskIsToldOnceForTheLatestChange) {
    LogCapture log;
    StalledDisk disk;
    disk.fail = "No space left on device (os error 28)";
    std::atomic<int> told{0};
    const auto count = [&](const PrefsSaved& saved) {
        EXPECT_FALSE(saved.has_value());
        ++told;
    };
    std::vector<OneShotReceiver<PrefsSaved>> done;
    done.push_back(update_prefs(disk.core, add_folder("/data/0"), count));
    disk.writing.wait();
    for (int i = 1; i < 8; ++i) {
        done.push_back(update_prefs(disk.core, add_folder("/data/" + std::to_string(i)), count));
    }
    disk.open();
    for (auto& change : done) {
        const auto saved = disk.outcome(change);
        ASSERT_TRUE(saved && !saved->has_value());
        EXPECT_EQ(saved->error(), *disk.fail);
    }
    EXPECT_EQ(told.load(), 8);
    EXPECT_EQ(disk.writes().size(), 2u);
    EXPECT_EQ(disk.writes().back().folders.size(), 8u);
    const auto warned = log.lines_with("couldn't save the settings");
    ASSERT_EQ(warned.size(), 1u) << log.text();
    EXPECT_NE(warned[0].find("No space left on device"), std::string::npos) << warned[0];
}

// At quit the program waits for the write of a change made just before, so the file holds it at
// the next start; with nothing to write it doesn't wait at all.
TEST(UpdatePrefs, QuitWaitsUntilTheFileHoldsTheLastChange) {
    LogCapture log;
    StalledDisk disk;
    EXPECT_TRUE(save_prefs_before_quit(disk.core, std::chrono::hours(1)));

    (void)update_prefs(disk.core, add_folder("/data/a"));
    disk.writing.wait();
    (void)update_prefs(disk.core, add_folder("/data/b"));
    auto quit = std::async(std::launch::async, [&] {
        return save_prefs_before_quit(disk.core, std::chrono::hours(1));
    });
    EXPECT_EQ(quit.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "quit went on while the write still waited on the disk";
    disk.open();
    ASSERT_EQ(quit.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(quit.get());
    const std::vector<std::string> both = {"/data/a", "/data/b"};
    EXPECT_EQ(load_prefs(disk.dir.path()).folders, both);
    EXPECT_EQ(log.lines_with("waiting for the settings to be saved before quitting").size(), 1u)
        << log.text();
    EXPECT_TRUE(log.lines_with("quitting before").empty()) << log.text();
}

// A disk that stalls holds the quit no longer than its limit, and the log says the change may be
// lost.
TEST(UpdatePrefs, QuitGivesUpOnAStalledDiskAfterItsLimitAndSaysSo) {
    LogCapture log;
    StalledDisk disk;
    (void)update_prefs(disk.core, add_folder("/data/a"));
    disk.writing.wait();
    EXPECT_FALSE(save_prefs_before_quit(disk.core, std::chrono::milliseconds(20)));
    const auto warned = log.lines_with("quitting before the settings were saved");
    ASSERT_EQ(warned.size(), 1u) << log.text();
    EXPECT_NE(warned[0].find(" WARN brisko_desktop_lib::config: "), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("waited_ms=20"), std::string::npos) << warned[0];
    EXPECT_FALSE(std::filesystem::exists(disk.dir.path() / "prefs.json"));
}

}  // namespace
}  // namespace brisko
