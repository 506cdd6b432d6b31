// The permission check: window label × the page's origin × command, over the program's own
// command table.
#include "context/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "commands/dispatcher.h"
#include "core/windows.h"
#include "requests/approvals.h"

namespace brisko {
namespace {

// kLocal is the origin of the local pages and kApp the Agent Home origin. Both are used as
// calling-frame origins, which have no trailing slash or path.
constexpr const char* kLocal = "brisko-app://app";
constexpr const char* kApp = "https://app.brisko.example";

// One check case: the window label, the URL its page shows, the origin of the frame making the
// call, the command name and whether the check must pass.
struct Call {
    const char* label;
    const char* page;
    const char* frame;  // the origin of the calling frame
    const char* command;
    bool allowed;
};

class AclTable : public testing::TestWithParam<Call> {};

// Each case builds a fresh Acl from the program's command table. Agent Home is added from a URL
// that has a path, and only its origin counts: "/home", an explicit :443 and an uppercase host all
// still pass.
TEST_P(AclTable, AllowsOnlyWhatIsGranted) {
    Acl acl(page_command_access());
    ASSERT_TRUE(acl.add_agent_home("https://app.brisko.example/some/path"));
    const Call& c = GetParam();
    auto result = acl.check(c.label, c.page, c.frame, c.command);
    EXPECT_EQ(result.has_value(), c.allowed)
        << c.label << " " << c.page << " " << c.frame << " " << c.command;
    // Every refusal carries the same text naming only the command, whether the label, the page,
    // the frame or the command failed.
    if (!c.allowed) {
        EXPECT_EQ(result.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, AclTable,
    testing::Values(
        // The local pages in their own windows.
        Call{"settings", "brisko-app://app/index.html", kLocal, "app_state", true},
        Call{"settings", "brisko-app://app/", kLocal, "sign_out", true},
        Call{"prompt-42", "brisko-app://app/prompt.html?id=42", kLocal, "prompt_details", true},
        Call{"notice", "brisko-app://app/notice.html", kLocal, "notice_details", true},
        Call{"meeting-offer", "brisko-app://app/offer.html", kLocal, "shell:set_size", true},
        Call{"meeting-hud", "brisko-app://app/hud.html", kLocal, "shell:start_dragging", true},
        Call{"meeting-explainer", "brisko-app://app/explainer.html", kLocal, "shell:listen", true},
        Call{"settings", "BRISKO-APP://APP/index.html", kLocal, "app_state", true},
        // Local pages don't get Agent Home's commands, nor unknown ones.
        Call{"settings", "brisko-app://app/index.html", kLocal, "desktop_access_token", false},
        Call{"settings", "brisko-app://app/index.html", kLocal, "desktop_sign_out", false},
        Call{"settings", "brisko-app://app/index.html", kLocal, "desktop_chatgpt_sign_in", false},
        Call{"settings", "brisko-app://app/index.html", kLocal, "App_State", false},
        Call{"settings", "brisko-app://app/index.html", kLocal, "shell:emit", false},
        Call{"settings", "brisko-app://app/index.html", kLocal, "no_such_command", false},
        // A window the local pages' capability doesn't name.
        Call{"prompt-", "brisko-app://app/prompt.html", kLocal, "app_state", true},
        Call{"promptx", "brisko-app://app/prompt.html", kLocal, "app_state", false},
        Call{"other", "brisko-app://app/index.html", kLocal, "app_state", false},
        Call{"main", "brisko-app://app/index.html", kLocal, "app_state", false},
        Call{"main", "brisko-app://app/index.html", kLocal, "open_settings", false},
        // A local window whose page navigated away from the local origin.
        Call{"settings", "https://evil.example/index.html", "https://evil.example", "app_state",
             false},
        Call{"settings", "brisko-app://other/index.html", "brisko-app://other", "app_state", false},
        Call{"settings", "about:blank", "null", "app_state", false},
        // A cross-origin frame inside a local page.
        Call{"settings", "brisko-app://app/index.html", "https://evil.example", "app_state", false},
        Call{"settings", "brisko-app://app/index.html", "null", "app_state", false},
        // Agent Home in main, on its origin only, its four commands only.
        Call{"main", "https://app.brisko.example/home", kApp, "desktop_access_token", true},
        Call{"main", "https://app.brisko.example:443/x", kApp, "desktop_sign_out", true},
        Call{"main", "https://APP.brisko.example/x", kApp, "open_settings", true},
        Call{"main", "https://app.brisko.example/", kApp, "desktop_chatgpt_sign_in", true},
        Call{"main", "https://app.brisko.example/", kApp, "app_state", false},
        Call{"main", "https://app.brisko.example/", kApp, "shell:listen", false},
        Call{"main", "https://app.brisko.example/", kApp, "shell:set_size", false},
        Call{"main", "https://app.brisko.example/", kApp, "sign_out", false},
        // main on another origin: a look-alike host, another port, another scheme, a frame.
        Call{"main", "https://app.brisko.example.evil.test/",
             "https://app.brisko.example.evil.test", "desktop_access_token", false},
        Call{"main", "https://app.brisko.example:8443/", "https://app.brisko.example:8443",
             "desktop_access_token", false},
        Call{"main", "http://app.brisko.example/", "http://app.brisko.example",
             "desktop_access_token", false},
        Call{"main", "https://app.brisko.example/", "https://ads.example", "desktop_access_token",
             false},
        Call{"main", "https://sso.brisko.example/", "https://sso.brisko.example",
             "desktop_access_token", false},
        // Agent Home's origin in another window.
        Call{"settings", "https://app.brisko.example/", kApp, "desktop_access_token", false},
        Call{"main-2", "https://app.brisko.example/", kApp, "desktop_access_token", false},
        // Texts that aren't URLs.
        Call{"settings", "", "", "app_state", false},
        Call{"main", "app.brisko.example", "app.brisko.example", "desktop_access_token", false}));

// The grants name the windows by the labels the program builds them with, so renaming a window
// can't silently take its page's commands away.
TEST(Acl, EveryWindowTheProgramBuildsCanReachItsPage) {
    // kApp has no path here, and add_agent_home still takes its origin from it.
    Acl acl(page_command_access());
    ASSERT_TRUE(acl.add_agent_home(kApp));
    // The window specs come from the same builders the program uses, with "r-1" as the prompt's
    // id.
    const WindowSpec local[] = {
        settings_window_spec(),  notice_window_spec(),
        hud_window_spec(),       offer_window_spec(),
        explainer_window_spec(), prompt_window_spec(prompt_label("r-1"), prompt_page("r-1"))};
    // spec.page is joined to kLocal with "/", so it has to be a path relative to the local origin.
    for (const WindowSpec& spec : local) {
        const std::string page = std::string(kLocal) + "/" + spec.page;
        // Each local window must reach every command in kWindowCommandNames, and also app_state.
        for (std::string_view own : kWindowCommandNames) {
            EXPECT_TRUE(acl.check(spec.label, page, kLocal, own)) << spec.label << " " << own;
        }
        EXPECT_TRUE(acl.check(spec.label, page, kLocal, "app_state")) << spec.label;
    }
    // The label from agent_home_window_spec reaches desktop_access_token from kApp. The same label
    // showing a local page gets nothing, so main's grant comes only through the Agent Home origin.
    const WindowSpec home = agent_home_window_spec(std::string(kApp) + "/home");
    EXPECT_TRUE(acl.check(home.label, home.url, kApp, "desktop_access_token"));
    EXPECT_FALSE(acl.check(home.label, std::string(kLocal) + "/index.html", kLocal, "app_state"));
}

// Each text gives no usable origin, or is no URL at all; port 99999 is out of range.
// add_agent_home refuses it, and a later call whose page and frame are that same text is still
// refused.
TEST(Acl, AnAppUrlWithoutAnOriginGrantsNothing) {
    for (const char* url : {"", "not a url", "file:///home/x", "mailto:a@b.example",
                            "brisko-app://app", "https://host:99999/"}) {
        Acl acl(page_command_access());
        EXPECT_FALSE(acl.add_agent_home(url)) << url;
        EXPECT_FALSE(acl.check("main", url, url, "desktop_access_token").has_value()) << url;
    }
}

// The port stays part of the origin. 8124 fails, and so does the bare host, which means port 80.
TEST(Acl, AgentHomeOnAPortKeepsThePort) {
    Acl acl(page_command_access());
    ASSERT_TRUE(acl.add_agent_home("http://127.0.0.1:8123"));
    EXPECT_TRUE(acl.check("main", "http://127.0.0.1:8123/a", "http://127.0.0.1:8123",
                          "desktop_access_token"));
    EXPECT_FALSE(acl.check("main", "http://127.0.0.1:8124/a", "http://127.0.0.1:8124",
                           "desktop_access_token"));
    EXPECT_FALSE(
        acl.check("main", "http://127.0.0.1/a", "http://127.0.0.1", "desktop_access_token"));
}

// Until add_agent_home succeeds, main has no grant, so every command in page_commands() is
// refused, even from kApp.
TEST(Acl, WithoutAgentHomeMainCallsNothing) {
    Acl acl(page_command_access());
    for (const PageCommand& command : page_commands()) {
        const std::string_view c = command.name;
        EXPECT_FALSE(acl.check("main", "https://app.brisko.example/", kApp, c)) << c;
    }
}

// The local capability's permissions, with duplicates removed by the set, come to 27. A settings
// window on kLocal passes 24 of the commands in page_commands(); each has_value() adds 0 or 1 to
// the count.
TEST(Acl, LocalPagesGetTwentyFourCommandsAndThreeOfTheirOwn) {
    auto cap = local_pages_capability(page_command_access());
    const std::set<std::string> perms(cap.permissions.begin(), cap.permissions.end());
    EXPECT_EQ(perms.size(), 27u);
    Acl acl(page_command_access());
    int allowed = 0;
    for (const PageCommand& command : page_commands()) {
        const std::string_view c = command.name;
        allowed += acl.check("settings", "brisko-app://app/", kLocal, c).has_value();
    }
    EXPECT_EQ(allowed, 24);
}

// A capability that names one known and one unknown permission is refused as a whole, and the
// error names the capability and the unknown permission.
TEST(Acl, AnUnknownPermissionIsRefusedAndMergesNothing) {
    Acl acl(page_command_access());
    Capability c{"broken", true, {}, {"settings"}, {"allow-app-state", "allow-everything"}};
    auto added = acl.add(c);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), "the capability broken names the unknown permission allow-everything");
}

// sign_in, still allowed by the local capability, passes, while app_state is refused. A deny added
// after the grant outweighs its allow.
TEST(Acl, ADenyOutweighsAnAllow) {
    Acl acl(page_command_access());
    ASSERT_TRUE(acl.add(Capability{"no-state", true, {}, {"settings"}, {"deny-app-state"}}));
    EXPECT_FALSE(acl.check("settings", "brisko-app://app/", kLocal, "app_state"));
    EXPECT_TRUE(acl.check("settings", "brisko-app://app/", kLocal, "sign_in"));
}

// A permission name is "allow-" or "deny-" followed by the command name, with each underscore
// turned into a hyphen.
TEST(Permissions, NamesAreHyphenated) {
    EXPECT_EQ(allow_permission("desktop_chatgpt_sign_in"), "allow-desktop-chatgpt-sign-in");
    EXPECT_EQ(deny_permission("meeting_set_auto_offer"), "deny-meeting-set-auto-offer");
}

}  // namespace
}  // namespace brisko
