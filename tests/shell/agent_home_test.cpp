// Agent Home's rules as tables: navigation, camera and microphone, routes, the page API script.
#include "shell/agent_home.h"

#include <gtest/gtest.h>

namespace brisko {
namespace {

// Home origin that the navigation and media tables are checked against; the cases vary its host's
// case, its port, its scheme and its suffix.
constexpr const char* kHome = "https://app.brisko.example";
// The issuer carries a path, so the cases allow only that path and what sits below it after a
// slash; "briskoevil" shares the text but not the segment, and is opened externally.
constexpr const char* kIssuer = "https://id.brisko.example/realms/brisko";

TEST(AgentHomeNavigation, FollowsTheRulesInOrder) {
    using D = NavigationDecision;
    struct Case {
        std::string target;
        bool main_frame;
        D decision;
    };
    // The expected decisions: same origin (with an upper-case host or an explicit 443) is allowed,
    // a longer host or plain http goes external, about:blank is allowed, other web and mailto go
    // external, and file, javascript, the app's brisko scheme, data and unparsable text are
    // refused. Only the last case is a subframe, and it is allowed though its host is foreign.
    const std::vector<Case> cases = {
        {"https://app.brisko.example/meetings/1", true, D::allow},
        {"https://APP.brisko.example:443/x", true, D::allow},
        {"https://app.brisko.example.evil.example/", true, D::open_externally},
        {"http://app.brisko.example/", true, D::open_externally},
        {"https://id.brisko.example/realms/brisko", true, D::allow},
        {"https://id.brisko.example/realms/brisko/protocol/openid-connect/auth?x=1", true,
         D::allow},
        {"https://id.brisko.example/realms/briskoevil/login", true, D::open_externally},
        {"https://id.brisko.example/realms/other", true, D::open_externally},
        {"https://id.brisko.example.evil.example/realms/brisko/x", true, D::open_externally},
        {"about:blank", true, D::allow},
        {"https://news.example/story", true, D::open_externally},
        {"mailto:ada@example.com", true, D::open_externally},
        {"file:///etc/passwd", true, D::refuse},
        {"javascript:alert(1)", true, D::refuse},
        {"brisko://auth/callback?code=1", true, D::refuse},
        {"data:text/html,hi", true, D::refuse},
        {"not a url", true, D::refuse},
        {"https://ads.example/frame", false, D::allow},
    };
    for (const auto& c : cases) {
        // Each target is streamed on failure so the failing row is named.
        EXPECT_EQ(agent_home_navigation_policy(c.target, kHome, kIssuer, c.main_frame), c.decision)
            << c.target;
    }
    // An issuer at the root of its host covers the whole host.
    EXPECT_EQ(
        agent_home_navigation_policy("https://id.example/any", kHome, "https://id.example/", true),
        D::allow);
}

TEST(AgentHomeMedia, OnlyTheAgentHomeTopPageGetsCameraAndMicrophone) {
    using D = MediaDecision;
    struct Case {
        MediaKind kind;
        std::optional<std::string> top;
        D decision;
    };
    // Only a top page on the home origin is granted; the issuer's page, about:blank, no top page
    // or an unparsable one are denied, and MediaKind::other is left to the system default whatever
    // the top page is.
    const std::vector<Case> cases = {
        {MediaKind::microphone, "https://app.brisko.example/meetings", D::grant},
        {MediaKind::camera, "https://app.brisko.example/", D::grant},
        {MediaKind::microphone, "https://id.brisko.example/realms/brisko/login", D::deny},
        {MediaKind::microphone, "about:blank", D::deny},
        {MediaKind::camera, std::nullopt, D::deny},
        {MediaKind::microphone, "::not a url", D::deny},
        {MediaKind::other, "https://app.brisko.example/", D::system_default},
        {MediaKind::other, std::nullopt, D::system_default},
    };
    for (const auto& c : cases) {
        // The view points into the case's own string, which outlives the call below.
        std::optional<std::string_view> top;
        if (c.top) top = *c.top;
        EXPECT_EQ(agent_home_media_permission(c.kind, top, kHome), c.decision)
            << c.top.value_or("<none>");
    }
}

TEST(AgentHomeUrl, RoutesArePathsOnTheAppUrl) {
    struct Case {
        std::string app_url;
        std::optional<std::string> route;
        std::optional<std::string> url;
    };
    // An absent or empty route gives the app URL unchanged; a route starting with "/" is appended
    // after the app URL's own path, so /app plus /help gives /app/help. A route without a leading
    // slash yields nullopt, since "@evil.example" or ".evil.example" written straight after the
    // host would change it; an unparsable app URL also yields nullopt.
    const std::vector<Case> cases = {
        {"https://app.example", std::nullopt, "https://app.example"},
        {"https://app.example", "", "https://app.example"},
        {"https://app.example", "/meetings/m-1", "https://app.example/meetings/m-1"},
        {"http://127.0.0.1:8088/app", "/help", "http://127.0.0.1:8088/app/help"},
        {"https://app.example", "@evil.example", std::nullopt},
        {"https://app.example", ".evil.example/x", std::nullopt},
        {"https://app.example", "help", std::nullopt},
        {"not a url", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent_home_url(c.app_url, c.route), c.url) << c.route.value_or("<none>");
    }
}

TEST(AgentHomeApi, TheScriptGuardsItsOriginAndNamesItsFourCommands) {
    // The origin holds a double quote, so the guard must show it escaped inside the string
    // literal; the invoke expression is expected pasted as is, unquoted.
    const std::string s = agent_home_api_script("https://a\"b.example", "0.1.0", "INVOKE");
    EXPECT_NE(s.find(R"(if (window.location.origin !== "https://a\"b.example") return;)"),
              std::string::npos);
    EXPECT_NE(s.find(R"(platform: "linux")"), std::string::npos);
    EXPECT_NE(s.find(R"(version: "0.1.0")"), std::string::npos);
    EXPECT_NE(s.find("var invoke = INVOKE;"), std::string::npos);
    // Each search starts where the last member was found, so the six members must appear in this
    // order.
    std::size_t at = 0;
    for (const char* member :
         {"platform", "version", "accessToken", "signOut", "openSettings", "chatgptSignIn"}) {
        auto next = s.find(std::string(member) + ":", at);
        ASSERT_NE(next, std::string::npos) << member;
        at = next;
    }
    for (const char* command :
         {"desktop_access_token", "desktop_sign_out", "open_settings", "desktop_chatgpt_sign_in"}) {
        // Each command must be passed to call as a quoted string literal.
        EXPECT_NE(s.find(std::string("call(\"") + command + "\")"), std::string::npos) << command;
    }
    // Line separators can't end the string literal early.
    EXPECT_NE(agent_home_api_script("x\u2028y", "0.1.0", "f").find("\\u2028"), std::string::npos);
}

}  // namespace
}  // namespace brisko
