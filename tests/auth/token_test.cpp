// The token endpoint call, the cached access token and the refresh, against the fake service's
// scriptable issuer (for answers a real provider will not give on demand).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "auth/oidc.h"
#include "auth_test_support.h"
#include "fake_service.h"

namespace brisko::test {
namespace {

using fake::FakeService;
using fake::Reply;
using namespace std::chrono_literals;

struct TokenCase {
    std::string name;
    Reply reply;
    AuthError::Kind kind;
    std::string text;  // auth_error_text
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

std::vector<TokenCase> token_cases() {
    std::string long_body(300, 'x');
    return {
        {"invalid_grant", Reply::text(400, "invalid_grant"), AuthError::Kind::Failed,
         "the sign-in was refused (400 Bad Request): invalid_grant"},
        {"long_refusal", Reply::text(401, long_body), AuthError::Kind::Failed,
         "the sign-in was refused (401 Unauthorized): " + std::string(200, 'x')},
        // Cut at 200 characters, not bytes; a broken byte becomes U+FFFD.
        {"utf8_refusal", Reply::text(403, std::string(199, 'a') + "\xC3\xA9\xC3\xA9\xFF"),
         AuthError::Kind::Failed,
         "the sign-in was refused (403 Forbidden): " + std::string(199, 'a') + "\xC3\xA9"},
        {"unavailable", Reply::text(503, "down"), AuthError::Kind::Unreachable,
         "couldn't reach Brisko: sign-in service answered 503 Service Unavailable"},
        {"unknown_status", Reply::text(570, ""), AuthError::Kind::Unreachable,
         "couldn't reach Brisko: sign-in service answered 570 <unknown status code>"},
        {"redirect", Reply::text(302, ""), AuthError::Kind::Unreachable,
         "couldn't reach Brisko: sign-in service answered 302 Found"},
        // A busy provider must not sign the person out.
        {"too_many", Reply::text(429, "slow down"), AuthError::Kind::Unreachable,
         "couldn't reach Brisko: sign-in service answered 429 Too Many Requests"},
        {"request_timeout", Reply::text(408, ""), AuthError::Kind::Unreachable,
         "couldn't reach Brisko: sign-in service answered 408 Request Timeout"},
        {"too_early", Reply::text(425, ""), AuthError::Kind::Unreachable, ""},
        {"not_json", Reply::text(200, "<html>hello</html>"), AuthError::Kind::Unreachable, ""},
        {"no_access_token", Reply::json(200, {{"token_type", "Bearer"}}),
         AuthError::Kind::Unreachable, ""},
        {"duplicate_key", Reply::text(200, R"({"access_token":"a","access_token":"b"})"),
         AuthError::Kind::Unreachable, ""},
        {"expires_as_text", Reply::json(200, {{"access_token", "a"}, {"expires_in", "300"}}),
         AuthError::Kind::Unreachable, ""},
        {"trailing_bytes", Reply::text(200, R"({"access_token":"a"} x)"),
         AuthError::Kind::Unreachable, ""},
        {"stalled", Reply::stalled(), AuthError::Kind::Unreachable, ""},
        {"dropped", Reply::dropped(), AuthError::Kind::Unreachable, ""},
    };
}

class TokenStatus : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenStatus, RefreshFailsWithTheKindAndTextAndLeavesTheSessionAlone) {
    const auto& c = GetParam();
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.on("POST", FakeService::kTokenPath, c.reply);
    h.sign_in_with("rt-old");
    const int writes = h.store->writes;

    auto started = std::chrono::steady_clock::now();
    auto result = h.run(refresh_session(h.core));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    const auto text = auth_error_text(result.error());
    if (!c.text.empty()) {
        EXPECT_EQ(text, c.text);
    } else {
        EXPECT_TRUE(text.starts_with("couldn't reach Brisko: ")) << text;
    }
    // The 30 s limit runs scaled: a stalled provider gives up within real milliseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(h.core->refresh_token.get(), "rt-old");
    EXPECT_FALSE(h.core->token_set.get().has_value());
    EXPECT_EQ(h.store->writes, writes);
    EXPECT_EQ(h.stored(), "rt-old");
}

INSTANTIATE_TEST_SUITE_P(Answers, TokenStatus, ::testing::ValuesIn(token_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(TokenRequest, PostsTheFormInOrderWithoutAuthorization) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.on("POST", FakeService::kTokenPath,
           Reply::json(200, {{"access_token", "at-1"}, {"refresh_token", "rt-1"}}));
    auto result = h.run(token_request(
        h.core, {{"grant_type", "authorization_code"}, {"code", "a b&c"}, {"z", "1"}}));
    ASSERT_TRUE(result.has_value());
    auto req = svc.requests("POST", FakeService::kTokenPath);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].body, "grant_type=authorization_code&code=a+b%26c&z=1");
    EXPECT_EQ(req[0].header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
    EXPECT_FALSE(req[0].header("Authorization").has_value());
    // No expires_in: 300 s from now.
    EXPECT_EQ(result->expires_at, h.clock->now_secs() + 300);
    EXPECT_EQ(result->refresh_token, "rt-1");
}

TEST(TokenRequest, ACodeExchangeWithoutRefreshTokenIsRefused) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.on("POST", FakeService::kTokenPath, Reply::json(200, {{"access_token", "at-1"}}));
    auto result = h.run(token_request(h.core, {{"grant_type", "authorization_code"}}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, AuthError::Kind::Failed);
    EXPECT_EQ(auth_error_text(result.error()), "no refresh token in the answer");
}

TEST(TokenRequest, AnUnreachableProviderIsUnreachable) {
    AuthHarness h("http://127.0.0.1:1/realms/brisko");
    auto result = h.run(token_request(h.core, {{"grant_type", "refresh_token"}}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, AuthError::Kind::Unreachable);
}

// A provider that echoes the request in its refusal: the form as it arrived, after some text.
Reply echo_form(const fake::Request& r, std::size_t lead) {
    return Reply::text(400, std::string(lead, 'p') + r.body);
}

struct EchoCase {
    std::string name;
    FormFields form;
    std::size_t lead;   // characters before the echoed form
    std::string shown;  // what follows "the sign-in was refused (400 Bad Request): "
    std::vector<std::string> secrets;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

std::vector<EchoCase> echo_cases() {
    return {
        {"refresh",
         {{"grant_type", "refresh_token"}, {"refresh_token", "rt-secret-1"}},
         0,
         "grant_type=refresh_token&refresh_token=[redacted]",
         {"rt-secret-1", "secret"}},
        // Echoed form-encoded: the encoded spelling is taken out too.
        {"refresh_encoded",
         {{"refresh_token", "rt/+= 2"}},
         0,
         "refresh_token=[redacted]",
         {"rt%2F%2B%3D+2", "rt/+= 2", "rt%2F"}},
        {"code_exchange",
         {{"grant_type", "authorization_code"},
          {"code", "code-secret-3"},
          {"redirect_uri", "http://127.0.0.1:5/cb"},
          {"code_verifier", "verifier-secret-4"}},
         0,
         // The encoded address looks random enough to go too.
         "grant_type=authorization_code&code=[redacted]&[redacted]&code_verifier=[redacted]",
         {"code-secret-3", "verifier-secret-4", "secret"}},
        // The token straddles the 200-character cut: none of it may show; the marker is what gets
        // cut.
        {"across_the_cut",
         {{"refresh_token", "rt-secret-5-abcdefghij"}},
         180,
         std::string(180, 'p') + "refresh_token=[redac",
         {"rt-", "rt-secret-5"}},
    };
}

class RefusalEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(RefusalEcho, TheErrorTextShowsNoSecretSent) {
    const auto& c = GetParam();
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.on("POST", FakeService::kTokenPath,
           [lead = c.lead](const fake::Request& r) { return echo_form(r, lead); });
    auto result = h.run(token_request(h.core, c.form));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, AuthError::Kind::Failed);
    const auto text = auth_error_text(result.error());
    EXPECT_EQ(text, "the sign-in was refused (400 Bad Request): " + c.shown);
    for (const auto& s : c.secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
}

INSTANTIATE_TEST_SUITE_P(Forms, RefusalEcho, ::testing::ValuesIn(echo_cases()),
                         [](const auto& info) { return info.param.name; });

// A provider that refuses the refresh token and echoes it back in some spelling. The error text
// (which the connection loop logs and the settings page may show) keeps the OAuth error and the
// description and loses every spelling of the token, any piece of it, and any run that looks
// like a secret.
struct ShapeCase {
    std::string name;
    std::string body;
    std::string content_type;
    std::string shown;  // what follows "the sign-in was refused (400 Bad Request): "
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

const std::string kEchoed = "RT/aB3+xY9=zQ7-kL2_mN8.pP4~wW6";
const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLWJ5dGVz";

std::string json_body(const std::string& error, const std::string& description) {
    return nlohmann::json{{"error", error}, {"error_description", description}}.dump();
}

std::string base64(const std::string& bytes, bool url) {
    std::string out = base64url_no_pad(bytes);
    if (url) return out;
    for (auto& c : out) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (out.size() % 4) out += '=';
    return out;
}

std::vector<ShapeCase> shape_cases() {
    const std::string json = "application/json";
    const std::string text = "text/plain";
    return {
        {"plain_word", "invalid_grant", text, "invalid_grant"},
        {"exact", json_body("invalid_grant", "Token " + kEchoed + " is not active"), json,
         "invalid_grant: Token [redacted] is not active"},
        // As the raw text of a JSON answer that is no JSON object to us.
        {"json_escaped", "[\"invalid_grant\", \"RT\\/aB3+xY9=zQ7-kL2_mN8.pP4~wW6\"]", text,
         "[\"invalid_grant\", \"[redacted]\"]"},
        {"form_encoded", json_body("invalid_grant", "token RT%2FaB3%2BxY9%3DzQ7-kL2_mN8.pP4%7EwW6"),
         json, "invalid_grant: token [redacted]"},
        {"lower_case_percent_encoded",
         json_body("invalid_grant", "token rt%2fab3%2bxy9%3dzq7-kl2_mn8.pp4%7eww6 unknown"), json,
         "invalid_grant: token [redacted] unknown"},
        {"percent_encoded_lower_hex",
         json_body("invalid_grant", "token RT%2faB3%2bxY9%3dzQ7-kL2_mN8.pP4~wW6 unknown"), json,
         "invalid_grant: token [redacted] unknown"},
        {"base64", json_body("invalid_grant", "token " + base64(kEchoed, false) + " unknown"), json,
         "invalid_grant: token [redacted] unknown"},
        {"base64url", json_body("invalid_grant", "token " + base64(kEchoed, true) + " unknown"),
         json, "invalid_grant: token [redacted] unknown"},
        {"cut_short", json_body("invalid_grant", "token RT/aB3+xY9=z… was revoked"), json,
         "invalid_grant: token [redacted]… was revoked"},
        {"cut_short_after_a_name", "invalid_grant refresh_token=RT/aB3+xY9", text,
         "invalid_grant [redacted]"},
        {"token_as_the_error_code", json_body(kEchoed, "Stale token"), json,
         "[redacted]: Stale token"},
        {"someone_elses_secret", json_body("invalid_grant", "session a1B2c3D4e5F6g7H8i9J0 ended"),
         json, "invalid_grant: session [redacted] ended"},
        {"jwt_cut_by_the_provider",
         json_body("invalid_grant", "Offline session not found for " + kJwt.substr(0, 30)), json,
         "invalid_grant: Offline session not found for [redacted]"},
        {"control_characters", json_body("invalid_grant", "line one\r\nINFO forged record"), json,
         "invalid_grant: line one  INFO forged record"},
    };
}

class RefusalShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(RefusalShapes, NoSpellingOfTheRefreshTokenIsShown) {
    const auto& c = GetParam();
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.on("POST", FakeService::kTokenPath, Reply::text(400, c.body, c.content_type));
    const std::string sent = c.name == "jwt_cut_by_the_provider" ? kJwt : kEchoed;
    h.sign_in_with(sent);
    auto result = h.run(refresh_session(h.core));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, AuthError::Kind::Failed);
    const auto text = auth_error_text(result.error());
    EXPECT_EQ(text, "the sign-in was refused (400 Bad Request): " + c.shown);
    // No eight characters in a row of the token in any of the spellings above.
    for (const std::string& shape : {sent, base64(sent, false), base64(sent, true)}) {
        for (std::size_t i = 0; i + 8 <= shape.size(); ++i) {
            EXPECT_EQ(text.find(shape.substr(i, 8)), std::string::npos) << shape.substr(i, 8);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Echoes, RefusalShapes, ::testing::ValuesIn(shape_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Refresh, ARefusalEchoingTheFormDoesNotShowTheRefreshToken) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.on("POST", FakeService::kTokenPath, [](const fake::Request& r) { return echo_form(r, 0); });
    h.sign_in_with("rt-kept-secret");
    auto result = h.run(refresh_session(h.core));
    ASSERT_FALSE(result.has_value());
    const auto text = auth_error_text(result.error());
    EXPECT_EQ(text.find("rt-kept-secret"), std::string::npos) << text;
    EXPECT_NE(text.find("refresh_token=[redacted]"), std::string::npos) << text;
    EXPECT_EQ(h.core->refresh_token.get(), "rt-kept-secret");
}

TEST(AccessToken, CachedWhileAtLeast61SecondsRemain) {
    struct Case {
        std::int64_t left;
        bool refreshes;
    };
    for (auto c : {Case{61, false}, Case{3600, false}, Case{60, true}, Case{-5, true}}) {
        FakeService svc;
        AuthHarness h(svc.issuer_url());
        svc.set_token_lifetime(900);
        svc.accept_refresh_token("rt-0");
        h.sign_in_with("rt-0");
        h.core->token_set.set(TokenSet{"at-cached", "rt-0", h.clock->now_secs() + c.left});
        auto token = h.run(current_access_token(h.core));
        ASSERT_TRUE(token.has_value()) << auth_error_text(token.error());
        EXPECT_EQ(svc.count("POST", FakeService::kTokenPath), c.refreshes ? 1u : 0u) << c.left;
        EXPECT_EQ(*token == "at-cached", !c.refreshes) << c.left;
        if (c.refreshes) {
            EXPECT_EQ(h.core->token_set.get()->expires_at, h.clock->now_secs() + 900);
        }
    }
}

TEST(AccessToken, NotSignedInFails) {
    AuthHarness h;
    auto token = h.run(current_access_token(h.core));
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().kind, AuthError::Kind::Failed);
    EXPECT_EQ(auth_error_text(token.error()), "not signed in");
}

TEST(Refresh, KeepsTheOldRefreshTokenWhenTheAnswerHasNone) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.accept_refresh_token("rt-keep");
    svc.set_rotate_refresh_tokens(false);
    h.sign_in_with("rt-keep");
    const int writes = h.store->writes;
    auto token = h.run(refresh_session(h.core));
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(h.core->refresh_token.get(), "rt-keep");
    EXPECT_EQ(h.core->token_set.get()->refresh_token, "rt-keep");
    EXPECT_EQ(h.store->writes, writes);  // unchanged: not written again
}

TEST(Refresh, ARotatedTokenIsStoredBeforeCoreTakesIt) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.accept_refresh_token("rt-a");
    h.sign_in_with("rt-a");
    auto token = h.run(refresh_session(h.core));
    ASSERT_TRUE(token.has_value());
    auto issued = svc.issued_tokens();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(*token, issued[0].access_token);
    EXPECT_EQ(h.core->refresh_token.get(), issued[0].refresh_token);
    EXPECT_EQ(h.stored(), issued[0].refresh_token);
}

// Callers that find the token stale together share one refresh: a rotating provider would
// otherwise see the old refresh token spent twice, and the loser could overwrite the winner.
TEST(Refresh, ConcurrentCallersShareOneRefresh) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    svc.accept_refresh_token("rt-a");
    h.sign_in_with("rt-a");
    svc.on("POST", FakeService::kTokenPath, [&](const fake::Request&) {
        std::this_thread::sleep_for(50ms);
        return Reply::json(200, {{"access_token", "at-new"}, {"refresh_token", "rt-new"}});
    });
    std::vector<std::future<std::expected<std::string, AuthError>>> calls;
    for (int i = 0; i < 6; ++i) calls.push_back(h.start(current_access_token(h.core)));
    for (auto& f : calls) {
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        auto r = f.get();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, "at-new");
    }
    EXPECT_EQ(svc.count("POST", FakeService::kTokenPath), 1u);
    EXPECT_EQ(h.stored(), "rt-new");
}

// The session a refresh was started for may end or be replaced while the request is out.
TEST(Refresh, ASessionChangedMeanwhileIsNeitherUndoneNorSignedOut) {
    for (const bool sign_out : {true, false}) {
        FakeService svc;
        AuthHarness h(svc.issuer_url());
        svc.accept_refresh_token("rt-a");
        h.sign_in_with("rt-a");
        std::promise<void> arrived, release;
        auto released = release.get_future().share();
        svc.on("POST", FakeService::kTokenPath, [&](const fake::Request&) {
            arrived.set_value();
            released.wait();
            return Reply::json(200, {{"access_token", "at-late"}, {"refresh_token", "rt-late"}});
        });
        auto refresh = h.start(refresh_session(h.core));
        arrived.get_future().wait();
        if (sign_out) {
            h.run([](std::shared_ptr<Core> c) -> boost::asio::awaitable<int> {
                co_await perform_sign_out(c, Status::signed_out, false);
                co_return 0;
            }(h.core));
        } else {
            store_tokens(*h.core, TokenSet{"at-new", "rt-new", h.clock->now_secs() + 600});
        }
        release.set_value();
        ASSERT_EQ(refresh.wait_for(20s), std::future_status::ready);
        auto r = refresh.get();
        if (sign_out) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(auth_error_text(r.error()), "not signed in");
            EXPECT_EQ(h.core->refresh_token.get(), std::nullopt);
            EXPECT_EQ(h.stored(), "");
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, "at-new");
            EXPECT_EQ(h.core->refresh_token.get(), "rt-new");
            EXPECT_EQ(h.stored(), "rt-new");
        }
    }
}

TEST(AuthErrorText, Kinds) {
    EXPECT_EQ(auth_error_text(AuthError::failed("x")), "x");
    EXPECT_EQ(auth_error_text(AuthError::unreachable("y")), "couldn't reach Brisko: y");
    EXPECT_EQ(auth_error_text(AuthError::cancelled()), "sign-in cancelled");
}

}  // namespace
}  // namespace brisko::test
