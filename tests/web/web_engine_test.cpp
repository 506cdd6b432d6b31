// Pages in the real engine: the local scheme, the policy header, the page bridge and events, and
// the Agent Home origin in main. The test runs the GTK main loop itself and reads the pages' state
// back through script evaluation; every wait is for an observable state, bounded.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_driver.h"
#include "shell/web/frame.h"
#include "testing/log_capture.h"

namespace brisko {
// The asset table every WebFrame in these tests is built from; the local pages served under the
// app scheme come from it.
const AssetTable& test_assets();

namespace {
using namespace testing_web;

// One page call as the handler saw it: the command name, its parsed arguments and the label of the
// window it came from; tests compare these to tell which calls got past the bridge.
struct Recorded {
    std::string command;
    nlohmann::json args;
    std::string label;
};

// Each test gets a fresh WebFrame whose handler records every call and answers it according to its
// command. Views live in shown offscreen windows, and TearDown destroys those windows before it
// releases the frame.
class WebEngine : public testing::Test {
  protected:
    void SetUp() override {
        // Without a display GTK can't start, so the test is skipped rather than failed.
        if (!gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "no display: run under scripts/with-xvfb";
        frame_ = std::make_unique<WebFrame>(test_assets());
        // Returning true claims the command, whether or not it is answered; returning false makes
        // the page see "Command <name> not found" (the sign_in case in BadCalls).
        frame_->set_invoke_handler([this](Invocation& inv) {
            // Guards calls_, which calls() copies under the same mutex while answering threads may
            // still be running.
            std::lock_guard lock(mutex_);
            calls_.push_back({inv.command, inv.args, inv.window_label});
            // Checked before the plain app_state branch: the respond callback is parked in held_
            // unanswered, so a test can answer it later from any thread.
            if (inv.command == "app_state" && inv.args.contains("hold")) {
                held_ = inv.respond;
                return true;
            }
            if (inv.command == "app_state") {
                // Answered from another thread, as a command task would.
                std::thread([respond = inv.respond] {
                    respond(std::string(R"({"status":"connected","app_version":"0.1.0"})"));
                }).detach();
                return true;
            }
            if (inv.command == "desktop_access_token") {
                inv.respond(std::string(R"("token-1")"));
                // Only the first answer counts: the Agent Home test expects "token-1", and the
                // page never sees this text.
                inv.respond(std::string(R"("a second answer is dropped")"));
                return true;
            }
            // Claimed but never answered, so the page gets "the command gave no answer".
            if (inv.command == "open_settings") return true;  // drops its answer
            if (inv.command == "prompt_answer") {
                // The error text reaches the page's rejection as is: "no such prompt".
                inv.respond(std::unexpected(std::string("no such prompt")));
                return true;
            }
            return false;
        });
    }
    void TearDown() override {
        // The windows, and the views inside them, go before the frame that created the views.
        for (GtkWidget* w : windows_) gtk_widget_destroy(w);
        windows_.clear();
        frame_.reset();
    }

    // A view with this label, shown in an offscreen window so it loads and runs script without a
    // screen; the window is kept in windows_ for TearDown and for tests that destroy it early.
    WebKitWebView* view(const std::string& label) {
        WebKitWebView* v = frame_->create_view(label);
        GtkWidget* window = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(v));
        gtk_widget_show_all(window);
        windows_.push_back(window);
        return v;
    }
    WebKitWebView* local_page(const std::string& label) {
        WebKitWebView* v = view(label);
        // Waits until the page's probe says it listens and has counted font faces, so its module
        // has run before any test reads the page.
        load(v, WebFrame::local_url("index.html"));
        EXPECT_TRUE(wait_until([&] {
            return value_of(v,
                            "return window.probe?.listening === true && "
                            "window.probe?.fontFaces !== undefined;") == true;
        }));
        return v;
    }
    std::vector<Recorded> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::unique_ptr<WebFrame> frame_;
    std::vector<GtkWidget*> windows_;
    std::mutex mutex_;
    // The respond callback of a held app_state call; it stays empty until the handler parks one,
    // and tests poll it as a bool.
    std::function<void(CommandReply)> held_;
    std::vector<Recorded> calls_;
};

TEST_F(WebEngine, ALocalPageLoadsItsModuleAndFontAndThePolicyRefusesInlineScript) {
    WebKitWebView* v = local_page("settings");
    auto probe = value_of(v,
                          "return { origin: location.origin, probe: window.probe, "
                          "inline: window.inlineScriptRan === true };");
    EXPECT_EQ(probe["origin"], "brisko-app://app");
    EXPECT_EQ(probe["probe"]["inApp"], true);
    EXPECT_EQ(probe["probe"]["app"], "Brisko");
    EXPECT_EQ(probe["probe"]["moduleLoaded"], true);
    EXPECT_EQ(probe["probe"]["fontFaces"], 1);
    EXPECT_EQ(probe["inline"], false);
    // Asserted first so an empty list fails here, not at the index below.
    ASSERT_FALSE(probe["probe"]["violations"].empty());
    EXPECT_TRUE(probe["probe"]["violations"][0].get<std::string>().starts_with("script-src"));
}

// The arguments arrive unchanged, nested array included, under the view's label, and the answer
// given on another thread resolves the awaiting script.
TEST_F(WebEngine, CallCommandAnswersThroughTheHandler) {
    WebKitWebView* v = local_page("settings");
    auto state = value_of(v,
                          "const m = await import('/assets/runtime.js');"
                          "return await m.callCommand('app_state', {probe: [1, 'two']});");
    EXPECT_EQ(state, nlohmann::json({{"status", "connected"}, {"app_version", "0.1.0"}}));
    auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].command, "app_state");
    EXPECT_EQ(recorded[0].label, "settings");
    EXPECT_EQ(recorded[0].args, nlohmann::json({{"probe", {1, "two"}}}));
}

// Once no window shows a local page, their web context goes (and the engine's network process
// with it); a page opened later gets a new one that serves and answers as before.
TEST_F(WebEngine, TheLocalPagesContextGoesWithTheirLastWindowAndComesBack) {
    WebKitWebView* first = local_page("settings");
    WebKitWebView* second = local_page("notice");
    gpointer context = webkit_web_view_get_context(first);
    ASSERT_EQ(webkit_web_view_get_context(second), context);
    g_object_add_weak_pointer(G_OBJECT(context), &context);
    gtk_widget_destroy(windows_[0]);
    // Weak pointers are set on `context`, so GObject sets it to null when the shared context is
    // finalized; the waits below poll that.
    windows_.erase(windows_.begin());
    // Still in use by the other window.
    EXPECT_FALSE(wait_until([&] { return context == nullptr; }, std::chrono::milliseconds(500)));
    gtk_widget_destroy(windows_[0]);
    windows_.clear();
    ASSERT_TRUE(wait_until([&] { return context == nullptr; }));

    // A new page after the context is gone must work from a fresh one.
    WebKitWebView* again = local_page("settings");
    EXPECT_EQ(value_of(again,
                       "const m = await import('/assets/runtime.js');"
                       "return (await m.callCommand('app_state', {})).status;"),
              "connected");
}

// A call answered late (a ChatGPT connection takes minutes) keeps no script context of the
// engine's: the engine reads every answer in the context it holds when the answer comes, and
// replaces that context after ten seconds without page calls, so an answer made in the context of
// the call would then be read across two script engines (the program crashed ten seconds later).
TEST_F(WebEngine, ACallWaitingForItsAnswerKeepsNoScriptContext) {
    WebKitWebView* v = local_page("settings");
    struct Seen {
        gpointer context = nullptr;
        bool taken = false;
    } seen;
    const guint signal =
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    // Records the script context of the first reply-expecting message only (params[1] is the
    // message's JSCValue, params[0] the manager). Returning TRUE keeps the hook installed; later
    // emissions pass untouched.
    const gulong hook = g_signal_add_emission_hook(
        signal, 0,
        +[](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
            auto* seen = static_cast<Seen*>(data);
            if (seen->taken) return TRUE;
            seen->taken = true;
            JSCValue* value = JSC_VALUE(g_value_get_object(&params[1]));
            seen->context = jsc_value_get_context(value);
            g_object_add_weak_pointer(G_OBJECT(seen->context), &seen->context);
            return TRUE;
        },
        &seen, nullptr);
    // `run` doesn't await the promise: the script returns 1 at once while the held call stays
    // pending.
    run(v,
        "const m = await import('/assets/runtime.js');"
        "m.callCommand('app_state', {hold: 1}).then((x) => { window.got = x; },"
        "                                           (e) => { window.got = 'error: ' + e; });"
        "return 1;");
    ASSERT_TRUE(wait_until([&] { return static_cast<bool>(held_); }));
    // Removed before any ASSERT can return early, since the hook points at `seen` on this stack.
    g_signal_remove_emission_hook(signal, hook);
    ASSERT_TRUE(seen.taken);
    EXPECT_TRUE(wait_until([&] { return seen.context == nullptr; }, std::chrono::seconds(5)))
        << "the call's script context is kept while its answer is awaited";
    // If the context is still alive (the test has already failed), the weak pointer is dropped so
    // GObject never writes into `seen` after the test returns.
    if (seen.context) g_object_remove_weak_pointer(G_OBJECT(seen.context), &seen.context);

    // The answer, from a command task's thread, still reaches the page.
    std::thread([respond = std::exchange(held_, nullptr)] {
        respond(std::string(R"({"status":"late"})"));
    }).join();
    EXPECT_TRUE(wait_until([&] {
        return value_of(v, "return window.got ?? null;") == nlohmann::json({{"status", "late"}});
    }));
}

// After each call the recorded count must equal the number of cases so far that reach the handler;
// all 13 together make 3 (sign_in, open_settings, prompt_answer). Every other case is refused
// before the handler.
TEST_F(WebEngine, BadCallsGetOneClearErrorAndReachNoHandler) {
    test::LogCapture log;
    WebKitWebView* v = local_page("settings");
    const std::string invoke = "window.__BRISKO_BRIDGE__.invoke";
    struct Case {
        std::string call;
        std::string error;
        bool reaches_handler;
    };
    // Names match exactly (App_State is refused), and desktop_access_token is refused from a local
    // page even though Agent Home in main may call it.
    const std::vector<Case> cases{
        {invoke + "('no_such_command')", "Command no_such_command not allowed by ACL", false},
        {invoke + "('App_State')", "Command App_State not allowed by ACL", false},
        {invoke + "('desktop_access_token')", "Command desktop_access_token not allowed by ACL",
         false},
        {invoke + "('add_folder', [1, 2])", "the command's arguments must be a JSON object", false},
        {invoke + "('add_folder', 'x')", "the command's arguments must be a JSON object", false},
        {invoke + "('add_folder', {path: 'x'.repeat(1 << 20)})",
         "the command's arguments are larger than 1 MiB", false},
        {invoke + "('add_folder', (() => { const o = {}; o.self = o; return o; })())",
         "the command's arguments aren't valid JSON", false},
        {invoke + "('sign_in')", "Command sign_in not found", true},
        {invoke + "('open_settings')", "the command gave no answer", true},
        {invoke + "('prompt_answer', {answer: 3})", "no such prompt", true},
        {invoke + "('shell:set_size', {width: -1, height: 20})",
         "width must be a whole number from 1 to 10000", false},
        {invoke + "('shell:set_size', {width: 20, height: 10001})",
         "height must be a whole number from 1 to 10000", false},
        {invoke + "('shell:listen', {event: 7})", "event must be a text", false},
    };
    std::size_t handled = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(call_error(v, c.call), c.error) << c.call;
        handled += c.reaches_handler;
        EXPECT_EQ(calls().size(), handled) << c.call;
    }
    // The page bridge's refusals log under a target of their own, apart from the device bridge's.
    const auto refused = log.lines_with("refused a page command");
    // Three lines, as many as the cases refused "by ACL" above; the first carries the command and
    // the window label.
    ASSERT_EQ(refused.size(), 3u) << log.text();
    EXPECT_NE(refused[0].find(" brisko_desktop_lib::page_bridge: refused a page command "
                              "command=\"no_such_command\" window=\"settings\""),
              std::string::npos)
        << refused[0];
}

// The message is cut off mid-object, so the bridge answers with ok false and the JSON error, and
// the handler records nothing.
TEST_F(WebEngine, MalformedJsonFromAForgedCallIsRefused) {
    WebKitWebView* v = local_page("settings");
    // A page can bypass the runtime and send its own text.
    auto reply = value_of(v, R"JS(
        return await new Promise((resolve) => {
          document.addEventListener("brisko-bridge-reply", (e) => resolve(JSON.parse(e.detail)),
                                    { once: true });
          document.dispatchEvent(new CustomEvent("brisko-bridge-call", {
            cancelable: true, detail: JSON.stringify({ id: 999, message: '{"cmd":"app_state",' }),
          }));
        });)JS");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "the command's arguments aren't valid JSON");
    EXPECT_TRUE(calls().empty());
}

TEST_F(WebEngine, WithoutAHandlerYetACallIsToldTheAppIsNotReady) {
    // With no handler, the bridge refuses the call itself instead of forwarding it.
    frame_->set_invoke_handler(nullptr);
    WebKitWebView* v = local_page("settings");
    EXPECT_EQ(call_error(v, "window.__BRISKO_BRIDGE__.invoke('app_state')"),
              "the app isn't ready yet; try again");
}

// An emit with no label reached settings, and so did the one labelled settings; the one labelled
// main reached neither page, and main may not even listen.
TEST_F(WebEngine, EventsReachLocalWindowsAndNeverMain) {
    PageServer app;
    ASSERT_TRUE(frame_->add_agent_home(app.origin()));
    WebKitWebView* settings = local_page("settings");
    WebKitWebView* main = view("main");
    load(main, app.origin() + "/home");
    // Whatever reached main's document would show here.
    value_of(main,
             "window.arrived = 0; document.addEventListener('brisko-bridge-event', () => "
             "window.arrived++); return true;");
    EXPECT_EQ(call_error(main, "window.__BRISKO_BRIDGE__.listen('state-changed', () => {})"),
              "Command shell:listen not allowed by ACL");

    frame_->emit("state-changed", R"({"status":"offline"})");
    frame_->emit("state-changed", R"({"status":"connected"})", "settings");
    frame_->emit("state-changed", R"({"status":"revoked"})", "main");
    ASSERT_TRUE(
        wait_until([&] { return value_of(settings, "return window.probe.events.length;") == 2; }));
    EXPECT_EQ(value_of(settings, "return window.probe.events;"),
              nlohmann::json::parse(R"([{"status":"offline"},{"status":"connected"}])"));
    // Scripts reach one view in order, so this answer comes after any event sent to main.
    EXPECT_EQ(value_of(main, "return window.arrived;"), 0);
}

// Only desktop_access_token is shown answering; each of the four listed commands is refused by the
// ACL without reaching the handler, so exactly one call is recorded, labelled main.
TEST_F(WebEngine, AgentHomeInMainCallsItsFourCommandsOnItsOriginOnly) {
    PageServer app;
    PageServer other;
    ASSERT_TRUE(frame_->add_agent_home(app.origin()));
    WebKitWebView* main = view("main");
    load(main, app.origin() + "/agents");
    EXPECT_EQ(value_of(main, "return typeof window.__BRISKO_BRIDGE__;"), "object");
    EXPECT_EQ(
        value_of(main, "return await window.__BRISKO_BRIDGE__.invoke('desktop_access_token');"),
        "token-1");
    const std::string invoke = "window.__BRISKO_BRIDGE__.invoke";
    for (const char* refused : {"app_state", "sign_out", "open_agent_home", "shell:set_size"}) {
        EXPECT_EQ(call_error(main, invoke + "('" + refused + "')"),
                  "Command " + std::string(refused) + " not allowed by ACL");
    }
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].label, "main");

    // Another loopback origin in the same window: no bridge, and a forged call finds no taker.
    load(main, other.origin() + "/");
    EXPECT_EQ(value_of(main, "return typeof window.__BRISKO_BRIDGE__;"), "undefined");
    EXPECT_EQ(value_of(main,
                       "return document.dispatchEvent(new CustomEvent('brisko-bridge-call', "
                       "{cancelable: true, detail: JSON.stringify({id: 1, message: "
                       "'{\"cmd\":\"desktop_access_token\"}'})}));"),
              true);
    // dispatchEvent returning true means no listener cancelled the call event, and the count still
    // being 1 shows the handler never saw it.
    EXPECT_EQ(calls().size(), 1u);
}

// The same local page that gets a bridge under other labels gets none in main.
TEST_F(WebEngine, ALocalPageInMainGetsNoBridge) {
    PageServer app;
    ASSERT_TRUE(frame_->add_agent_home(app.origin()));
    WebKitWebView* main = view("main");
    load(main, WebFrame::local_url("prompt.html"));
    EXPECT_EQ(value_of(main, "return typeof window.__BRISKO_BRIDGE__;"), "undefined");
}

}  // namespace
}  // namespace brisko
