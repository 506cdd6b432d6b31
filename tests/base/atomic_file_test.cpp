// write_file_atomic: what lands on disk, with which mode, and what a failure leaves behind.
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "testing/temp_dir.h"

namespace brisko {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Collects the names in a folder as a set, so a test can check that after a write the folder holds
// the target and no leftover temporary file, whatever order the entries are listed in.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
}

// Uses lstat rather than stat, so a symbolic link reports its own type instead of its target's;
// that is how the link test tells a replaced link from a followed one. A failed lstat records a
// test failure and returns the zeroed mode.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

// Sets the umask for one scope.
class ScopedUmask {
  public:
    // umask returns the mask it replaces, and the destructor puts it back, so one case's process
    // umask never carries into the next case.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

  private:
    mode_t old_;
};

// Each case writes into a fresh folder, then checks the content, that the target is a regular
// file, its permission bits and that nothing else was left in the folder.
TEST(WriteFileAtomic, WritesAndReplaces) {
    struct Case {
        std::string name;
        // Prepares the folder; returns the target.
        std::function<fs::path(const TempDir&)> setup;
        mode_t mode;
        // Whether the process umask is applied to mode: 0666 with umask 022 applied gives 0644,
        // and with 027 gives 0640, while with Umask::ignored a mode of 0640 survives even a umask
        // of 077.
        Umask umask;
        mode_t process_umask;
        mode_t expected_mode;
    };
    const Case cases[] = {
        {"new file", [](const TempDir& d) { return d / "new.txt"; }, 0600, Umask::ignored, 022,
         0600},
        {"overwrite",
         [](const TempDir& d) {
             // The old text is longer than the new one, so a write that reused the file without
             // truncating it would leave a tail and fail the content check; the expected 0600 also
             // shows the mode comes from the call, not from the old file's 0644.
             TempDir::write(d / "old.txt", "the old text, longer than the new one");
             ::chmod((d / "old.txt").c_str(), 0644);
             return d / "old.txt";
         },
         0600, Umask::ignored, 022, 0600},
        {"mode wider than the umask allows", [](const TempDir& d) { return d / "shared"; }, 0640,
         Umask::ignored, 077, 0640},
        {"umask applied to a new file", [](const TempDir& d) { return d / "mine"; }, 0666,
         Umask::applied, 022, 0644},
        {"umask applied, overwrite",
         [](const TempDir& d) {
             TempDir::write(d / "mine", "x");
             return d / "mine";
         },
         0666, Umask::applied, 027, 0640},
        {"empty content", [](const TempDir& d) { return d / "empty"; }, 0600, Umask::ignored, 022,
         0600},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path target = c.setup(dir);
        // Only the case named "empty content" writes zero bytes; every other case writes text that
        // names the case.
        const std::string content = c.name == "empty content" ? "" : "new bytes for " + c.name;
        {
            // The umask lives in an inner block, so it is restored before the checks below run.
            ScopedUmask mask(c.process_umask);
            const auto ok = write_file_atomic(target, content, c.mode, c.umask);
            // The streamed message is evaluated only when the assertion fails, so ok.error() is
            // read only on a failed result.
            ASSERT_TRUE(ok) << c.name << ": " << ok.error().text;
        }
        EXPECT_EQ(TempDir::read(target), content) << c.name;
        const mode_t m = mode_of(target);
        EXPECT_TRUE(S_ISREG(m)) << c.name;
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits that S_ISREG checked.
        EXPECT_EQ(m & 07777, c.expected_mode) << c.name;
        EXPECT_EQ(entries(dir.path()), std::set<std::string>{target.filename()}) << c.name;
    }
}

// The target is a symbolic link; the write must replace the link itself with a regular file and
// never write through it to what it points at.
TEST(WriteFileAtomic, ALinkIsReplacedNotFollowed) {
    struct Case {
        std::string name;
        bool dangling;
    };
    const Case cases[] = {{"link to a file", false}, {"dangling link", true}};
    for (const auto& c : cases) {
        TempDir dir;
        if (!c.dangling) TempDir::write(dir / "victim", "untouched");
        fs::create_symlink(dir / "victim", dir / "target");
        const auto ok = write_file_atomic(dir / "target", "mine", 0600);
        ASSERT_TRUE(ok) << c.name << ": " << ok.error().text;
        EXPECT_TRUE(S_ISREG(mode_of(dir / "target"))) << c.name;
        EXPECT_EQ(TempDir::read(dir / "target"), "mine") << c.name;
        if (c.dangling) {
            // Had the write followed the dangling link, it would have created the victim file.
            EXPECT_FALSE(fs::exists(dir / "victim")) << c.name;
        } else {
            EXPECT_EQ(TempDir::read(dir / "victim"), "untouched") << c.name;
        }
    }
}

// The child's result as parsed from its report; os_error -1 marks a child that did not exit with
// status 0.
struct Outcome {
    bool ok = false;
    int os_error = 0;
    std::string text;
};

// Runs the write in a child, so a case can give up root or limit file sizes without touching
// the test process.
Outcome write_in_child(const fs::path& target, const std::string& content, bool as_nobody,
                       rlim_t max_file_size) {
    // The pipe carries the child's one-line report back to the parent.
    int fds[2];
    if (::pipe(fds) != 0) return {false, errno, "pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Dropping to nobody happens only when running as root; setgid comes before setuid
        // because, once root is given up, changing the group is refused. Any setup failure exits
        // with 2, which the parent reports as "child failed".
        if (as_nobody && ::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            if (pw == nullptr || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(2);
        }
        if (max_file_size != RLIM_INFINITY) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{max_file_size, max_file_size};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        }
        const auto got = write_file_atomic(target, content, 0600);
        // The report is "ok" or "<errno> <text>", which the parent splits at the first space.
        std::string report =
            got ? std::string("ok") : std::to_string(got.error().os_error) + " " + got.error().text;
        // _exit leaves without running exit handlers or flushing the forked copy of the test's
        // stdio buffers.
        if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    // Reading stops at end of file, which comes when the child exits; that needs the parent's own
    // write end closed first, as done just above.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {false, -1, "child failed"};
    if (report == "ok") return {true, 0, ""};
    const auto space = report.find(' ');
    // Example: a report of "13 couldn't create..." gives os_error 13 and the text after the space.
    return {false, std::stoi(report.substr(0, space)), report.substr(space + 1)};
}

// Each case must fail with the expected errno and a message that names the target and ends in "(os
// error N)", while leaving the listing of "ro" unchanged and any old file at the target holding
// its old text.
TEST(WriteFileAtomic, FailuresLeaveTheTargetAndNoTemporary) {
    struct Case {
        std::string name;
        std::function<fs::path(const TempDir&)> setup;
        bool as_nobody;
        rlim_t max_file_size;
        int os_error;
        std::string text_start;
    };
    const Case cases[] = {
        {"read-only folder",
         [](const TempDir& d) {
             // "ro" is made 0555 so that nobody, the child's user when the test runs as root,
             // can't create the temporary there and gets EACCES.
             fs::create_directories(d / "ro");
             TempDir::write(d / "ro" / "prefs.json", "kept");
             ::chmod(d.path().c_str(), 0755);
             ::chmod((d / "ro").c_str(), 0555);
             return d / "ro" / "prefs.json";
         },
         true, RLIM_INFINITY, EACCES, "couldn't create a temporary file for "},
        {"write fails part way",
         [](const TempDir& d) {
             // The 5000-byte content is past the child's 1000-byte file size limit, so writing the
             // temporary fails with EFBIG.
             fs::create_directories(d / "ro");
             TempDir::write(d / "ro" / "prefs.json", "kept");
             return d / "ro" / "prefs.json";
         },
         false, 1000, EFBIG, "couldn't write the temporary file for "},
        {"a folder in the way",
         [](const TempDir& d) {
             // The target is a folder holding a file, so putting the new file in its place fails
             // with EISDIR.
             TempDir::write(d / "ro" / "prefs.json" / "inside", "kept");
             return d / "ro" / "prefs.json";
         },
         false, RLIM_INFINITY, EISDIR, "couldn't put the new "},
        {"no such folder",
         [](const TempDir& d) {
             fs::create_directories(d / "ro");
             // The parent of the target doesn't exist, so the temporary can't be created and the
             // error is ENOENT; "ro" exists only to give the listing check a folder.
             return d / "ro" / "missing" / "prefs.json";
         },
         false, RLIM_INFINITY, ENOENT, "couldn't create a temporary file for "},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path target = c.setup(dir);
        const auto before = entries(dir / "ro");
        const Outcome got =
            write_in_child(target, std::string(5000, 'z'), c.as_nobody, c.max_file_size);
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_EQ(got.os_error, c.os_error) << c.name << ": " << got.text;
        // Only the EISDIR case's message continues " in place: " after the path; the others
        // continue with ": ".
        EXPECT_TRUE(got.text.starts_with(c.text_start + target.native() +
                                         (c.os_error == EISDIR ? " in place: " : ": ")))
            << c.name << ": " << got.text;
        EXPECT_TRUE(got.text.ends_with("(os error " + std::to_string(c.os_error) + ")"))
            << c.name << ": " << got.text;
        EXPECT_EQ(entries(dir / "ro"), before) << c.name;
        // The target is a regular file only in the first two cases; in the others it is missing or
        // a folder.
        if (fs::is_regular_file(target)) {
            EXPECT_EQ(TempDir::read(target), "kept") << c.name;
        }
        ::chmod((dir / "ro").c_str(), 0755);
    }
}

}  // namespace
}  // namespace brisko
