/*
 * Tests call-app recognition. classify_call_app maps a process or bundle name to a key, platform
 * and label. other_call_app builds an entry with a given label. InputProcessWalk yields a name for
 * each listed pid except its own, taking given names and asking ps about the others.
 */
#include "meeting_audio/call_apps.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace ma = meeting_audio;

// Passed to posix_spawn so the child runs with the test's environment.
extern char** environ;

struct ClassifyCase {
    std::string name;
    std::optional<std::pair<std::string, std::string>> expected;  // platform, label
};

class Classify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, NamesTheCallApp) {
    const auto& c = GetParam();
    const auto app = ma::classify_call_app(c.name);
    ASSERT_EQ(app.has_value(), c.expected.has_value()) << c.name;
    if (!app) return;
    // The key is the name exactly as given; platform and label come from the rule that matched.
    EXPECT_EQ(app->key, c.name);
    EXPECT_EQ(app->platform, c.expected->first);
    EXPECT_EQ(app->label, c.expected->second);
}

namespace {
const std::pair<std::string, std::string> kZoom{"zoom", "Zoom"}, kTeams{"teams", "Microsoft Teams"},
    kWebex{"webex", "Webex"}, kBrowser{"meet", "a browser call"}, kFaceTime{"other", "FaceTime"},
    kSlack{"other", "a Slack huddle"};
}  // namespace

// The cases show that matching ignores ASCII case and finds a name inside a longer one. When two
// rules could match, the first one wins. A name with non-ASCII letters matches only through its
// plain-letter part, and a browser name with extra letters attached matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Names, Classify,
    testing::Values(
        ClassifyCase{"Zoom.exe", kZoom}, ClassifyCase{"ZOOM.EXE.EXE", kZoom},
        ClassifyCase{"zoom", kZoom}, ClassifyCase{"us.zoom.xos", kZoom},
        ClassifyCase{"teams-zoom-bridge", kZoom},  // rules go in order
        ClassifyCase{"com.microsoft.teams2", kTeams}, ClassifyCase{"CiscoCollabHost", kWebex},
        ClassifyCase{"webex", kWebex}, ClassifyCase{"com.google.chrome.beta", kBrowser},
        ClassifyCase{"Google Chrome", std::nullopt}, ClassifyCase{"chrome", kBrowser},
        ClassifyCase{"firefox", kBrowser}, ClassifyCase{"usr/bin/firefox", kBrowser},
        ClassifyCase{"chromium", kBrowser}, ClassifyCase{"google-chrome", kBrowser},
        ClassifyCase{"chromium-browser", kBrowser}, ClassifyCase{"google-chrome-stable", kBrowser},
        ClassifyCase{"firefox-esr", kBrowser}, ClassifyCase{"microsoft-edge", kBrowser},
        ClassifyCase{"brave-browser", kBrowser}, ClassifyCase{"Brave Browser Helper", kBrowser},
        ClassifyCase{"msedge.exe", kBrowser}, ClassifyCase{"chromeextra", std::nullopt},
        ClassifyCase{"com.apple.FaceTime", kFaceTime},
        ClassifyCase{"com.tinyspeck.slackmacgap", kSlack}, ClassifyCase{"pacat", std::nullopt},
        ClassifyCase{"", std::nullopt}, ClassifyCase{"ZOÖM", std::nullopt},
        ClassifyCase{"\xC3\x96ZOOM", kZoom}));

TEST(OtherCallApp, KeepsTheNameAndLabel) {
    const auto app = ma::other_call_app("Thing", "a Slack huddle");
    EXPECT_EQ(app.key, "Thing");
    EXPECT_EQ(app.platform, "other");
    EXPECT_EQ(app.label, "a Slack huddle");
}

TEST(InputProcessWalk, SkipsItselfAndNamesOthersThroughPs) {
    // A child whose name only ps can tell.
    pid_t child = -1;
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    // The list holds the test's own pid (skipped, as it is passed as self), a child with no name
    // so ps must name it, pid -1, a named pid, and an empty name.
    ma::InputProcessWalk walk({{getpid(), "self"},
                               {child, std::nullopt},
                               {-1, std::nullopt},
                               {1234, std::string("zoom")},
                               {4321, std::string("")}},
                              getpid());
    std::vector<std::string> names;
    while (auto name = walk.next_audio_input_process()) names.push_back(*name);
    // Killed and reaped before the assertions, so an ASSERT that ends the test early can't leave
    // the child running.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The pid -1 names nothing; an empty binary falls back to ps, which knows no pid 4321
    // (or names whatever holds it).
    ASSERT_GE(names.size(), 2u);
    // Names come in list order: the child first, since the own pid is skipped.
    EXPECT_EQ(names[0], "sleep");
    EXPECT_EQ(names[1], "zoom");
}
