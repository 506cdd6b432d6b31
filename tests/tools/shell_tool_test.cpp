// laptop.shell.exec: checks in order, the child's environment, output, time limit and group kill.
#include "tools/shell_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "testing/eventually.h"
#include "testing/proc_files.h"
#include "tool_fixture.h"

namespace brisko::tools::testing {
namespace {

using namespace std::chrono_literals;

// The shell's start-up files must not print anything into the tests' output.
class ShellTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        g_ = dir("home/work");
        if (const char* s = std::getenv("SHELL")) saved_shell_ = s;
        ::setenv("SHELL", "/bin/sh", 1);
        ctx_.folders = {g_};
        ctx_.allow_shell = true;
        ctx_.shell_second = 1000ms;
    }
    void TearDown() override {
        if (saved_shell_) {
            ::setenv("SHELL", saved_shell_->c_str(), 1);
        } else {
            ::unsetenv("SHELL");
        }
        ToolTest::TearDown();
    }
    ToolResult run(const json& args) { return run_tool("laptop.shell.exec", args, ctx_); }

    fs::path g_;
    ToolContext ctx_;
    std::optional<std::string> saved_shell_;
};

// The command line of a live process ("" once it has ended, even as a zombie), NULs as spaces.
std::string command_line(pid_t pid) {
    std::string line =
        brisko::test::proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    std::ranges::replace(line, '\0', ' ');
    return line;
}

// Whether a process is gone (or only a zombie waiting for its parent).
bool gone(pid_t pid) { return brisko::test::process_gone(pid); }

// A process that ends between the open of its /proc file and the read counts as gone, and the
// read fails quietly: a stream there throws ("No such process") and aborted the test run.
TEST(ProcFiles, AProcessThatEndsBetweenOpenAndReadCountsAsGone) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string stat = "/proc/" + std::to_string(child) + "/stat";
    const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(brisko::test::stat_state(brisko::test::proc_file(stat)), '\0');
    EXPECT_FALSE(gone(child));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(brisko::test::read_all(fd), std::nullopt);
    EXPECT_TRUE(brisko::test::stat_shows_gone(brisko::test::read_all(fd)));
    ::close(fd);
    EXPECT_TRUE(gone(child));
    EXPECT_EQ(command_line(child), "");
}

TEST(ShellTimeout, ClampedToOneTo120Seconds) {
    const std::vector<std::pair<json, std::uint64_t>> cases = {
        {json::object(), 30},
        {{{"timeout_secs", 0}}, 1},
        {{{"timeout_secs", 7}}, 7},
        {{{"timeout_secs", 120}}, 120},
        {{{"timeout_secs", 500}}, 120},
        {{{"timeout_secs", 10.5}}, 30},
        {{{"timeout_secs", 10.0}}, 30},
        {{{"timeout_secs", -5}}, 30},
        {{{"timeout_secs", "10"}}, 30},
        {{{"timeout_secs", nullptr}}, 30},
        {{{"timeout_secs", 18446744073709551615ull}}, 120},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(shell_timeout_secs(args), want) << args;
}

TEST_F(ShellTest, ChecksInOrder) {
    const std::string off =
        "Running commands is turned off on this laptop. The person can turn it on in Brisko's "
        "laptop settings.";
    const std::string no_folders =
        "No folders are granted on this laptop yet. The person can add one in Brisko's laptop "
        "settings.";
    write_file(g_ / "file.txt", "x");
    struct Case {
        bool allow;
        bool folders;
        json args;
        std::string want;
    };
    const std::vector<Case> cases = {
        {false, false, json::object(), off},
        {true, false, {{"command", "   "}}, "no command given"},
        {true, true, {{"command", " \t\n"}, {"cwd", "/nowhere"}}, "no command given"},
        {true, false, {{"command", "true"}}, no_folders},
        {true, false, {{"command", "true"}, {"cwd", "/tmp"}}, no_folders},
        {true,
         true,
         {{"command", "true"}, {"cwd", (g_ / "file.txt").native()}},
         "the working folder must be a folder"},
        {true,
         true,
         {{"command", "true"}, {"cwd", "/"}},
         "“/” is outside the folders the person granted on this laptop. Use laptop.files.list "
         "without a path to see them."},
        {true,
         true,
         {{"command", "true"}, {"cwd", "~/work/missing"}},
         "“~/work/missing” doesn't exist"},
        {true,
         true,
         {{"command", std::string("echo a\0b", 8)}},
         "couldn't start the command: the command holds a NUL byte"},
    };
    for (const auto& c : cases) {
        ctx_.allow_shell = c.allow;
        ctx_.folders = c.folders ? std::vector<fs::path>{g_} : std::vector<fs::path>{};
        const auto got = run(c.args);
        ASSERT_FALSE(got) << c.args << " ran: " << got->text;
        EXPECT_EQ(got.error(), c.want) << c.args;
    }
}

TEST_F(ShellTest, OutputHeaderAndData) {
    fs::create_directories(g_ / "sub");
    struct Case {
        json args;
        std::string text;
        json exit_code;
        std::string cwd;
    };
    const std::vector<Case> cases = {
        {{{"command", "true"}}, "$ true\n(in ~/work, exit 0)\n", 0, "~/work"},
        {{{"command", " printf 'hi\\n'; printf oops >&2; exit 3"}, {"cwd", "~/work/sub"}},
         "$  printf 'hi\\n'; printf oops >&2; exit 3\n(in ~/work/sub, exit "
         "3)\nhi\n\n[stderr]\noops",
         3,
         "~/work/sub"},
        {{{"command", "printf err >&2"}},
         "$ printf err >&2\n(in ~/work, exit 0)\n\n[stderr]\nerr",
         0,
         "~/work"},
        {{{"command", "pwd"}, {"cwd", "  ~/work/sub/ "}},
         "$ pwd\n(in ~/work/sub, exit 0)\n" + (g_ / "sub").native() + "\n",
         0,
         "~/work/sub"},
        {{{"command", "printf 'a\\377b'"}},
         "$ printf 'a\\377b'\n(in ~/work, exit 0)\na\uFFFDb",
         0,
         "~/work"},
        {{{"command", "kill -9 $$"}},
         "$ kill -9 $$\n(in ~/work, exit signal)\n",
         nullptr,
         "~/work"},
    };
    for (const auto& c : cases) {
        const auto got = run(c.args);
        ASSERT_TRUE(got) << c.args << ": " << got.error();
        EXPECT_EQ(got->text, c.text) << c.args;
        EXPECT_EQ(got->data["exit_code"], c.exit_code) << c.args;
        EXPECT_EQ(got->data["cwd"], c.cwd) << c.args;
        EXPECT_TRUE(got->data["duration_ms"].is_number_integer());
        EXPECT_EQ(got->data.size(), 3u);
    }
}

TEST_F(ShellTest, HomeFolderShowsAsTilde) {
    ctx_.folders = {real(home_)};
    const auto got = run({{"command", "true"}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->text, "$ true\n(in ~, exit 0)\n");
}

TEST_F(ShellTest, LongOutputIsTrimmedPerStream) {
    const auto got = run({{"command", "head -c 70000 /dev/zero | tr '\\0' a; printf e >&2"}});
    ASSERT_TRUE(got) << got.error();
    const std::string header =
        "$ head -c 70000 /dev/zero | tr '\\0' a; printf e >&2\n(in ~/work, exit 0)\n";
    EXPECT_EQ(got->text, header + std::string(65'536, 'a') + "\n[… output trimmed]\n[stderr]\ne");
    // A character cut at the limit becomes the replacement character.
    EXPECT_EQ(trim_output(std::string(65'535, 'x') + "é"),
              std::string(65'535, 'x') + "\uFFFD\n[… output trimmed]");
}

TEST_F(ShellTest, ChildGetsNullInputAndNoInheritedDescriptors) {
    // A descriptor the app left inheritable must not reach the command.
    // Placed well above the low numbers the shell uses for its own pipes, so a listing of the
    // shell's descriptors can't mistake one of those for it.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 3);
    const int leaked = ::fcntl(opened, F_DUPFD, 100);
    ::close(opened);
    ASSERT_GE(leaked, 100);
    const auto got =
        run({{"command",
              "readlink /proc/self/fd/0; ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo \"$0\""}});
    ::close(leaked);
    ASSERT_TRUE(got) << got.error();
    const std::string body = got->text.substr(got->text.find(")\n") + 2);
    // fd 10 or so is the shell's own copy of the script; only 0, 1 and 2 come from us.
    EXPECT_TRUE(body.starts_with("/dev/null\n0 1 2 ")) << body;
    EXPECT_EQ(body.find(" " + std::to_string(leaked) + " "), std::string::npos) << body;
    EXPECT_TRUE(body.ends_with("/bin/sh\n")) << body;
}

TEST_F(ShellTest, RelativeOrEmptyShellFallsBackToBinSh) {
    for (const char* shell : {"bash", "", "sh -x"}) {
        ::setenv("SHELL", shell, 1);
        const auto got = run({{"command", "echo \"$0\""}});
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(got->text.ends_with("\n/bin/sh\n")) << shell << ": " << got->text;
    }
}

TEST_F(ShellTest, TimeLimitKillsTheWholeGroup) {
    // One "second" lasts 500 ms here, long enough for a loaded machine to start the background
    // child, which would outlive a plain kill.
    ctx_.shell_second = 500ms;
    const fs::path pid_file = g_ / "child.pid";
    const auto started = std::chrono::steady_clock::now();
    const auto got =
        run({{"command", "sleep 60 & echo $! > child.pid; sleep 60"}, {"timeout_secs", 2}});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the command took longer than 2s and was stopped");
    EXPECT_LT(took, 20s);
    const pid_t child = std::stoi(read_file(pid_file));
    EXPECT_TRUE(brisko::test::eventually([&] { return gone(child); }, 2s, 10ms)) << child;
}

// Live processes whose command line holds `marker`.
std::vector<pid_t> running_with(std::string_view marker) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (!name.empty() &&
            std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }) &&
            command_line(std::stoi(name)).find(marker) != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// A sleep that only this test process starts: its seconds carry the process's id, so a copy of
// the test running at the same time elsewhere on the machine (another checkout's test run)
// neither counts nor kills it.
std::string own_sleep(int seconds) {
    const std::string id = std::to_string(::getpid());
    return "sleep " + std::to_string(seconds) + "." + std::string(7 - id.size(), '0') + id;
}

// Kills, when the test ends, whatever a command left running under one of `markers`, again
// while a pass finds any (a killed loop may have just started one more).
struct Leftovers {
    std::vector<std::string> markers;
    ~Leftovers() {
        for (int pass = 0; pass < 10; ++pass) {
            bool any = false;
            for (const auto& marker : markers) {
                for (const pid_t pid : running_with(marker)) {
                    ::kill(pid, SIGKILL);
                    any = true;
                }
            }
            if (!any) return;
        }
    }
};

TEST_F(ShellTest, TimeLimitKillsSetsidProcessesThatHoldTheOutput) {
    // setsid takes a process out of the command's group, so the group kill misses it; it is
    // found by its hold on the output pipes, as are the holders that one keeps starting while
    // /proc is read. One that let go of both pipes is left running.
    // Each of the three marks when it is in place (out of the group), and the command waits for
    // the marks; a loaded machine that didn't get that far within the limit tries again with a
    // longer one. Each try has marks of its own: a late process of an earlier try sets only its.
    ctx_.shell_second = 500ms;
    const std::string held_sleep = own_sleep(902), free_sleep = own_sleep(903),
                      forked_sleep = own_sleep(904);
    const Leftovers leftovers{{held_sleep, free_sleep, forked_sleep}};
    std::string placed;
    for (const int limit : {2, 4, 8}) {
        const std::string mark = ".in-place-" + std::to_string(limit);
        placed = "all" + mark;
        const std::string command =
            "setsid sh -c ': > held" + mark + "; exec " + held_sleep +
            "' & echo $! > held.pid; setsid sh -c ': > forking" + mark + "; while :; do " +
            forked_sleep + " & sleep 0.01; done' & echo $! > forking.pid; setsid sh -c ': > free" +
            mark + "; exec " + free_sleep +
            "' >/dev/null 2>&1 & echo $! > free.pid; until [ -e held" + mark +
            " ] && [ -e forking" + mark + " ] && [ -e free" + mark +
            " ]; do sleep 0.01; done; : > " + placed + "; sleep 100";
        const auto got = run({{"command", command}, {"timeout_secs", limit}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(),
                  "the command took longer than " + std::to_string(limit) + "s and was stopped");
        if (fs::exists(g_ / placed)) break;
    }
    ASSERT_TRUE(fs::exists(g_ / placed)) << "the command's processes weren't in place within a "
                                            "limit of 8";
    const pid_t held = std::stoi(read_file(g_ / "held.pid"));
    const pid_t forking = std::stoi(read_file(g_ / "forking.pid"));
    const pid_t free = std::stoi(read_file(g_ / "free.pid"));
    // Already gone when the run returns: the run waits until nothing holds the pipes.
    EXPECT_EQ(command_line(held), "") << held;
    EXPECT_EQ(command_line(forking), "") << forking;
    EXPECT_EQ(running_with(forked_sleep), std::vector<pid_t>{});
    EXPECT_NE(command_line(free).find(free_sleep), std::string::npos) << free;
}

TEST_F(ShellTest, AbandonedRunKillsTheCommand) {
    std::stop_source stop;
    ctx_.stop = stop.get_token();
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto got = run({{"command", "sleep 60"}});
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "couldn't run the command: the request was abandoned");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(ShellTest, BackgroundProcessThatLetGoOfThePipesIsNotWaitedFor) {
    const auto started = std::chrono::steady_clock::now();
    const auto got = run({{"command", "sleep 5 >/dev/null 2>&1 & echo started"}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->text.ends_with("started\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

}  // namespace
}  // namespace brisko::tools::testing
