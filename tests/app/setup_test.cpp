/*
 * Tests how the desktop app starts: where its data folder lies, how environment settings and
 * command-line words are read, and what setup_core does to a data folder before a run begins. Most
 * tests are tables of cases checked in a loop, with a fresh TempDir and fresh ScopedEnv values for
 * each case. Each setup_core call gets a TempDir as data_dir, and each run it returns is closed
 * with an EndRun. The spool tests share a fixture that pins the time zone, so times taken from
 * file modification times print as fixed clock text. Those tests check which leftover session
 * folders are deleted, the note built from them, and the meetings handed to the meetings
 * controller.
 */
#include "app/setup.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <ctime>

#include "config/prefs.h"
#include "meetings/meetings.h"
#include "testing/temp_dir.h"

namespace brisko {
namespace {

// Set-up ties the core and its meetings controller together for the whole run; a test ends the
// run by cutting the tie, so both are freed.
struct EndRun {
    // May be null, and then destruction does nothing; declared after the setup result, so it is
    // destroyed before that result.
    std::shared_ptr<Core> core;
    ~EndRun() {
        // core->notes is the same pointer as the meetings controller (see
        // SetUpHandsTheNoteToTheMeetingsController), so resetting it is the cut.
        if (core) core->notes.reset();
    }
};

using test::ScopedEnv;
using test::TempDir;

// The expected fallback home comes from the user database, not HOME, because several cases unset,
// blank or relativise HOME. The cases show that an empty or relative XDG_DATA_HOME or HOME counts
// as unset.
TEST(AppDataDir, FromTheEnvironmentElseTheUserDatabase) {
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const std::string db_home = pw->pw_dir;
    ASSERT_FALSE(db_home.empty());
    struct Case {
        const char* name;
        const char* xdg;   // nullptr: unset
        const char* home;  // nullptr: unset
        std::string expected;
    };
    const Case cases[] = {
        {"XDG_DATA_HOME", "/data", "/home/p", "/data/com.brisko.desktop"},
        {"relative XDG_DATA_HOME is ignored", "data", "/home/p",
         "/home/p/.local/share/com.brisko.desktop"},
        {"HOME", nullptr, "/home/p", "/home/p/.local/share/com.brisko.desktop"},
        {"neither set", nullptr, nullptr, db_home + "/.local/share/com.brisko.desktop"},
        {"both empty", "", "", db_home + "/.local/share/com.brisko.desktop"},
        {"relative HOME", nullptr, "p", db_home + "/.local/share/com.brisko.desktop"},
    };
    // Both variables are set anew for every case, so each case states its whole environment.
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        const auto dir = app_data_dir();
        ASSERT_TRUE(dir.has_value()) << c.name << ": " << dir.error();
        EXPECT_EQ(dir->native(), c.expected) << c.name;
    }
}

TEST(EnvOrDefault, TakesTheValueOnlyWhenItHasText) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<std::string> builtin;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, std::nullopt, "http://dev"},
        {nullptr, "https://api.brisko.example", "https://api.brisko.example"},
        {"https://x.example//", std::nullopt, "https://x.example"},
        {"   ", std::nullopt, "http://dev"},
        {"   ", "https://built.in", "https://built.in"},
        {"", std::nullopt, "http://dev"},
        // Kept unchanged (untrimmed) when not blank: the space after the slash stays.
        {"https://x.example/ ", std::nullopt, "https://x.example/ "},
        {" https://x.example", std::nullopt, " https://x.example"},
        {"https://x.example/a///", std::nullopt, "https://x.example/a"},
        {"bad\xff", std::nullopt, "http://dev"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("BRISKO_TEST_URL", c.value);
        EXPECT_EQ(env_or_default("BRISKO_TEST_URL", c.builtin, "http://dev/"), c.expected)
            << (c.value ? c.value : "(unset)");
    }
}

// The issuer's trailing slash is dropped, and the other three variables are unset so the
// development URLs and the built-in client id show through.
TEST(ServiceConfig, DevelopmentValuesAndClientId) {
    ScopedEnv a("BRISKO_API_URL", nullptr), b("BRISKO_APP_URL", nullptr),
        c("BRISKO_OIDC_ISSUER", "http://idp.test/realms/brisko/"),
        d("BRISKO_OIDC_CLIENT_ID", nullptr);
    auto cfg = service_config_from_env();
    EXPECT_EQ(cfg.api_url, "http://127.0.0.1:8088");
    EXPECT_EQ(cfg.app_url, "http://localhost:5173");
    EXPECT_EQ(cfg.oidc_issuer, "http://idp.test/realms/brisko");
    EXPECT_EQ(cfg.client_id, "brisko-desktop");
}

TEST(BackgroundFlag, WholeCaseSensitiveArgument) {
    struct Case {
        std::vector<std::string> args;
        bool background;
    };
    const Case cases[] = {
        {{"brisko-desktop"}, false},
        {{"brisko-desktop", "--background"}, true},
        {{"brisko-desktop", "x", "--background", "y"}, true},
        {{"brisko-desktop", "--background", "--background"}, true},
        {{"brisko-desktop", "--BACKGROUND"}, false},
        {{"brisko-desktop", "--background=1"}, false},
        {{"--background"}, true},  // the program path counts too
    };
    // Only the exact text "--background" counts, in any position, args[0] included.
    for (const auto& c : cases) EXPECT_EQ(background_flag(c.args), c.background) << c.args.back();
}

// A save killed half-way leaves its temporary file beside prefs.json; the next start removes
// those, and nothing else.
TEST(Setup, RemovesTheTemporaryFilesOfSavesCutShort) {
    TempDir dir;
    // Only names made of a dot, "prefs.json.", sixteen lowercase hex digits and the temporary
    // suffix are removed. Each kept name breaks one part of that: capitals, four digits, another
    // file's name, no leading dot, an extra letter at the end.
    const std::vector<std::string> stale = {".prefs.json.0123456789abcdef.brisko-tmp",
                                            ".prefs.json.ffffffffffffffff.brisko-tmp"};
    const std::vector<std::string> kept = {
        ".prefs.json.0123456789ABCDEF.brisko-tmp", ".prefs.json.0123.brisko-tmp",
        ".session.json.0123456789abcdef.brisko-tmp", "prefs.json.0123456789abcdef.brisko-tmp",
        ".prefs.json.0123456789abcdef.brisko-tmpx"};
    // The stale files hold cut-off JSON, as a save stopped mid-write would leave.
    for (const auto& name : stale) TempDir::write(dir / name, "{\"allow_shell\": tr");
    for (const auto& name : kept) TempDir::write(dir / name, "x");
    // A folder with a stale-looking name must survive: only files are removed.
    std::filesystem::create_directory(dir / ".prefs.json.aaaaaaaaaaaaaaaa.brisko-tmp");
    SetupOptions options;
    options.data_dir = dir.path();
    auto r = setup_core(options);
    ASSERT_TRUE(r.has_value()) << r.error();
    EndRun end{r->core};
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".prefs.json.aaaaaaaaaaaaaaaa.brisko-tmp"));
    EXPECT_TRUE(std::filesystem::exists(dir / "prefs.json"));
}

// Help and the version answer instead of starting; so does an unknown option, which a mistyped
// word would otherwise be: it is named, with the usage, as a misuse (status 2).
TEST(CommandLine, HelpVersionAndUnknownOptionsAnswerInsteadOfStarting) {
    struct Case {
        std::vector<std::string> args;
        std::string starts;  // what the answer begins with; empty: no answer, the app starts
        int status = 0;
    };
    const std::string misuse = "brisko-desktop: unknown option ";
    // The first argument that is help, version or an unknown dash option decides the answer. So
    // "-h" before "--bogus" gives the usage, while "-x" before "--version" gives the misuse. Words
    // without a leading dash, such as a callback link containing "--help", are not options at all.
    // "-" and "--" count as unknown.
    const std::vector<Case> cases = {
        {{"brisko-desktop", "--help"}, "Usage: brisko-desktop [--background]"},
        {{"brisko-desktop", "-h"}, "Usage: brisko-desktop [--background]"},
        {{"brisko-desktop", "--version"}, "Brisko 0.1.0\n"},
        {{"brisko-desktop", "--background", "--version", "--help"}, "Brisko 0.1.0\n"},
        {{"brisko-desktop", "--help", "--version"}, "Usage: "},
        {{"brisko-desktop", "-h", "--bogus"}, "Usage: "},
        {{"brisko-desktop"}, ""},
        {{"brisko-desktop", "--background"}, ""},
        {{"brisko-desktop", "--background", "stray-word"}, ""},
        {{"brisko-desktop", "brisko://auth/callback?code=--help"}, ""},
        {{"brisko-desktop", "brisko://auth/callback?code=c1", "--background"}, ""},
        {{"--help"}, ""},  // the program path is not an argument
        {{"brisko-desktop", "--HELP"}, misuse + "'--HELP'\n\nUsage: ", 2},
        {{"brisko-desktop", "--help=1"}, misuse + "'--help=1'\n\nUsage: ", 2},
        {{"brisko-desktop", "--versions", "--help"}, misuse + "'--versions'\n\nUsage: ", 2},
        {{"brisko-desktop", "--background", "-x", "--version"}, misuse + "'-x'\n\nUsage: ", 2},
        {{"brisko-desktop", "-"}, misuse + "'-'\n\nUsage: ", 2},
        {{"brisko-desktop", "--"}, misuse + "'--'\n\nUsage: ", 2},
    };
    for (const auto& c : cases) {
        const auto answer = command_line_answer(c.args);
        if (c.starts.empty()) {
            EXPECT_FALSE(answer.has_value()) << c.args.back();
        } else {
            ASSERT_TRUE(answer.has_value()) << c.args.back();
            EXPECT_TRUE(answer->text.starts_with(c.starts)) << answer->text;
            // Every answer, usage, version or misuse, must end with a newline.
            EXPECT_TRUE(answer->text.ends_with("\n")) << answer->text;
            EXPECT_EQ(answer->status, c.status) << answer->text;
        }
    }
}

TEST(TokenStoreChoice, OnlyTheExactWordFileSelectsSessionJson) {
    struct Case {
        const char* value;
        bool file;
    };
    // Each case gets its own data folder, so a token_file can only come from the variable, which
    // must be exactly "file": capitals or a trailing space don't count.
    const Case cases[] = {{"file", true}, {"FILE", false}, {"file ", false}, {nullptr, false}};
    for (const auto& c : cases) {
        TempDir dir;
        ScopedEnv env("BRISKO_DESKTOP_TOKEN_STORE", c.value);
        SetupOptions options;
        options.data_dir = dir.path();
        auto r = setup_core(options);
        ASSERT_TRUE(r.has_value());
        EndRun end{r->core};
        EXPECT_EQ(r->core->token_file.has_value(), c.file) << (c.value ? c.value : "(unset)");
    }
}

TEST(KeptSignIn, SessionFileDecidesTheFirstStatus) {
    struct Case {
        std::optional<std::string> content;
        Status status;
    };
    // Content is trimmed before use: "  rt-123 \n" becomes the refresh token "rt-123" and the
    // status is connecting. Missing, empty or newline-only content stays signed_out.
    const Case cases[] = {
        {std::nullopt, Status::signed_out},
        {"\n", Status::signed_out},
        {"", Status::signed_out},
        {"  rt-123 \n", Status::connecting},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.content) TempDir::write(dir / "session.json", *c.content);
        // session.json is only consulted with the file token store chosen.
        ScopedEnv env("BRISKO_DESKTOP_TOKEN_STORE", "file");
        SetupOptions options;
        options.data_dir = dir.path();
        auto r = setup_core(options);
        ASSERT_TRUE(r.has_value());
        EndRun end{r->core};
        EXPECT_EQ(r->core->status.get(), c.status);
        if (c.status == Status::connecting) {
            EXPECT_EQ(*r->core->refresh_token.get(), "rt-123");
        }
    }
}

TEST(GrantsMigration, DropsIncompleteGrantsAndLegacyList) {
    struct Case {
        std::string name;
        std::string file;
        std::size_t dropped;
        bool rewritten;
    };
    const std::string g_ok = R"({"agent_id":"a1","folder":"/f","kind":"read","granted_at":1})";
    const std::string g_no_folder = R"({"agent_id":"a1","folder":"","kind":"read","granted_at":1})";
    const std::string g_no_agent = R"({"agent_id":"","folder":"/f","kind":"write","granted_at":1})";
    // The dropped count adds legacy always_agents entries (two for "x","y") to grants with an
    // empty folder or agent (two in the third case). Only an already-clean schema-2 file is left
    // untouched; a first start and schema 1 are written out even with nothing dropped.
    const Case cases[] = {
        {"schema 2, nothing to drop", R"({"grants_schema":2,"grants":[)" + g_ok + "]}", 0, false},
        {"schema 2 with legacy agents",
         R"({"grants_schema":2,"always_agents":["x","y"],"grants":[)" + g_ok + "]}", 2, true},
        {"empty folder or agent",
         R"({"grants_schema":2,"grants":[)" + g_ok + "," + g_no_folder + "," + g_no_agent + "]}", 2,
         true},
        {"first start", "", 0, true},
        {"old schema", R"({"grants_schema":1})", 0, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // An empty file text means no prefs.json at all, which is the first-start case.
        if (!c.file.empty()) TempDir::write(dir / "prefs.json", c.file);
        Prefs prefs = load_prefs(dir.path());
        EXPECT_EQ(migrate_grants(prefs, dir.path()), c.dropped) << c.name;
        EXPECT_EQ(prefs.grants_schema, 2u) << c.name;
        EXPECT_TRUE(prefs.always_agents.empty()) << c.name;
        for (const auto& g : prefs.grants) {
            EXPECT_FALSE(g.agent_id.empty());
            EXPECT_FALSE(g.folder.empty());
        }
        const std::string now = TempDir::read(dir / "prefs.json");
        EXPECT_EQ(now != c.file, c.rewritten) << c.name;
        if (c.rewritten) {
            // A rewritten file must match render_prefs exactly, so the save and the render agree.
            EXPECT_EQ(now, render_prefs(prefs)) << c.name;
        }
    }
}

class SpoolLeftovers : public ::testing::Test {
  protected:
    // tzset makes the C library reread TZ, so local times print as UTC here.
    void SetUp() override {
        tz_ = std::make_unique<ScopedEnv>("TZ", "UTC");
        tzset();
    }
    void TearDown() override {
        // Dropping the override and calling tzset again keeps later tests from inheriting UTC.
        tz_.reset();
        tzset();
    }
    static void touch(const std::filesystem::path& file, std::time_t mtime) {
        TempDir::write(file, "sealed");
        // Both access and modification time are set; the modification time is what a chunk's time
        // is read from.
        struct utimbuf t{mtime, mtime};
        ::utime(file.c_str(), &t);
    }
    std::unique_ptr<ScopedEnv> tz_;
};

// 2025-06-03 17:40 UTC was a Tuesday.
constexpr std::time_t kTue1740 = 1748972400;

TEST_F(SpoolLeftovers, OneSessionWithChunksAndAPlainFile) {
    TempDir dir;
    auto root = dir / "meeting-spool";
    // One session with two chunks, at 17:39 and 17:40; the note says 17:40, so the newest chunk
    // time is used.
    touch(root / "session-1748970000000-0123456789abcdef0123456789abcdef" / "0000000001.chunk",
          kTue1740 - 60);
    touch(root / "session-1748970000000-0123456789abcdef0123456789abcdef" / "0000000002.chunk",
          kTue1740);
    TempDir::write(root / "stray.txt", "x");
    auto calls = delete_spool_leftovers(root);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].chunks, 2u);
    // The number is read from the folder name between "session-" and the next hyphen.
    EXPECT_EQ(calls[0].number, 1748970000000);
    EXPECT_TRUE(std::filesystem::is_empty(root));
    const std::int64_t next_day_ms = (kTue1740 + 86400) * 1000LL;
    // With now a day later, the note gives weekday, day and month; five seconds later, as in the
    // next check, only the clock time shows.
    EXPECT_EQ(*interrupted_note(calls, next_day_ms),
              "The notes for the call that was interrupted on Tue 3 Jun at 17:40 couldn't be "
              "recovered; the audio was deleted.");
    EXPECT_EQ(interrupted_time_text(calls[0], kTue1740 * 1000LL + 5000), "at 17:40");
}

// All three folders are deleted though none yields a call: the number isn't numeric, there are no
// chunk files, or the prefix isn't "session-".
TEST_F(SpoolLeftovers, FoldersWithoutANumberOrChunksLeaveNoNote) {
    TempDir dir;
    auto root = dir / "meeting-spool";
    touch(root / "session-abc-123" / "0000000001.chunk", kTue1740);
    TempDir::write(root / "session-42-x" / "notes.txt", "x");
    touch(root / "other-42" / "0000000001.chunk", kTue1740);
    auto calls = delete_spool_leftovers(root);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(std::filesystem::is_empty(root));
    EXPECT_FALSE(interrupted_note(calls, 0).has_value());
}

TEST_F(SpoolLeftovers, TwoSessionsOlderFirst) {
    TempDir dir;
    auto root = dir / "meeting-spool";
    touch(root / "session-+2000-b" / "0000000001.chunk", kTue1740);
    // 17:40 minus 8 h 35 min is 09:05; calls come back ordered by number, and the note lists their
    // times in that order.
    touch(root / "session-1000-a" / "0000000001.chunk", kTue1740 - 3600 * 8 - 35 * 60);
    auto calls = delete_spool_leftovers(root);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].number, 1000);
    EXPECT_EQ(*interrupted_note(calls, kTue1740 * 1000LL),
              "The notes for 2 calls that were interrupted (at 09:05, at 17:40) couldn't be "
              "recovered; the audio was deleted.");
}

TEST_F(SpoolLeftovers, TimeFromTheFolderNumberWhenNoChunkTime) {
    // Without a chunk time, the folder number as milliseconds gives the time.
    InterruptedCall call{kTue1740 * 1000LL, 1, std::nullopt};
    EXPECT_EQ(interrupted_time_text(call, kTue1740 * 1000LL), "at 17:40");
    InterruptedCall far{std::numeric_limits<std::int64_t>::max(), 1, std::nullopt};
    // A number too large to be a time gives the same text as the current time passed in.
    EXPECT_EQ(interrupted_time_text(far, kTue1740 * 1000LL), "at 17:40");
}

TEST_F(SpoolLeftovers, SetUpHandsTheNoteToTheMeetingsController) {
    TempDir dir;
    touch(dir / "meeting-spool" / "session-1748970000000-ab" / "0000000001.chunk", kTue1740);
    SetupOptions options;
    options.data_dir = dir.path();
    auto r = setup_core(options);
    ASSERT_TRUE(r.has_value());
    EndRun end{r->core};
    ASSERT_TRUE(r->meetings);
    // setup_core hands the core the meetings controller itself as its notes.
    EXPECT_EQ(r->core->notes, r->meetings);
    auto d = r->meetings->data.lock();
    ASSERT_TRUE(d->interrupted_note.has_value());
    EXPECT_EQ(d->interrupted_note, r->interrupted_note);
    EXPECT_TRUE(d->interrupted_note->starts_with("The notes for the call that was interrupted "));
    EXPECT_EQ(d->settings, default_meeting_settings());
}

// Each session folder is named by its meeting, so the meetings a killed run left open at the
// service are known at the next start, also those without speech (live meetings spool none).
TEST_F(SpoolLeftovers, TheFoldersNameTheMeetingsLeftOpen) {
    // Only a suffix of exactly 32 lowercase hex digits names a meeting, and the same meeting in
    // two folders is named once.
    const std::string a = "0123456789abcdef0123456789abcdef";
    const std::string b = "fedcba9876543210fedcba9876543210";
    struct Case {
        std::string name;
        std::vector<std::string> folders;
        std::vector<std::string> meetings;
    };
    const std::vector<Case> cases = {
        {"with and without speech", {"session-1000-" + a, "session-2000-" + b}, {a, b}},
        {"no number", {"session-abc-" + a}, {}},
        {"id cut short", {"session-1000-" + a.substr(1)}, {}},
        {"id too long", {"session-1000-" + a + "0"}, {}},
        {"capitals", {"session-1000-0123456789ABCDEF0123456789ABCDEF"}, {}},
        {"hyphenated id", {"session-1000-01234567-89ab-cdef-0123-456789abcdef"}, {}},
        {"no id", {"session-1000"}, {}},
        {"another folder", {"other-1000-" + a}, {}},
        {"the same meeting twice", {"session-1000-" + a, "session-2000-" + a}, {a}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& f : c.folders) std::filesystem::create_directories(dir / f);
        std::vector<std::string> found;
        for (const auto& m : spool_leftover_meetings(dir.path())) {
            auto hex = m.to_string();
            // Uuid::to_string gives hyphens; they are removed so results compare with the plain
            // hex in the cases.
            std::erase(hex, '-');
            found.push_back(hex);
        }
        // Sorted, since the order of the meetings found isn't part of what is checked.
        std::ranges::sort(found);
        EXPECT_EQ(found, c.meetings);
    }
    TempDir dir;
    // A plain file with a valid session name yields nothing, and so does a missing root.
    TempDir::write(dir / ("session-1000-" + a), "a file, not a folder");
    EXPECT_TRUE(spool_leftover_meetings(dir.path()).empty());
    EXPECT_TRUE(spool_leftover_meetings(dir / "nothing-here").empty());
}

// Only the sign-in kept from the killed run may end its meetings: without one, whoever signs in
// next may be someone else.
TEST_F(SpoolLeftovers, SetUpHandsTheMeetingsLeftOpenToTheControllerOnlyUnderAKeptSignIn) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "sign-in kept" : "no sign-in kept");
        TempDir dir;
        std::filesystem::create_directories(dir / "meeting-spool" / ("session-1000-" + id));
        if (kept) TempDir::write(dir / "session.json", "rt-1");
        ScopedEnv store("BRISKO_DESKTOP_TOKEN_STORE", "file");
        SetupOptions options;
        options.data_dir = dir.path();
        auto r = setup_core(options);
        ASSERT_TRUE(r.has_value());
        EndRun end{r->core};
        // The spool folder is emptied whether or not a sign-in was kept; only the meeting list
        // depends on it.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "meeting-spool"));
        // A folder without speech leaves no note.
        EXPECT_EQ(r->interrupted_note, std::nullopt);
        const auto left_open = r->meetings->data.lock()->left_open;
        if (kept) {
            EXPECT_EQ(left_open, std::vector<Uuid>{*Uuid::parse(id)});
        } else {
            EXPECT_TRUE(left_open.empty());
        }
    }
}

TEST_F(SpoolLeftovers, MissingRootIsNotAnError) {
    TempDir dir;
    EXPECT_TRUE(delete_spool_leftovers(dir / "nothing-here").empty());
}

}  // namespace
}  // namespace brisko
