// The ChatGPT connection against the fake service's device session, with the test as the browser
// on the fixed loopback port 1455 (the CTest resource lock port1455 keeps these tests apart).
#include "chatgpt/chatgpt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "auth/answer_page.h"
#include "base/fd.h"
#include "chatgpt/state.h"
#include "loopback_client.h"
#include "net/form.h"
#include "request_env.h"
#include "testing/machine_lock.h"

namespace brisko::test {
namespace {

// The state the fake service's authorize message carries; a callback must echo it exactly, since
// "ST-123" is refused below.
constexpr const char* kState = "st-123";
constexpr const char* kSignInUrl = "https://auth.chatgpt.test/authorize?state=st-123";

// Binds a listening socket on the loopback address of one family, returning an empty Fd on any
// failure; while the Fd lives, nothing else can listen there. Port 0 lets the system pick a free
// port.
Fd hold_port(bool v6, unsigned short port) {
    Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Fd();
    int one = 1;
    // Connections of earlier tests may linger in TIME_WAIT; a listener still blocks the port.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without V6ONLY the IPv6 socket could also cover IPv4, and each family could not be held on
    // its own.
    if (v6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    socklen_t len = 0;
    auto addr = loopback_address(v6, port, len);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return Fd();
    if (::listen(fd.get(), 4) != 0) return Fd();
    return fd;
}

// Binding port 0 on the IPv6 loopback succeeds only where that address exists; the socket closes
// as soon as the temporary goes away.
bool ipv6_loopback_available() { return static_cast<bool>(hold_port(true, 0)); }

struct Answer {
    bool connected = false;
    std::string bytes;  // everything the app wrote before closing; empty = closed without answer
};

// One browser request to the loopback port; reads to the end (10 s as a hang guard).
Answer browse(const std::string& raw_request, bool v6 = false) {
    // An exchange that could not connect has no value, so connected is false and bytes is empty.
    auto bytes = loopback_exchange(kChatgptPort, raw_request, {.v6 = v6});
    return Answer{bytes.has_value(), bytes.value_or("")};
}

// A browser connection whose steps the test takes one at a time.
class Connection : public LoopbackConnection {
  public:
    // Connects at construction; sending, closing and reading are separate steps so the test can
    // order them across connections.
    explicit Connection(bool v6) : LoopbackConnection(kChatgptPort, v6) {}
    void get(const std::string& target) {
        (void)send("GET " + target + " HTTP/1.1\r\nHost: localhost:1455\r\n\r\n");
    }
    // Everything the app writes until it closes.
    Answer answer() { return Answer{connected(), read_to_end()}; }
};

// A minimal GET request whose only header is Host.
Answer get(const std::string& target, bool v6 = false) {
    return browse("GET " + target + " HTTP/1.1\r\nHost: localhost:1455\r\n\r\n", v6);
}

// With no CRLF, find returns npos and substr takes the whole string, so an empty answer gives "".
std::string status_line(const Answer& a) { return a.bytes.substr(0, a.bytes.find("\r\n")); }

class ChatGpt : public testing::Test {
  protected:
    // Every prompt shown to the fake person is denied.
    void SetUp() override { env.person.answer_all(PromptAnswer::deny); }

    // The service answers chatgpt.start and chatgpt.code with these messages (none: silence).
    void script(std::optional<json> authorize, std::optional<json> done) {
        // Each handler answers with the scripted message serialized, or with an empty vector,
        // which sends nothing. The message is captured by value, so it outlives the call to
        // script.
        env.svc.device_on("chatgpt.start", [authorize](const json&) {
            return authorize ? std::vector<std::string>{authorize->dump()}
                             : std::vector<std::string>{};
        });
        env.svc.device_on("chatgpt.code", [done](const json&) {
            return done ? std::vector<std::string>{done->dump()} : std::vector<std::string>{};
        });
    }
    static json authorize_message(std::string url = kSignInUrl) {
        return json{{"type", "chatgpt.authorize"}, {"url", std::move(url)}, {"state", kState}};
    }

    // Runs the sign-in flow on the environment's executor; the future yields the reply JSON the
    // flow ends with.
    std::future<json> start() {
        return boost::asio::co_spawn(env.runtime->executor(), chatgpt_sign_in(env.core),
                                     boost::asio::use_future);
    }
    // A function that returns json cannot use ASSERT, so a flow stuck for 30 s records a failure
    // and aborts instead of blocking forever in get.
    static json reply_of(std::future<json>& f) {
        if (f.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the flow did not end";
            std::abort();
        }
        return f.get();
    }
    // The shell's open_url call marks the moment the flow has opened the browser and is waiting
    // for the callback.
    bool browser_opened() {
        return env.shell.wait_for([](const ShellCall& c) { return c.op == "open_url"; }, 20s);
    }
    // Waits until the wait for the callback has begun.
    void wait_for_browser() { ASSERT_TRUE(browser_opened()); }

    // The callback's port is the machine's one 1455 (first, so it is let go last).
    MachineLock port_{kChatgptPortLock};
    RequestEnv env;
};

TEST_F(ChatGpt, ConnectsWithAndWithoutAnEmail) {
    // The service's done message is paired with the flow's reply. A non-string email becomes null,
    // a string "true" for ok is not a boolean and gives the generic failure, and the service's own
    // error text is passed through.
    for (const auto& [done, reply] : std::vector<std::pair<json, json>>{
             {json{{"type", "chatgpt.done"}, {"ok", true}, {"email", "ada@example.com"}},
              json{{"ok", true}, {"email", "ada@example.com"}}},
             {json{{"type", "chatgpt.done"}, {"ok", true}, {"email", 5}},
              json{{"ok", true}, {"email", nullptr}}},
             {json{{"type", "chatgpt.done"}, {"ok", "true"}},
              json{{"ok", false}, {"error", "ChatGPT couldn't be connected. Try again."}}},
             {json{{"type", "chatgpt.done"}, {"ok", false}, {"error", "Plan not eligible."}},
              json{{"ok", false}, {"error", "Plan not eligible."}}}}) {
        // Connects only when there is no bridge sender yet, so later rounds reuse the session.
        if (!env.core->bridge_tx.get()) {
            ASSERT_TRUE(env.connect());
        }
        env.shell.clear();
        script(authorize_message(), done);
        auto flow = start();
        wait_for_browser();
        const auto page = get(std::string("/auth/callback?code=c%2B1+x&state=") + kState);
        EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
        EXPECT_NE(page.bytes.find("<h1>ChatGPT is connected</h1>"), std::string::npos);
        EXPECT_EQ(reply_of(flow), reply) << done.dump();
        // The shell calls were cleared above, so entry 0 is this round's call, and it carries the
        // service's address unchanged.
        EXPECT_EQ(env.shell.calls("open_url").at(0).payload, kSignInUrl);
    }
    // What went to the service, in order and as bytes.
    auto start_msg = env.svc.wait_message(fake::type_is("chatgpt.start"), 5s);
    auto code_msg = env.svc.wait_message(fake::type_is("chatgpt.code"), 5s);
    ASSERT_TRUE(start_msg && code_msg);
    // The serialized object lists its keys in sorted order, not insertion order, so the exact
    // bytes can be compared.
    EXPECT_EQ(start_msg->dump(), R"({"consent":true,"type":"chatgpt.start"})");
    EXPECT_EQ(code_msg->dump(), R"({"code":"c+1 x","state":"st-123","type":"chatgpt.code"})");
    // The listeners are gone once the flow ends.
    EXPECT_FALSE(get("/auth/callback").connected);
}

TEST_F(ChatGpt, CallbackAnswersUntilAUsableOne) {
    ASSERT_TRUE(env.connect());
    script(authorize_message(), json{{"type", "chatgpt.done"}, {"ok", true}});
    auto flow = start();
    wait_for_browser();

    // Other paths: 404 with an empty body; the flow waits on.
    const auto favicon = get("/favicon.ico");
    // Every header is checked byte for byte, including Content-Length 0 and Connection: close.
    EXPECT_EQ(
        favicon.bytes,
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
        "Connection: close\r\nCache-Control: no-store\r\n\r\n");
    // The right state and code on the wrong path still give 404, so the path is judged before the
    // query.
    EXPECT_EQ(status_line(get("/auth/other?state=st-123&code=c")), "HTTP/1.1 404 Not Found");
    // A malformed percent escape gives 404, not the 400 old-link page.
    EXPECT_EQ(status_line(get("/auth/callback?x=%zz")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(status_line(browse("garbage\r\n\r\n")), "HTTP/1.1 404 Not Found");
    // Missing or old state: 400 with the old-link page.
    for (const std::string target : {"/auth/callback?code=c", "/auth/callback?code=c&state=old",
                                     "/auth/callback?state=ST-123&code=c"}) {
        // A missing state, a different state and one differing only in case all give 400.
        const auto old = get(target);
        EXPECT_EQ(status_line(old), "HTTP/1.1 400 Bad Request") << target;
        EXPECT_NE(old.bytes.find("<title>Brisko · This sign-in link is old</title>"),
                  std::string::npos);
        EXPECT_NE(old.bytes.find("Go back to Brisko and start again."), std::string::npos);
    }
    // Neither code nor error, and a connection that says nothing: closed without an answer.
    EXPECT_EQ(get(std::string("/auth/callback?state=") + kState).bytes, "");
    // Sends nothing: the app accepts the connection, then closes it without writing.
    const auto silent = browse("");
    EXPECT_TRUE(silent.connected);
    EXPECT_EQ(silent.bytes, "");
    // A zero wait polls the future without blocking.
    EXPECT_EQ(flow.wait_for(0s), std::future_status::timeout);

    const auto good = get(std::string("/auth/callback?state=") + kState + "&code=abc");
    EXPECT_EQ(status_line(good), "HTTP/1.1 200 OK");
    // A done message without an email gives a null email in the reply.
    EXPECT_EQ(reply_of(flow), (json{{"ok", true}, {"email", nullptr}}));
}

// An error parameter ends the flow even when a code is present. access_denied has its own text,
// and any other value, empty included, gets the generic one.
TEST_F(ChatGpt, CallbackErrorsEndTheFlow) {
    ASSERT_TRUE(env.connect());
    for (const auto& [error, text] : std::vector<std::pair<std::string, std::string>>{
             {"access_denied", "You cancelled the ChatGPT sign-in."},
             {"server_error", "ChatGPT didn't finish the sign-in."},
             {"", "ChatGPT didn't finish the sign-in."}}) {
        env.shell.clear();
        // The code message is never sent, so this scripted done reply is never used.
        script(authorize_message(), json{{"ok", true}});
        auto flow = start();
        wait_for_browser();
        const auto page =
            get(std::string("/auth/callback?state=") + kState + "&code=c&error=" + error);
        EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
        EXPECT_NE(page.bytes.find("<h1>ChatGPT wasn't connected</h1>"), std::string::npos);
        EXPECT_NE(page.bytes.find("Nothing changed. Go back to Brisko to try again."),
                  std::string::npos);
        EXPECT_EQ(reply_of(flow), (json{{"ok", false}, {"error", text}}));
    }
    // No round sent a code to the service.
    EXPECT_FALSE(env.svc.wait_message(fake::type_is("chatgpt.code"), 50ms));
}

TEST_F(ChatGpt, CancelAndTimeOut) {
    ASSERT_TRUE(env.connect());
    script(authorize_message(), json{{"ok", true}});
    auto cancelled = start();
    wait_for_browser();
    // The cancel reaches only a wait that is going on.
    ASSERT_TRUE(eventually([&] {
        // notify_waiters wakes only a wait already in progress, so it is repeated until the flow
        // notices. A notify sent before the wait begins is lost.
        env.core->sign_in_cancel.notify_waiters();
        return cancelled.wait_for(1ms) == std::future_status::ready;
    }));
    EXPECT_EQ(reply_of(cancelled), (json{{"ok", false}, {"error", "Sign-in cancelled."}}));
    // A cancelled flow has closed its listeners, so the connection is refused.
    EXPECT_FALSE(get("/auth/callback").connected);

    // 600 s pass: that one wait is made short.
    RequestEnv fast(RequestEnvOptions{.overrides = {{kChatgptCallbackLimit, 100ms}}});
    ASSERT_TRUE(fast.connect());
    fast.svc.device_on("chatgpt.start", [](const json&) {
        return std::vector<std::string>{authorize_message().dump()};
    });
    auto timed_out = boost::asio::co_spawn(fast.runtime->executor(), chatgpt_sign_in(fast.core),
                                           boost::asio::use_future);
    EXPECT_EQ(reply_of(timed_out),
              (json{{"ok", false}, {"error", "The ChatGPT sign-in timed out. Try again."}}));
}

// Each answer to chatgpt.start that the flow cannot use ends it with the given error and without
// opening the browser. Plain http to a non-loopback host, a non-web scheme, a non-string state and
// a missing url are all refused, and an error field on an authorize message is ignored.
TEST_F(ChatGpt, TheServiceAnswersOtherwise) {
    struct Case {
        const char* name;
        std::optional<json> authorize;
        std::string error;
        bool opens_browser = false;
    };
    const std::string couldnt = "Brisko couldn't start the ChatGPT sign-in.";
    const std::vector<Case> cases = {
        {"done with error", json{{"type", "chatgpt.done"}, {"ok", false}, {"error", "No plan."}},
         "No plan."},
        {"done without error", json{{"type", "chatgpt.done"}, {"ok", false}}, couldnt},
        {"authorize without url",
         json{{"type", "chatgpt.authorize"}, {"state", kState}, {"error", "ignored"}}, couldnt},
        {"authorize with a number state",
         json{{"type", "chatgpt.authorize"}, {"url", kSignInUrl}, {"state", 1}}, couldnt},
        {"plain http elsewhere", authorize_message("http://auth.chatgpt.test/authorize"), couldnt},
        {"not a web address", authorize_message("file:///etc/passwd"), couldnt},
        {"no answer", std::nullopt, "Brisko didn't answer. Try again."},
    };
    ASSERT_TRUE(env.connect());
    for (const auto& c : cases) {
        env.shell.clear();
        // With no done message scripted, an unusable start answer is the only way these flows can
        // end.
        script(c.authorize, std::nullopt);
        auto flow = start();
        EXPECT_EQ(reply_of(flow), (json{{"ok", false}, {"error", c.error}})) << c.name;
        EXPECT_TRUE(env.shell.calls("open_url").empty()) << c.name;
    }
}

// Plain http is allowed to a loopback host, so the URL reaches the opener. The opener's failure
// text is appended to the reply.
TEST_F(ChatGpt, LoopbackHttpAddressIsOpenedAndOpenerFailuresReported) {
    ASSERT_TRUE(env.connect());
    env.shell.on_open_url = [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no browser installed"));
    };
    script(authorize_message("http://127.0.0.1:9/authorize"), std::nullopt);
    auto flow = start();
    EXPECT_EQ(reply_of(flow),
              (json{{"ok", false}, {"error", "Couldn't open your browser: no browser installed"}}));
    EXPECT_EQ(env.shell.calls("open_url").at(0).payload, "http://127.0.0.1:9/authorize");
}

// The flow ends at once without a device session, and the waiter slot keeps the waiter it set.
TEST_F(ChatGpt, NotConnected) {
    auto flow = start();
    EXPECT_EQ(reply_of(flow),
              (json{{"ok", false},
                    {"error",
                     "This laptop isn't connected to Brisko right now. Try again in a moment."}}));
    EXPECT_TRUE(env.shell.calls("open_url").empty());
    EXPECT_TRUE(
        chatgpt_state(*env.core).waiter.lock()->has_value());  // the new waiter stays in the slot
}

TEST_F(ChatGpt, PortTakenOnBothAddresses) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
    auto v4 = hold_port(false, kChatgptPort);
    auto v6 = hold_port(true, kChatgptPort);
    ASSERT_TRUE(v4 && v6) << "port 1455 is in use by something else";
    ASSERT_TRUE(env.connect());
    script(authorize_message(), json{{"ok", true}});
    auto flow = start();
    EXPECT_EQ(reply_of(flow),
              (json{{"ok", false},
                    {"error",
                     "Another app is using port 1455 (often the Codex app or CLI signing in). "
                     "Close it, or use a code instead."}}));
    EXPECT_FALSE(env.svc.wait_message(fake::type_is("chatgpt.start"), 50ms));
}

// Another local user may hold the fixed port on one loopback address. The flow goes on only when
// the browser cannot come back there: when the redirect address in the sign-in address names
// just the other one. localhost, or no redirect address at all, may reach either.
TEST_F(ChatGpt, PortTakenOnOneAddressOnly) {
    // Each case holds one address. The flow proceeds only when the redirect names a literal
    // address of the other family. localhost, a redirect to the held address, no redirect, or one
    // that cannot be parsed all give the port-taken error.
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
    struct Case {
        const char* name;
        bool hold_v6;          // else 127.0.0.1 is held
        std::string redirect;  // "" : the sign-in address names none
        bool goes_on;
    };
    const std::string taken =
        "Another app is using port 1455 (often the Codex app or CLI signing in). Close it, or use "
        "a code instead.";
    const std::vector<Case> cases = {
        {"v4 held, redirect to [::1]", false, "http://[::1]:1455/auth/callback", true},
        {"v6 held, redirect to 127.0.0.1", true, "http://127.0.0.1:1455/auth/callback", true},
        {"v4 held, redirect to localhost", false, "http://localhost:1455/auth/callback", false},
        {"v6 held, redirect to localhost", true, "http://localhost:1455/auth/callback", false},
        {"v4 held, redirect to 127.0.0.1", false, "http://127.0.0.1:1455/auth/callback", false},
        {"v4 held, no redirect", false, "", false},
        {"v4 held, redirect not a URL", false, "::", false},
    };
    ASSERT_TRUE(env.connect());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = hold_port(c.hold_v6, kChatgptPort);
        ASSERT_TRUE(held) << "port 1455 is in use by something else";
        env.shell.clear();
        std::string url = kSignInUrl;
        // The redirect is form-encoded into the sign-in URL's query, where the flow reads it.
        if (!c.redirect.empty()) url += "&redirect_uri=" + net::form_encode_component(c.redirect);
        script(authorize_message(url),
               json{{"type", "chatgpt.done"}, {"ok", true}, {"email", "a@b.c"}});
        auto flow = start();
        if (c.goes_on) {
            wait_for_browser();
            EXPECT_EQ(
                status_line(get(std::string("/auth/callback?code=k&state=") + kState, !c.hold_v6)),
                "HTTP/1.1 200 OK");
            EXPECT_EQ(reply_of(flow), (json{{"ok", true}, {"email", "a@b.c"}}));
        } else {
            EXPECT_EQ(reply_of(flow), (json{{"ok", false}, {"error", taken}}));
            EXPECT_TRUE(env.shell.calls("open_url").empty()) << "the browser was opened";
        }
    }
}

TEST_F(ChatGpt, ConnectionsWaitingOnBothListenersAreEachAnswered) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
    // A silent first connection holds the one-at-a-time loop in its read for as long as it stays
    // open, so the next two queue up, one on each listener, and are found ready together.
    RequestEnv held(
        RequestEnvOptions{.overrides = {{kLoopbackReadLimit, 20s}, {kChatgptCallbackLimit, 30s}}});
    ASSERT_TRUE(held.connect());
    held.svc.device_on("chatgpt.start", [](const json&) {
        return std::vector<std::string>{authorize_message().dump()};
    });
    held.svc.device_on("chatgpt.code", [](const json&) {
        return std::vector<std::string>{json{{"type", "chatgpt.done"}, {"ok", true}}.dump()};
    });
    auto flow = boost::asio::co_spawn(held.runtime->executor(), chatgpt_sign_in(held.core),
                                      boost::asio::use_future);
    ASSERT_TRUE(held.shell.wait_for([](const ShellCall& c) { return c.op == "open_url"; }, 20s));

    Connection silent(false);
    Connection on_v4(false);
    Connection on_v6(true);
    ASSERT_TRUE(silent.connected() && on_v4.connected() && on_v6.connected());
    on_v4.get("/favicon.ico");
    on_v6.get("/auth/callback?code=c");
    // Closing the silent connection ends the read it holds, and both queued connections are then
    // answered.
    silent.close();
    EXPECT_EQ(status_line(on_v4.answer()), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(status_line(on_v6.answer()), "HTTP/1.1 400 Bad Request");

    EXPECT_EQ(status_line(get(std::string("/auth/callback?code=k&state=") + kState, true)),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(reply_of(flow), (json{{"ok", true}, {"email", nullptr}}));
}

// A second chatgpt.start request takes over the waiter. The first ends with the no-answer error
// long before its 20 s limit, and only the second receives the done message.
TEST_F(ChatGpt, ANewRequestReplacesTheWaiter) {
    ASSERT_TRUE(env.connect());
    auto first = boost::asio::co_spawn(
        env.runtime->executor(),
        bridge_request(*env.core, json{{"type", "chatgpt.start"}, {"consent", true}}, 20s),
        boost::asio::use_future);
    ASSERT_TRUE(env.svc.wait_message(fake::type_is("chatgpt.start"), 10s));
    auto second = boost::asio::co_spawn(
        env.runtime->executor(),
        bridge_request(*env.core, json{{"type", "chatgpt.start"}, {"consent", true}}, 20s),
        boost::asio::use_future);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), std::unexpected(std::string("Brisko didn't answer. Try again.")));
    ASSERT_TRUE(env.svc.wait_message(fake::type_is("chatgpt.start"), 10s));
    // A done message pushed by the service without a request goes to the waiter now in the slot,
    // which belongs to the second request.
    ASSERT_TRUE(env.svc.device_send_json(json{{"type", "chatgpt.done"}, {"ok", true}}));
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get(), (json{{"type", "chatgpt.done"}, {"ok", true}}));
}

TEST(ChatGptPieces, QueryParamSafeUrlAndTarget) {
    const std::string url = "http://localhost/auth/callback?a=1&code=x+y%2Fz&a=2&e&state=%E2%9C%93";
    // With a repeated name, the first occurrence wins.
    EXPECT_EQ(query_param(url, "a"), "1");
    EXPECT_EQ(query_param(url, "code"), "x y/z");
    // A name without "=" gives an empty string, not nullopt.
    EXPECT_EQ(query_param(url, "e"), "");
    EXPECT_EQ(query_param(url, "state"), "✓");
    EXPECT_EQ(query_param(url, "missing"), std::nullopt);
    EXPECT_EQ(query_param("http://localhost/auth/callback", "a"), std::nullopt);
    // Names are percent-decoded before they are compared, so "c%6Fde" matches "code".
    EXPECT_EQ(query_param("http://localhost/?c%6Fde=1", "code"), "1");

    // https is safe for any host and its scheme is matched without regard to case. http is safe
    // only for 127.x.x.x, [::1] and localhost. Other schemes, an https URL without a host, and
    // text that is not a URL are refused.
    for (const auto& [u, safe] :
         std::vector<std::pair<std::string, bool>>{{"https://auth.openai.test/x?y=1", true},
                                                   {"HTTPS://auth.test/", true},
                                                   {"http://127.0.0.1:8080/a", true},
                                                   {"http://127.9.9.9/a", true},
                                                   {"http://[::1]:5/a", true},
                                                   {"http://localhost/a", true},
                                                   {"http://auth.test/a", false},
                                                   {"http://10.0.0.1/a", false},
                                                   {"javascript:alert(1)", false},
                                                   {"file:///etc/passwd", false},
                                                   {"https:///nohost", false},
                                                   {"not a url", false},
                                                   {"", false}}) {
        EXPECT_EQ(safe_sign_in_url(u), safe) << u;
    }

    // The target is the second token of the first line, and a tab also separates tokens.
    EXPECT_EQ(loopback_request_target("GET /auth/callback?x HTTP/1.1\r\nHost: a\r\n"),
              "/auth/callback?x");
    EXPECT_EQ(loopback_request_target("GET\t/a\r\n"), "/a");
    // A line break before any target gives nullopt.
    EXPECT_EQ(loopback_request_target("GET\r\n/a b\r\n"), std::nullopt);
    // Bytes that are not valid UTF-8 become U+FFFD (EF BF BD), and the space after them ends the
    // target.
    EXPECT_EQ(loopback_request_target(std::string("\xff\xfe /p\xff q")), "/p\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brisko::test
