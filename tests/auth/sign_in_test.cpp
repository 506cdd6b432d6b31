// The browser sign-in against a scripted token endpoint: the loopback listener's answers, the
// race of callback, deep link, cancel and time limit, and the status and error it leaves.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <future>
#include <map>
#include <thread>

#include "auth/answer_page.h"
#include "auth/oidc.h"
#include "auth/sign_in_state.h"
#include "auth_test_support.h"
#include "fake_service.h"
#include "loopback_client.h"
#include "net/form.h"
#include "testing/eventually.h"

namespace brisko::test {
namespace {

using fake::FakeService;
using fake::Reply;
using namespace std::chrono_literals;

using SignInResult = std::expected<void, AuthError>;

const std::string kSignedInPage = answer_page(
    "You're signed in", "Brisko on this computer is connected. You can close this tab.");
const std::string kNotFinishedPage =
    answer_page("Sign-in didn't finish", "Go back to the Brisko app and try again.");
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The query pairs of the authorization URL the app opened.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return out;
    for (const auto& p : parsed->params()) out[p.key] = p.value;
    return out;
}

std::optional<unsigned short> port_of(const std::string& redirect_uri) {
    auto parsed = boost::urls::parse_uri(redirect_uri);
    if (!parsed || !parsed->has_port()) return std::nullopt;
    return static_cast<unsigned short>(parsed->port_number());
}

// The browser at the loopback listener: the whole answer, empty when nothing listened.
std::string browser_exchange(unsigned short port, const std::string& request) {
    return loopback_exchange(port, request).value_or("");
}

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

// A sign-in started on the runtime, with the authorization URL the app opened.
struct Started {
    std::future<SignInResult> result;
    std::map<std::string, std::string> query;
    unsigned short port = 0;
};

Started start_sign_in(AuthHarness& h) {
    auto opened = std::make_shared<std::promise<std::string>>();
    h.shell.on_open_url = [opened](const std::string& url) -> std::expected<void, std::string> {
        opened->set_value(url);
        return {};
    };
    Started s;
    s.result = h.start(run_oidc_sign_in(h.core));
    auto url = opened->get_future();
    if (url.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the browser was not opened";
        return s;
    }
    s.query = query_of(url.get());
    s.port = port_of(s.query["redirect_uri"]).value_or(0);
    return s;
}

SignInResult finish(Started& s) {
    if (s.result.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the sign-in did not end";
        std::abort();
    }
    return s.result.get();
}

// Cancels are not remembered: repeat until the waiting sign-in took one.
void cancel_until_done(AuthHarness& h, Started& s) {
    while (s.result.wait_for(5ms) != std::future_status::ready)
        h.core->sign_in_cancel.notify_waiters();
}

TEST(Pkce, MatchesTheRfc7636Example) {
    const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                    125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                    191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    const std::string verifier =
        base64url_no_pad(std::string_view(reinterpret_cast<const char*>(octets), sizeof octets));
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(code_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(base64url_no_pad(""), "");
    EXPECT_EQ(base64url_no_pad("\xfb\xff"), "-_8");
}

TEST(Pkce, RandomTokensHaveTheirLengthsAndTheUrlSafeAlphabet) {
    auto url_safe = [](const std::string& s) {
        return s.find_first_not_of(
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
               std::string::npos;
    };
    for (auto [bytes, chars] : {std::pair{48u, 64u}, std::pair{24u, 32u}}) {
        auto a = random_token(bytes), b = random_token(bytes);
        EXPECT_EQ(a.size(), chars);
        EXPECT_TRUE(url_safe(a)) << a;
        EXPECT_NE(a, b);
    }
}

TEST(ParseCallback, ReadsTheLastCodeAndStateOfAUrlOrTarget) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> expect;
    };
    const std::vector<Case> cases = {
        {"/callback?code=c1&state=s1", std::pair{"c1", "s1"}},
        {"brisko://auth/callback?code=a+b%2F&state=x", std::pair{"a b/", "x"}},
        {"/callback?code=1&code=2&state=s&state=t", std::pair{"2", "t"}},
        {"/callback?state=s", std::nullopt},
        {"/callback?code=c", std::nullopt},
        {"/callback", std::nullopt},
        // Read as a browser's form-encoded query: lenient, nothing refused.
        {"/callback?code=%zz&state=s", std::pair{"%zz", "s"}},
        {"/callback?code&state=s", std::pair{"", "s"}},
        {"/callback?code=a|b&state=s#frag", std::pair{"a|b", "s"}},
        {"/callback?&&code=c&state=s%", std::pair{"c", "s%"}},
        {"\x01\xff not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_callback(c.text), c.expect) << c.text;
}

TEST(SignIn, OpensTheAuthorizationUrlWithPkceAndALoopbackRedirect) {
    AuthHarness h;
    auto s = start_sign_in(h);
    EXPECT_EQ(current_status(*h.core), Status::signing_in);
    EXPECT_EQ(s.query["client_id"], "brisko-desktop");
    EXPECT_EQ(s.query["response_type"], "code");
    EXPECT_EQ(s.query["scope"], "openid email profile");
    EXPECT_EQ(s.query["code_challenge_method"], "S256");
    EXPECT_EQ(s.query["code_challenge"].size(), 43u);
    EXPECT_EQ(s.query["state"].size(), 32u);
    EXPECT_EQ(s.query["redirect_uri"], "http://127.0.0.1:" + std::to_string(s.port) + "/callback");
    auto url = h.shell.calls("open_url").at(0).payload;
    EXPECT_TRUE(
        url.starts_with("http://127.0.0.1:9/realms/brisko/protocol/openid-connect/auth?"
                        "client_id=brisko-desktop&response_type=code&redirect_uri=http%3A%2F%"
                        "2F127.0.0.1%3A"))
        << url;
    EXPECT_NE(url.find("&scope=openid+email+profile&code_challenge="), std::string::npos);
    cancel_until_done(h, s);
}

// What the listener answers and how the sign-in ends, per browser behaviour. `{state}` in a
// request is replaced with the sign-in's own state.
struct LoopbackCase {
    std::string name;
    std::vector<std::string> requests;  // one connection each; "" stays silent
    std::vector<std::string> answers;   // what each connection gets back; "*": not checked
    std::string error;                  // the sign-in's error text
};

void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.name; }

std::vector<LoopbackCase> loopback_cases() {
    return {
        {"callback_without_code",
         {get("/callback?state={state}")},
         {callback_answer("200 OK", kNotFinishedPage)},
         "the browser didn't send a sign-in code"},
        {"callback_with_provider_error",
         {get("/callback?error=access_denied&state={state}")},
         {callback_answer("200 OK", kNotFinishedPage)},
         "the browser didn't send a sign-in code"},
        // A connection that sends nothing is closed unanswered; the callback after it decides.
        {"silent_connection_then_callback_without_code",
         {"", get("/callback?state={state}")},
         {"", callback_answer("200 OK", kNotFinishedPage)},
         "the browser didn't send a sign-in code"},
    };
}

class Loopback : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(Loopback, AnswersTheBrowserAndEndsTheSignIn) {
    const auto& c = GetParam();
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    h.core->sign_in_error.set("an old error");
    auto s = start_sign_in(h);
    ASSERT_NE(s.port, 0);
    EXPECT_EQ(h.core->sign_in_error.get(), std::nullopt);  // emptied at the start
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
        std::string req = c.requests[i];
        if (auto at = req.find("{state}"); at != std::string::npos)
            req.replace(at, 7, s.query["state"]);
        auto answer = browser_exchange(s.port, req);
        if (c.answers[i] != "*") {
            EXPECT_EQ(answer, c.answers[i]) << "connection " << i;
        }
    }
    auto result = finish(s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(auth_error_text(result.error()), c.error);
    EXPECT_EQ(h.core->sign_in_error.get(), c.error);
    EXPECT_EQ(current_status(*h.core), Status::signed_out);
    EXPECT_EQ(svc.count("POST", FakeService::kTokenPath), 0u);
    EXPECT_EQ(sign_in_state(*h.core).callback.lock()->has_value(), false);
}

INSTANTIATE_TEST_SUITE_P(Browser, Loopback, ::testing::ValuesIn(loopback_cases()),
                         [](const auto& info) { return info.param.name; });

// Any local process can reach the listener. What does not carry this sign-in's state (or is no
// callback at all) is answered and passed over: the sign-in waits on for the browser, whose
// callback then completes it.
struct PassedOverCase {
    std::string name;
    std::string request;  // `{state}` is the sign-in's own
    std::string answer;   // "*": not checked (the app may close on unread bytes)
};

void PrintTo(const PassedOverCase& c, std::ostream* os) { *os << c.name; }

const std::string kBadRequestPage = callback_answer("400 Bad Request", kNotFinishedPage);

std::vector<PassedOverCase> passed_over_cases() {
    return {
        {"other_path", get("/favicon.ico"), kNotFound},
        {"binary_junk", "\x16\x03\x01 binary junk\r\n\r\n", kNotFound},
        {"wrong_state", get("/callback?code=c&state=wrong"), kBadRequestPage},
        {"missing_state", get("/callback?code=c"), kBadRequestPage},
        {"state_of_another_case", get("/callback?code=c&state={STATE}"), kBadRequestPage},
        {"error_with_wrong_state", get("/callback?error=access_denied&state=x"), kBadRequestPage},
        {"longer_path", get("/callbackZZZ?code=c&state={state}"), kNotFound},
        {"path_below", get("/callback/x?code=c&state={state}"), kNotFound},
        // The head never ends within the read limit of 8 KiB: the state beyond it is not read.
        {"huge_request",
         "GET /callback?pad=" + std::string(100'000, 'A') +
             "&code=c&state={state} HTTP/1.1\r\n\r\n",
         "*"},
    };
}

class PassedOver : public ::testing::TestWithParam<PassedOverCase> {};

TEST_P(PassedOver, TheSignInWaitsOnForTheBrowsersCallback) {
    const auto& c = GetParam();
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.on("POST", FakeService::kTokenPath,
           Reply::json(200, {{"access_token", "at-1"}, {"refresh_token", "rt-1"}}));
    auto s = start_sign_in(h);
    ASSERT_NE(s.port, 0);
    std::string req = c.request;
    if (auto at = req.find("{state}"); at != std::string::npos)
        req.replace(at, 7, s.query["state"]);
    if (auto at = req.find("{STATE}"); at != std::string::npos) {
        std::string upper = s.query["state"];
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (upper == s.query["state"]) upper += "x";
        req.replace(at, 7, upper);
    }
    auto answer = browser_exchange(s.port, req);
    if (c.answer != "*") {
        EXPECT_EQ(answer, c.answer);
    }
    EXPECT_EQ(s.result.wait_for(0s), std::future_status::timeout) << "the sign-in ended";
    EXPECT_EQ(current_status(*h.core), Status::signing_in);

    EXPECT_EQ(browser_exchange(s.port, get("/callback?code=right&state=" + s.query["state"])),
              callback_answer("200 OK", kSignedInPage));
    auto result = finish(s);
    ASSERT_TRUE(result.has_value()) << auth_error_text(result.error());
    EXPECT_EQ(h.core->sign_in_error.get(), std::nullopt);
    ASSERT_EQ(svc.count("POST", FakeService::kTokenPath), 1u);
    EXPECT_EQ(svc.requests("POST", FakeService::kTokenPath).at(0).form()["code"], "right");
}

INSTANTIATE_TEST_SUITE_P(LocalProcess, PassedOver, ::testing::ValuesIn(passed_over_cases()),
                         [](const auto& info) { return info.param.name; });

// Connections are served side by side: idle ones, more of them than are served at once, each
// with the full read limit of 5 s, never hold up the browser's callback behind them.
TEST(SignIn, IdleConnectionsDoNotDelayTheCallback) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    h.clock = std::make_shared<TestClock>();  // the real 5 s limit for each connection
    h.core->clock = h.clock;
    svc.on("POST", FakeService::kTokenPath,
           Reply::json(200, {{"access_token", "at-1"}, {"refresh_token", "rt-1"}}));
    auto s = start_sign_in(h);
    std::vector<LoopbackConnection> idle;
    for (int i = 0; i < 20; ++i) {
        idle.emplace_back(s.port);
        ASSERT_TRUE(idle.back().connected());
    }
    const auto began = std::chrono::steady_clock::now();
    // Served one after another, 20 idle connections would hold it for 100 s; the guard is 4 s.
    EXPECT_EQ(
        loopback_exchange(s.port, get("/callback?code=c&state=" + s.query["state"]), {.guard = 4s}),
        callback_answer("200 OK", kSignedInPage));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
    auto result = finish(s);
    ASSERT_TRUE(result.has_value()) << auth_error_text(result.error());
    // The end of the sign-in closes the idle ones unanswered.
    for (auto& c : idle) EXPECT_EQ(c.read_to_end(), "");
}

// A request line that comes in two TCP pieces is read whole.
TEST(SignIn, ARequestInPiecesIsReadWhole) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    h.clock = std::make_shared<TestClock>();
    h.core->clock = h.clock;
    svc.on("POST", FakeService::kTokenPath,
           Reply::json(200, {{"access_token", "at-1"}, {"refresh_token", "rt-1"}}));
    auto s = start_sign_in(h);
    LoopbackConnection browser(s.port);
    ASSERT_TRUE(browser.connected());
    ASSERT_TRUE(browser.send("GET /callback?code=c&sta"));
    // Not a wait for the app: time for the first piece to arrive alone.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(browser.send("te=" + s.query["state"] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(browser.send("\r\n"));
    EXPECT_EQ(browser.read_to_end(), callback_answer("200 OK", kSignedInPage));
    auto result = finish(s);
    ASSERT_TRUE(result.has_value()) << auth_error_text(result.error());
    EXPECT_EQ(svc.requests("POST", FakeService::kTokenPath).at(0).form()["code"], "c");
}

TEST(SignIn, CompletesThroughTheLoopbackAndWakesTheConnectionLoop) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.on("POST", FakeService::kTokenPath,
           Reply::json(200,
                       {{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_in", 600}}));
    // Work that waits for a sign-in (the meeting settings) is woken too.
    auto signed_in = h.start([](std::shared_ptr<Core> c) -> boost::asio::awaitable<int> {
        co_await sign_in_state(*c).signed_in.wait();
        co_return 0;
    }(h.core));
    ASSERT_TRUE(eventually([&] { return sign_in_state(*h.core).signed_in.waiting() == 1; }));
    auto s = start_sign_in(h);
    EXPECT_EQ(browser_exchange(s.port, get("/callback?code=the-code&state=" + s.query["state"])),
              callback_answer("200 OK", kSignedInPage));
    auto result = finish(s);
    ASSERT_TRUE(result.has_value()) << auth_error_text(result.error());
    EXPECT_EQ(current_status(*h.core), Status::connecting);
    EXPECT_EQ(h.core->refresh_token.get(), "rt-1");
    EXPECT_EQ(h.stored(), "rt-1");
    EXPECT_EQ(h.core->token_set.get()->expires_at, h.clock->now_secs() + 600);

    auto form = svc.requests("POST", FakeService::kTokenPath).at(0);
    EXPECT_EQ(form.body.substr(0, form.body.find("&code_verifier=")),
              "grant_type=authorization_code&client_id=brisko-desktop&code=the-code&redirect_uri=" +
                  net::form_encode_component(s.query["redirect_uri"]));
    auto verifier = form.form()["code_verifier"];
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_EQ(code_challenge(verifier), s.query["code_challenge"]);

    EXPECT_EQ(signed_in.wait_for(20s), std::future_status::ready);
    // The wake-up waits for the connection loop even though nobody listened yet.
    h.run([](std::shared_ptr<Core> c) -> boost::asio::awaitable<int> {
        co_await c->wake_bridge.wait();
        co_return 0;
    }(h.core));
    // signing_in, then connecting: one state event each.
    EXPECT_EQ(h.shell.events("state-changed").size(), 2u);
}

TEST(SignIn, AConnectionClosedWithoutARequestLeavesTheWaitOpen) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.on("POST", FakeService::kTokenPath,
           Reply::json(200, {{"access_token", "at-1"}, {"refresh_token", "rt-1"}}));
    auto s = start_sign_in(h);
    // A port probe or a browser's unused pre-connection: connected, then closed at once.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_EQ(browser_exchange(s.port, get("/callback?code=c&state=" + s.query["state"])),
              callback_answer("200 OK", kSignedInPage));
    auto result = finish(s);
    EXPECT_TRUE(result.has_value());
}

TEST(SignIn, AnIdleConnectionIsClosedAndTheCallbackAfterItSignsIn) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.on("POST", FakeService::kTokenPath,
           Reply::json(200, {{"access_token", "at-1"}, {"refresh_token", "rt-1"}}));
    auto s = start_sign_in(h);
    // A browser's spare pre-connection: opened first, then it never sends a byte.
    LoopbackConnection idle(s.port);
    ASSERT_TRUE(idle.connected());
    // The callback is served beside it; the idle one is closed unanswered.
    EXPECT_EQ(browser_exchange(s.port, get("/callback?code=c&state=" + s.query["state"])),
              callback_answer("200 OK", kSignedInPage));
    EXPECT_EQ(idle.read_to_end(), "");  // closed without an answer
    auto result = finish(s);
    ASSERT_TRUE(result.has_value()) << auth_error_text(result.error());
    EXPECT_EQ(current_status(*h.core), Status::connecting);
    EXPECT_EQ(h.core->sign_in_error.get(), std::nullopt);
    EXPECT_EQ(svc.requests("POST", FakeService::kTokenPath).at(0).form()["code"], "c");
}

TEST(SignIn, AFailedCodeExchangeSignsOutWithTheProvidersText) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.on("POST", FakeService::kTokenPath, Reply::text(400, "invalid_grant"));
    auto s = start_sign_in(h);
    browser_exchange(s.port, get("/callback?code=c&state=" + s.query["state"]));
    auto result = finish(s);
    ASSERT_FALSE(result.has_value());
    const std::string text = "the sign-in was refused (400 Bad Request): invalid_grant";
    EXPECT_EQ(auth_error_text(result.error()), text);
    EXPECT_EQ(h.core->sign_in_error.get(), text);
    EXPECT_EQ(current_status(*h.core), Status::signed_out);
    EXPECT_FALSE(h.core->refresh_token.get().has_value());
}

TEST(SignIn, CancelLeavesNoErrorAndTimeOutDoes) {
    {
        AuthHarness h;
        auto s = start_sign_in(h);
        cancel_until_done(h, s);
        auto result = finish(s);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, AuthError::Kind::Cancelled);
        EXPECT_EQ(auth_error_text(result.error()), "sign-in cancelled");
        EXPECT_EQ(h.core->sign_in_error.get(), std::nullopt);
        EXPECT_EQ(current_status(*h.core), Status::signed_out);
    }
    {
        AuthHarness h;
        h.clock = std::make_shared<TestClock>(6000, 0);  // 600 s in 100 ms
        h.core->clock = h.clock;
        auto s = start_sign_in(h);
        auto result = finish(s);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(auth_error_text(result.error()), "sign-in timed out; try again");
        EXPECT_EQ(h.core->sign_in_error.get(), "sign-in timed out; try again");
        EXPECT_EQ(current_status(*h.core), Status::signed_out);
    }
}

TEST(SignIn, ASecondSignInIsRefusedWhileOneIsOpen) {
    AuthHarness h;
    h.core->sign_in_error.set(std::nullopt);
    auto s = start_sign_in(h);
    h.core->sign_in_error.set("kept");
    auto second = h.run(run_oidc_sign_in(h.core));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(auth_error_text(second.error()), "a sign-in is already open in your browser");
    EXPECT_EQ(current_status(*h.core), Status::signing_in);
    EXPECT_EQ(h.core->sign_in_error.get(), "kept");
    EXPECT_EQ(h.shell.calls("open_url").size(), 1u);
    cancel_until_done(h, s);
}

// Many sign-ins started together: exactly one opens the browser.
TEST(SignIn, ConcurrentStartsOpenOneSignIn) {
    AuthHarness h;
    h.shell.on_open_url = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    std::vector<std::future<SignInResult>> all;
    for (int i = 0; i < 8; ++i) all.push_back(h.start(run_oidc_sign_in(h.core)));
    ASSERT_TRUE(h.shell.wait_for([](const ShellCall& c) { return c.op == "open_url"; }));
    int refused = 0;
    for (auto& f : all) {
        if (f.wait_for(100ms) == std::future_status::ready) {
            auto r = f.get();
            EXPECT_EQ(auth_error_text(r.error()), "a sign-in is already open in your browser");
            ++refused;
        }
    }
    EXPECT_EQ(refused, 7);
    EXPECT_EQ(h.shell.calls("open_url").size(), 1u);
    // The cancel is sent again until the waiting sign-in has seen it.
    EXPECT_TRUE(eventually(
        [&] {
            if (h.core->status.get() != Status::signing_in) return true;
            h.core->sign_in_cancel.notify_waiters();
            return false;
        },
        20s, 5ms));
}

TEST(DeepLink, CompletesASignInWaitingOnTheLoopback) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.on("POST", FakeService::kTokenPath,
           Reply::json(200, {{"access_token", "at-1"}, {"refresh_token", "rt-1"}}));
    on_deep_link(*h.core, {"brisko://auth/callback?code=early&state=x"});  // nobody waits: ignored
    auto s = start_sign_in(h);
    // Garbage in a batch drops the whole batch; other links are passed over.
    on_deep_link(*h.core,
                 {"brisko://auth/callback?code=c&state=" + s.query["state"], "::not a url"});
    EXPECT_EQ(s.result.wait_for(50ms), std::future_status::timeout);
    on_deep_link(*h.core,
                 {"brisko://settings", "BRISKO://auth/callback?code=c&state=" + s.query["state"],
                  "brisko://auth/callback?code=second&state=" + s.query["state"]});
    auto result = finish(s);
    ASSERT_TRUE(result.has_value()) << auth_error_text(result.error());
    auto form = svc.requests("POST", FakeService::kTokenPath).at(0).form();
    EXPECT_EQ(form["code"], "c");
    EXPECT_EQ(form["redirect_uri"], s.query["redirect_uri"]);  // the loopback one
    EXPECT_EQ(current_status(*h.core), Status::connecting);
}

// A second launch with a link is something any local process can do: a link that is not the
// exact callback, or that lacks this sign-in's state, is passed over and the sign-in waits on.
TEST(DeepLink, OnlyTheExactCallbackWithThisSignInsStateIsTaken) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.on("POST", FakeService::kTokenPath,
           Reply::json(200, {{"access_token", "at-1"}, {"refresh_token", "rt-1"}}));
    auto s = start_sign_in(h);
    const std::string state = s.query["state"];
    for (const std::string& link : std::vector<std::string>{
             "brisko://auth/callback?code=c&state=other",
             "brisko://auth/callback?code=c",
             "brisko://auth/callbackZZZ?code=c&state=" + state,
             "brisko://auth/callback/x?code=c&state=" + state,
             "brisko://auth.evil/callback?code=c&state=" + state,
             "brisko://user@auth/callback?code=c&state=" + state,
             "brisko://auth:1/callback?code=c&state=" + state,
             "brisko:auth/callback?code=c&state=" + state,
             "briskox://auth/callback?code=c&state=" + state,
         }) {
        on_deep_link(*h.core, {link});
        EXPECT_EQ(s.result.wait_for(20ms), std::future_status::timeout) << link;
    }
    EXPECT_EQ(current_status(*h.core), Status::signing_in);
    on_deep_link(*h.core, {"brisko://AUTH/callback?code=good&state=" + state});
    auto result = finish(s);
    ASSERT_TRUE(result.has_value()) << auth_error_text(result.error());
    EXPECT_EQ(svc.requests("POST", FakeService::kTokenPath).at(0).form()["code"], "good");
}

TEST(SignIn, ABrowserThatCannotOpenStillWaits) {
    AuthHarness h;
    h.shell.on_open_url = [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no browser"));
    };
    auto f = h.start(run_oidc_sign_in(h.core));
    ASSERT_TRUE(h.shell.wait_for([](const ShellCall& c) { return c.op == "open_url"; }));
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
    Started s{std::move(f), {}, 0};
    cancel_until_done(h, s);
    EXPECT_EQ(s.result.get().error().kind, AuthError::Kind::Cancelled);
}

}  // namespace
}  // namespace brisko::test
