/*
 * Tests the tray icon folder helpers. remove_stale_tray_folders must delete only real directories
 * named "brisko-" plus the decimal pid of a process that has ended. make_tray_folder must create a
 * mode-0700 folder, accept being called again, and refuse a symlink standing in the folder's
 * place; remove_tray_folder must accept a folder that is already gone and leave such a symlink
 * alone. Each test builds its fixtures under a temporary runtime directory, runs the helper, then
 * checks both the names it returned and what is left on disk.
 */
#include "shell/tray_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "testing/temp_dir.h"

namespace brisko {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A pid that belonged to a process which has ended and been reaped.
pid_t dead_pid() {
    // The child exits at once and waitpid reaps it, so the returned pid names no live process, not
    // even a zombie, when a folder name is built from it.
    pid_t pid = ::fork();
    // _exit skips atexit handlers and stream flushes, which would otherwise run the test
    // framework's teardown inside a copy of the test process.
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// For pid 4321 this gives "brisko-4321"; each case below either keeps this exact shape or departs
// from it in one way.
std::string folder_name(pid_t pid) { return "brisko-" + std::to_string(pid); }

TEST(TrayFolder, StartRemovesOnlyFoldersOfEndedRuns) {
    TempDir runtime;
    TempDir elsewhere;
    TempDir::write(elsewhere / "keep.png", "target of a link");

    // ForeignFolder is a matching folder handed to another uid, which only a process running as
    // root can do.
    enum class Kind { Folder, File, Link, ForeignFolder };
    struct Case {
        const char* what;
        std::string name;
        Kind kind;
        // The expected outcome, checked twice: against the returned list of names and against what
        // is left on disk.
        bool removed;
    };
    std::vector<Case> cases = {
        {"folder of an ended run", folder_name(dead_pid()), Kind::Folder, true},
        {"another ended run", folder_name(dead_pid()), Kind::Folder, true},
        {"this run's folder", folder_name(::getpid()), Kind::Folder, false},
        {"a live process of its own", folder_name(::getppid()), Kind::Folder, false},
        {"a symlink under an ended run's name", folder_name(dead_pid()), Kind::Link, false},
        {"a file under an ended run's name", folder_name(dead_pid()), Kind::File, false},
        {"a suffix after the digits", folder_name(dead_pid()) + ".old", Kind::Folder, false},
        {"no digits", "brisko-", Kind::Folder, false},
        {"not only digits", "brisko-12a", Kind::Folder, false},
        {"another prefix", "other-" + std::to_string(dead_pid()), Kind::Folder, false},
        {"a pid out of range", "brisko-99999999999", Kind::Folder, false},
    };
    // chown to another uid needs root, so this case is added only when the test runs as root.
    if (::geteuid() == 0) {
        cases.push_back(
            {"a folder of another user", folder_name(dead_pid()), Kind::ForeignFolder, false});
    }

    for (const auto& c : cases) {
        const auto path = runtime / c.name;
        switch (c.kind) {
            case Kind::Folder:
            case Kind::ForeignFolder:
                // The folder is created with a file already inside, so removal has to handle
                // folders that are not empty.
                TempDir::write(path / "brisko-tray-0.png", "png");
                if (c.kind == Kind::ForeignFolder) {
                    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                }
                break;
            case Kind::File:
                TempDir::write(path, "not a folder");
                break;
            case Kind::Link:
                fs::create_directory_symlink(elsewhere.path(), path);
                break;
        }
    }

    auto removed = remove_stale_tray_folders(runtime.path());

    for (const auto& c : cases) {
        const auto path = runtime / c.name;
        const bool listed = std::find(removed.begin(), removed.end(), c.name) != removed.end();
        EXPECT_EQ(listed, c.removed) << c.what;
        // symlink_status looks at a link itself rather than its target, so a link left in place
        // counts as still existing.
        EXPECT_EQ(!fs::exists(fs::symlink_status(path)), c.removed) << c.what;
    }
    // Exactly the two plain folders of ended runs are removed; every other case is left.
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_EQ(TempDir::read(elsewhere / "keep.png"), "target of a link");
    // cases[4] is the symlink case; it must still be a link, neither replaced by a folder nor
    // removed.
    EXPECT_TRUE(fs::is_symlink(runtime / cases[4].name));
}

TEST(TrayFolder, MadePrivateAndRemovedAtExit) {
    TempDir runtime;
    // The path is runtime/brisko-<pid>, the same shape that the stale scan matches.
    const auto folder = tray_folder_path(runtime.path(), ::getpid());
    EXPECT_EQ(folder, runtime / folder_name(::getpid()));

    ASSERT_TRUE(make_tray_folder(folder).has_value());
    struct stat st{};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    // Only the owner's read, write and execute bits are set; group and others get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(make_tray_folder(folder).has_value());  // a second start of the same pid
    TempDir::write(folder / "brisko-tray-0.png", "png");
    TempDir::write(folder / "brisko-tray-1.png", "png");

    // Removal succeeds even though the folder holds two files.
    ASSERT_TRUE(remove_tray_folder(folder).has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_TRUE(remove_tray_folder(folder).has_value());  // already gone is fine

    // A symlink in its place is neither taken nor followed.
    TempDir elsewhere;
    TempDir::write(elsewhere / "keep.png", "kept");
    fs::create_directory_symlink(elsewhere.path(), folder);
    // A symlink in the folder's place is refused; the following remove reports success yet keeps
    // the link and its target's file.
    EXPECT_FALSE(make_tray_folder(folder).has_value());
    EXPECT_TRUE(remove_tray_folder(folder).has_value());
    EXPECT_TRUE(fs::is_symlink(folder));
    EXPECT_EQ(TempDir::read(elsewhere / "keep.png"), "kept");
}

}  // namespace
}  // namespace brisko
