/*
 * Checks the status line and tray icon state computed from a Core, and how an agent's notice is
 * escaped and isolated in that line. It also checks the host name fallback when no identity is
 * set, that set_status refreshes the tray and publishes "state-changed" only on a change, the
 * order in which computer name sources are tried, and command_stdout's trimming and failure cases.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "core/app_state.h"
#include "core/core.h"
#include "core/notes_hooks.h"
#include "recording_shell.h"

namespace brisko {
namespace {

// Meeting notes that are running or not, as the case says.
struct FixedNotes final : NotesHooks {
    // Only active() varies; the other hooks do nothing, so a case controls just whether notes
    // count as running.
    explicit FixedNotes(bool running) : running(running) {}
    bool running;
    bool active() const override { return running; }
    bool finishing() const override { return false; }
    SyncAwaitable<void> end_meetings_before_sign_out() override { co_return; }
    void sign_out() override {}
    void start_by_hand() override {}
    void stop() override {}
};

struct StatusCase {
    std::string name;
    Status status;
    // Any nonzero value marks the laptop busy; 1 and 2 give the same icon.
    unsigned busy;
    std::optional<std::string> notice;
    std::optional<std::string> device;  // identity's device name; none: no identity
    bool notes;
    std::string text;
    int icon;
};

// Icon 2 is expected for every state but connected, 0 when connected and idle, 1 when busy, and 3
// whenever notes are active, whatever the status. Active notes change only the icon, never the
// text. A busy line with a notice shows the agent's name and the rest of its words, each wrapped
// in U+2068 and U+2069 isolates.
TEST(StatusLine, TextsAndTrayIcon) {
    const StatusCase cases[] = {
        {"signed out", Status::signed_out, 0, {}, {}, false, "Not signed in", 2},
        {"signing in",
         Status::signing_in,
         0,
         {},
         {},
         false,
         "Finish signing in in your browser",
         2},
        {"connecting", Status::connecting, 0, {}, {}, false, "Connecting\u2026", 2},
        {"offline", Status::offline, 0, {}, {}, false, "Offline \u00b7 reconnecting", 2},
        {"revoked",
         Status::revoked,
         0,
         {},
         {},
         false,
         "This laptop was disconnected from Brisko",
         2},
        {"connected",
         Status::connected,
         0,
         {},
         "Pete's laptop",
         false,
         "Connected \u00b7 Pete's laptop",
         0},
        {"connected, empty device name",
         Status::connected,
         0,
         {},
         "",
         false,
         "Connected \u00b7 ",
         0},
        {"busy without notice",
         Status::connected,
         1,
         {},
         "x",
         false,
         "An agent is using this laptop",
         1},
        {"busy with notice", Status::connected, 2, "Ada is reading a file", "x", false,
         "\u2068Ada\u2069 is \u2068reading a file\u2069", 1},
        {"notes while signing in",
         Status::signing_in,
         0,
         {},
         {},
         true,
         "Finish signing in in your browser",
         3},
        {"notes while connected", Status::connected, 0, {}, "x", true, "Connected \u00b7 x", 3},
    };
    // A fresh Core per case keeps one case's identity or notice from leaking into the next.
    for (const auto& c : cases) {
        Core core;
        core.status.set(c.status);
        core.busy = c.busy;
        // The agent name is always "Ada", so "Ada is reading a file" splits into the name and
        // "reading a file".
        if (c.notice) core.current_notice.set(NoticeDetails{"Ada", "s", *c.notice});
        if (c.device) {
            Identity id;
            id.device_name = *c.device;
            core.identity.set(id);
        }
        core.notes = std::make_shared<FixedNotes>(c.notes);
        EXPECT_EQ(status_line_text(core), c.text) << c.name;
        EXPECT_EQ(tray_icon_state(core), c.icon) << c.name;
    }
}

// An agent's notice in the status line: its name and its words each shown exactly (a hidden
// character as its escape, a line break as its mark) and isolated, so a direction override in
// either can't turn the words around it ("daeR" for "Reading"), and neither breaks the line.
TEST(StatusLine, AnAgentsNoticeShowsItsTextExactlyAndIsolated) {
    struct Case {
        const char* name;
        NoticeDetails notice;
        std::string line;
    };
    // A direction override or an unassigned default-ignorable character shows as its code point
    // between U+27E8 and U+27E9. A line break shows as U+23CE and a tab as U+21E5. A text that
    // does not start with the name followed by " is " is isolated whole, and right-to-left letters
    // pass unchanged.
    const std::vector<Case> cases{
        {"plain",
         {"Ada", "s", "Ada is reading Q3.xlsx"},
         "\u2068Ada\u2069 is \u2068reading Q3.xlsx\u2069"},
        {"an override and a line break in the name",
         {"Ada\u202E\nBrisko", "s", "Ada\u202E\nBrisko is reading x"},
         "\u2068Ada\u27E8U+202E\u27E9\u23CEBrisko\u2069 is \u2068reading x\u2069"},
        {"an unassigned default-ignorable in the words",
         {"Ada", "s", "Ada is deleting keep\u2065me"},
         "\u2068Ada\u2069 is \u2068deleting keep\u27E8U+2065\u27E9me\u2069"},
        {"right-to-left words",
         {"\u05D0\u05D3\u05D4", "s", "\u05D0\u05D3\u05D4 is reading 2"},
         "\u2068\u05D0\u05D3\u05D4\u2069 is \u2068reading 2\u2069"},
        {"a text not in the notice's form",
         {"Ada", "s", "Reading\tx"},
         "\u2068Reading\u21E5x\u2069"},
        {"no name", {"", "s", " is x"}, "\u2068 is x\u2069"},
    };
    // Each notice is checked both through notice_line and as the status line of a connected, busy
    // Core, so both paths must give the same text.
    for (const auto& c : cases) {
        EXPECT_EQ(notice_line(c.notice), c.line) << c.name;
        Core core;
        core.status.set(Status::connected);
        core.busy = 1;
        core.current_notice.set(c.notice);
        core.notes = std::make_shared<FixedNotes>(false);
        EXPECT_EQ(status_line_text(core), c.line) << c.name;
    }
}

// Without an identity the laptop's own name stands in. The name is the host name, so the check
// runs in a child with a UTS namespace of its own whose host name the test sets.
TEST(StatusLine, ConnectedWithoutIdentityShowsTheHostName) {
    // The child sends its result through this pipe. It sends "skip:" plus the errno text if it
    // cannot unshare or set the host name; otherwise it sends the line and the icon.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string out;
        constexpr std::string_view host = "brisko-test-laptop";
        // A UTS namespace of its own lets the child set a host name without changing the
        // machine's.
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.data(), host.size()) != 0) {
            out = std::string("skip:") + std::strerror(errno);
        } else {
            Core core;
            core.status.set(Status::connected);
            core.notes = std::make_shared<FixedNotes>(false);
            out = "text:" + status_line_text(core) +
                  "\nicon:" + std::to_string(tray_icon_state(core));
        }
        (void)!::write(pipe_fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its write end, so read returns 0 once the child exits and the loop
    // ends.
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child always leaves through _exit(0), which skips atexit handlers and the test
    // framework's teardown in the forked copy; any other status means it died on the way.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (got.starts_with("skip:")) {
        GTEST_SKIP() << "setting a host name needs CAP_SYS_ADMIN (run as root): " << got.substr(5);
    }
    EXPECT_EQ(got, "text:Connected \u00b7 brisko-test-laptop\nicon:0");
}

// The first set_status, to signed_out, publishes nothing, so a new Core already starts signed out.
TEST(SetStatus, PublishesOnlyOnChange) {
    test::RecordingShell shell;
    Core core;
    core.shell = &shell;
    set_status(core, Status::signed_out);
    EXPECT_TRUE(shell.events("state-changed").empty());
    set_status(core, Status::connecting);
    ASSERT_EQ(shell.events("state-changed").size(), 1u);
    // The tray is brought up to date before the event goes out.
    auto calls = shell.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "refresh_tray");
    EXPECT_EQ(calls[1].event, "state-changed");
    set_status(core, Status::connecting);
    EXPECT_EQ(shell.events("state-changed").size(), 1u);
}

// An empty first source is passed over, but an empty second source stops the search with the
// default "My laptop", the same as having no source at all.
TEST(ComputerName, FallbacksInOrder) {
    struct Case {
        NameSources sources;
        std::string name;
    };
    const Case cases[] = {
        {{"mac", "pc", "etc", "cmd"}, "mac"},
        {{std::nullopt, "pc", "etc", "cmd"}, "pc"},
        {{"", std::nullopt, "etc", "cmd"}, "etc"},
        // An available but empty source ends the search.
        {{std::nullopt, "", "etc", "cmd"}, "My laptop"},
        {{std::nullopt, std::nullopt, std::nullopt, "cmd"}, "cmd"},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "My laptop"},
    };
    for (const auto& c : cases) EXPECT_EQ(computer_name_from(c.sources), c.name);
}

TEST(CommandStdout, TrimmedOutputOfASuccessfulRun) {
    // printf turns the \n into a newline, which is trimmed along with the spaces. Output that is
    // blank after trimming, a nonzero exit even with output, or a program that cannot be found
    // each give nullopt.
    EXPECT_EQ(command_stdout("printf", {"  hello \\n"}), "hello");
    EXPECT_EQ(command_stdout("printf", {"   "}), std::nullopt);
    EXPECT_EQ(command_stdout("sh", {"-c", "echo out; exit 3"}), std::nullopt);
    EXPECT_EQ(command_stdout("no-such-program-brisko", {}), std::nullopt);
}

}  // namespace
}  // namespace brisko
