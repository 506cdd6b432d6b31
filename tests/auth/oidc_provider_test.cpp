// The whole sign-in against a real OpenID provider (oidc-provider on Node): the browser signs in
// and consents, the code is exchanged with PKCE, the session refreshes with rotation, a revoked
// grant ends it, and sign-out ends the grant at the provider.
#include "oidc_provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "auth_test_support.h"

namespace brisko::test {
namespace {

using namespace std::chrono_literals;

class RealProvider : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = OidcProvider::start();
        if (auto* reason = std::get_if<std::string>(&started)) {
            GTEST_SKIP() << "no OpenID provider: " << *reason;
        }
        provider = std::move(std::get<0>(started));
        h = std::make_unique<AuthHarness>(provider->issuer());
        // Fixed times run 10 times faster: the token request keeps 3 s for a real Node peer.
        h->clock = std::make_shared<TestClock>(10);
        h->core->clock = h->clock;
        h->shell.on_open_url = [this](const std::string& url) -> std::expected<void, std::string> {
            browser = std::jthread([this, url] { report = provider->browse(url); });
            return {};
        };
    }
    void TearDown() override {
        if (browser.joinable()) browser.join();
    }

    void sign_in() {
        auto result = h->run(run_oidc_sign_in(h->core));
        if (browser.joinable()) browser.join();
        ASSERT_TRUE(result.has_value()) << auth_error_text(result.error()) << "\n" << report;
        auto seen = nlohmann::json::parse(report, nullptr, false);
        EXPECT_EQ(seen.value("status", 0), 200) << report;
        EXPECT_NE(seen.value("body", "").find("You're signed in"), std::string::npos) << report;
    }

    // The provider's token endpoint asked directly, as another client holding the token would.
    unsigned refresh_directly(const std::string& refresh_token) {
        return provider->post(
            "/realms/brisko/protocol/openid-connect/token",
            "grant_type=refresh_token&client_id=brisko-desktop&refresh_token=" + refresh_token,
            nullptr, "application/x-www-form-urlencoded");
    }

    std::unique_ptr<OidcProvider> provider;
    std::unique_ptr<AuthHarness> h;
    std::jthread browser;
    std::string report;
};

TEST_F(RealProvider, SignsInRefreshesAndEndsWhenTheGrantIsRevoked) {
    sign_in();
    EXPECT_EQ(current_status(*h->core), Status::connecting);
    const auto first = h->core->token_set.get();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(h->stored(), first->refresh_token);
    EXPECT_EQ(h->core->sign_in_error.get(), std::nullopt);

    // Fresh: served from the cache.
    auto cached = h->run(current_access_token(h->core));
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, first->access_token);

    // Stale: refreshed; a public client's refresh token rotates and is stored.
    h->clock->advance(std::chrono::seconds(first->expires_at - h->clock->now_secs() - 60));
    auto refreshed = h->run(current_access_token(h->core));
    ASSERT_TRUE(refreshed.has_value()) << auth_error_text(refreshed.error());
    EXPECT_NE(*refreshed, first->access_token);
    const auto second = h->core->refresh_token.get();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, first->refresh_token);
    EXPECT_EQ(h->stored(), *second);

    // The grant revoked at the provider: the session cannot go on.
    ASSERT_TRUE(provider->revoke(*second));
    auto refused = h->run(refresh_session(h->core));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, AuthError::Kind::Failed);
    EXPECT_TRUE(
        auth_error_text(refused.error()).starts_with("the sign-in was refused (400 Bad Request): "))
        << auth_error_text(refused.error());
    EXPECT_NE(auth_error_text(refused.error()).find("invalid_grant"), std::string::npos);
    EXPECT_EQ(h->core->refresh_token.get(), second);  // the caller decides to sign out
}

TEST_F(RealProvider, SignOutEndsTheGrantAtTheProvider) {
    sign_in();
    const auto token = h->core->refresh_token.get();
    ASSERT_TRUE(token.has_value());
    h->run(perform_sign_out(h->core, Status::signed_out, true));
    EXPECT_FALSE(has_session(*h->core));
    EXPECT_FALSE(std::filesystem::exists(h->dir / "session.json"));
    EXPECT_EQ(current_status(*h->core), Status::signed_out);
    EXPECT_EQ(refresh_directly(*token), 400u);
}

TEST_F(RealProvider, AWrongVerifierIsRefusedByTheProvider) {
    // The provider enforces PKCE: a code without its verifier is no good.
    h->shell.on_open_url = [this](const std::string& url) -> std::expected<void, std::string> {
        browser = std::jthread([this, url] {
            auto at = url.find("code_challenge=");
            std::string tampered = url;
            tampered[at + 15] = tampered[at + 15] == 'A' ? 'B' : 'A';
            report = provider->browse(tampered);
        });
        return {};
    };
    auto result = h->run(run_oidc_sign_in(h->core));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(
        auth_error_text(result.error()).starts_with("the sign-in was refused (400 Bad Request)"))
        << auth_error_text(result.error());
    EXPECT_EQ(current_status(*h->core), Status::signed_out);
    EXPECT_FALSE(has_session(*h->core));
}

}  // namespace
}  // namespace brisko::test
