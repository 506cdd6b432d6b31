// The task commands (sign-in, sign-out, the access token, meeting settings) and the tray's actions.
#include <mutex>
#include <thread>

#include "chatgpt/chatgpt.h"
#include "commands_env.h"
#include "loopback_client.h"
#include "testing/machine_lock.h"

namespace brisko::test {
namespace {

// A call whose task goes on while the test does something else.
std::future<CommandReply> start_call(CommandsEnv& env, const std::string& command,
                                     json args = json::object()) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    Invocation inv{command, std::move(args), "settings",
                   [promise](CommandReply r) { promise->set_value(std::move(r)); }};
    EXPECT_TRUE(invoke_handler(*env.state, inv));
    return promise->get_future();
}

CommandReply wait(std::future<CommandReply>& f) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return std::unexpected(std::string("<none>"));
    }
    return f.get();
}

// cancel_sign_in and the sign-in's own refusal: a second sign-in is refused while the first waits;
// a cancel ends the waiting one and opens nothing; a cancel with nothing waiting has no effect
// later.
TEST(AccountCommands, SignInIsCancelledAndASecondOneIsRefused) {
    CommandsEnv env;
    EXPECT_EQ(*env.call("cancel_sign_in").reply, CommandReply("null"));
    auto first = start_call(env, "sign_in");
    ASSERT_TRUE(eventually([&] { return env.core->sign_in_cancel.waiting() > 0; }));
    auto second = env.call("sign_in");
    EXPECT_EQ(
        *second.reply,
        CommandReply(std::unexpected(std::string("a sign-in is already open in your browser"))));
    EXPECT_EQ(env.status(), Status::signing_in);

    EXPECT_EQ(*env.call("cancel_sign_in").reply, CommandReply("null"));
    EXPECT_EQ(wait(first), CommandReply(std::unexpected(std::string("sign-in cancelled"))));
    EXPECT_EQ(env.status(), Status::signed_out);
    EXPECT_EQ(env.reply_json(env.call("app_state"))["sign_in_error"], json(nullptr));
    EXPECT_TRUE(env.shell.calls("show_agent_home").empty());
}

// No browser could be opened: the sign-in waits all the same, with its page in the state for the
// person to copy or open again. Opening it again says why it failed, never with the page's
// address (it holds the sign-in's state); once it opens, the page waits for the browser again.
TEST(AccountCommands, ASignInWithoutABrowserOffersItsLinkToOpenAgain) {
    CommandsEnv env;
    std::mutex mutex;
    std::vector<std::string> urls;
    env.shell.on_open_url = [&](const std::string& url) -> std::expected<void, std::string> {
        std::lock_guard lock(mutex);
        urls.push_back(url);
        if (urls.size() <= 2) return std::unexpected("no browser for " + url);
        return {};
    };
    EXPECT_EQ(*env.call("open_sign_in_link").reply,
              CommandReply(std::unexpected(std::string("no sign-in is waiting for the browser"))));

    auto signing_in = start_call(env, "sign_in");
    json state;
    ASSERT_TRUE(eventually([&] {
        state = env.reply_json(env.call("app_state"));
        return state["sign_in_link"].is_string();
    }));
    EXPECT_EQ(state["status"], "signing_in");
    const std::string link = state["sign_in_link"];
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(urls.size(), 1u);
        EXPECT_EQ(urls[0], link);
    }
    EXPECT_TRUE(link.starts_with(env.core->config.oidc_issuer + "/protocol/openid-connect/auth?"))
        << link;

    EXPECT_EQ(
        *env.call("open_sign_in_link").reply,
        CommandReply(std::unexpected(std::string("couldn't open the browser: no browser for …"))));
    EXPECT_EQ(env.reply_json(env.call("app_state"))["sign_in_link"], link);

    state = env.reply_json(env.call("open_sign_in_link"));
    EXPECT_EQ(state["sign_in_link"], json(nullptr));
    EXPECT_EQ(state["status"], "signing_in");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(urls.size(), 3u);
        EXPECT_EQ(urls[2], link);
    }

    // A sign-in that ends takes its link with it.
    env.core->sign_in_link.set(link);
    ASSERT_TRUE(eventually([&] { return env.core->sign_in_cancel.waiting() > 0; }));
    EXPECT_EQ(*env.call("cancel_sign_in").reply, CommandReply("null"));
    EXPECT_EQ(wait(signing_in), CommandReply(std::unexpected(std::string("sign-in cancelled"))));
    EXPECT_EQ(env.reply_json(env.call("app_state"))["sign_in_link"], json(nullptr));
}

// Success opens Agent Home before the reply, which shows the new sign-in.
TEST(AccountCommands, SignInThroughTheBrowserOpensAgentHomeThenReplies) {
    CommandsEnv env;
    env.svc.on(
        "POST", fake::FakeService::kTokenPath,
        fake::Reply::json(
            200, {{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_in", 600}}));
    std::thread browser;
    env.shell.on_open_url = [&](const std::string& url) -> std::expected<void, std::string> {
        // The test's browser follows the redirect to the app's loopback callback.
        auto redirect = query_param(url, "redirect_uri").value_or("");
        auto state = query_param(url, "state").value_or("");
        const auto port =
            static_cast<unsigned short>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
        browser = std::thread([port, state] {
            (void)loopback_exchange(port, "GET /callback?code=c1&state=" + state +
                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        });
        return {};
    };
    auto reply = env.call("sign_in");
    if (browser.joinable()) browser.join();
    auto state = env.reply_json(reply);
    EXPECT_EQ(state["signed_in"], true);
    EXPECT_EQ(state["status"], "connecting");
    ASSERT_EQ(env.shell.calls("show_agent_home").size(), 1u);
    EXPECT_EQ(env.shell.calls("show_agent_home")[0].payload, "");
}

TEST(AccountCommands, SignOutAndDesktopSignOut) {
    {
        CommandsEnv env;
        env.sign_in();
        auto state = env.reply_json(env.call("sign_out"));
        EXPECT_EQ(state["status"], "signed_out");
        EXPECT_EQ(state["signed_in"], false);
        EXPECT_TRUE(env.shell.calls("show_settings").empty());
    }
    {
        CommandsEnv env;
        env.sign_in();
        EXPECT_EQ(*env.call("desktop_sign_out", json::object(), "main").reply,
                  CommandReply("null"));
        EXPECT_FALSE(has_session(*env.core));
        // The sign-out destroys the calling window, then settings opens; the reply goes all the
        // same.
        auto calls = env.shell.calls();
        auto destroyed = std::find_if(calls.begin(), calls.end(), [](auto& c) {
            return c.op == "destroy_window" && c.label == "main";
        });
        auto settings = std::find_if(calls.begin(), calls.end(),
                                     [](auto& c) { return c.op == "show_settings"; });
        ASSERT_NE(destroyed, calls.end());
        ASSERT_NE(settings, calls.end());
        EXPECT_LT(destroyed - calls.begin(), settings - calls.begin());
    }
}

TEST(AccountCommands, DesktopAccessToken) {
    CommandsEnv env;
    EXPECT_EQ(*env.call("desktop_access_token", json::object(), "main").reply,
              CommandReply(std::unexpected(std::string("not signed in"))));
    env.sign_in("rt-7");
    EXPECT_EQ(*env.call("desktop_access_token", json::object(), "main").reply,
              CommandReply("\"at-rt-7\""));
}

// Without a ready device session the flow answers inside its object, never with an error.
TEST(AccountCommands, ChatgptSignInAlwaysRepliesItsObject) {
    const MachineLock port{kChatgptPortLock};  // the flow listens on the callback port first
    CommandsEnv env;
    env.sign_in();
    auto reply = env.reply_json(env.call("desktop_chatgpt_sign_in", json::object(), "main"));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply["error"].is_string());
}

// Part of the settings: the patch holds exactly one key; a blank language is automatic.
TEST(MeetingSettingsCommands, PatchesAndReplies) {
    struct Case {
        std::string command;
        json args;
        std::string patch;
    };
    const std::vector<Case> cases = {
        {"meeting_set_language", {{"language", "de"}}, R"({"language":"de"})"},
        {"meeting_set_language", {{"language", nullptr}}, R"({"language":null})"},
        {"meeting_set_language", json::object(), R"({"language":null})"},
        {"meeting_set_language", {{"language", ""}}, R"({"language":null})"},
        {"meeting_set_language", {{"language", " \t\u00a0"}}, R"({"language":null})"},
        {"meeting_set_language", {{"language", " en"}}, R"({"language":" en"})"},
        {"meeting_set_auto_offer", {{"on", false}}, R"({"auto_offer":false})"},
    };
    for (const auto& c : cases) {
        CommandsEnv env;
        auto r = env.call(c.command, c.args);
        EXPECT_EQ(*r.reply, CommandReply(R"({"state":"idle","changed":true})")) << c.args.dump();
        EXPECT_EQ(env.meetings->calls(), std::vector<std::string>{"update_settings:" + c.patch});
    }
    CommandsEnv env;
    env.meetings->set_settings_answer(std::unexpected(std::string("not signed in")));
    EXPECT_EQ(*env.call("meeting_set_auto_offer", {{"on", true}}).reply,
              CommandReply(std::unexpected(std::string("not signed in"))));
}

// The tray's items, by id, signed in and not.
TEST(TrayMenu, ActionsFollowTheSignIn) {
    struct Case {
        std::string id;
        bool signed_in;
        std::vector<std::string> calls;  // op|payload
    };
    const std::vector<Case> cases = {
        {"open", true, {"show_agent_home|"}},
        {"open", false, {"show_settings|"}},
        {"help", true, {"show_agent_home|/help"}},
        {"help", false, {"show_settings|"}},
        {"meetings", false, {"show_agent_home|/meetings"}},
        {"settings", true, {"show_settings|"}},
        {"quit", true, {"exit|0"}},
        {"nothing", true, {}},
    };
    for (const auto& c : cases) {
        CommandsEnv env;
        if (c.signed_in) env.sign_in();
        on_tray_menu_event(*env.state, c.id);
        std::vector<std::string> got;
        for (auto& call : env.shell.calls()) got.push_back(call.op + "|" + call.payload);
        EXPECT_EQ(got, c.calls) << c.id;
    }
}

TEST(TrayMenu, NotesAutostartAndSign) {
    CommandsEnv env;
    // The notes item acts as it showed, whatever the notes are doing by the time of the click: a
    // stop that comes once they no longer record still never starts notes.
    on_tray_menu_event(*env.state, "take-notes");
    env.meetings->set_taking_notes(true);
    on_tray_menu_event(*env.state, "stop-notes");
    env.meetings->set_taking_notes(false);
    on_tray_menu_event(*env.state, "stop-notes");
    EXPECT_EQ(env.meetings->calls(),
              (std::vector<std::string>{"start_taking_notes:none", "stop_taking_notes",
                                        "stop_taking_notes"}));

    on_tray_menu_event(*env.state, "autostart");
    EXPECT_TRUE(env.core->autostart.get());
    on_tray_menu_event(*env.state, "autostart");
    EXPECT_FALSE(env.core->autostart.get());
    EXPECT_EQ(env.shell.events("state-changed").size(), 2u);

    // Signed out, "Sign in…" opens settings first, then the browser sign-in starts.
    on_tray_menu_event(*env.state, "sign");
    ASSERT_TRUE(eventually([&] { return env.status() == Status::signing_in; }));
    // The browser opens after the state is published; the two run on different threads.
    ASSERT_TRUE(eventually([&] { return !env.shell.calls("open_url").empty(); }));
    EXPECT_EQ(env.shell.calls("show_settings").size(), 1u);
    // The browser opens a moment before the sign-in starts waiting for its answer; a cancel
    // sent in that moment would reach nobody and the test would sit out the whole wait.
    ASSERT_TRUE(eventually([&] { return env.core->sign_in_cancel.waiting() > 0; }));
    env.core->sign_in_cancel.notify_waiters();
    ASSERT_TRUE(eventually([&] { return env.status() == Status::signed_out; }));
    EXPECT_TRUE(env.shell.calls("show_agent_home").empty());

    env.sign_in();
    on_tray_menu_event(*env.state, "sign");
    ASSERT_TRUE(eventually([&] { return !has_session(*env.core); }));
}

}  // namespace
}  // namespace brisko::test
