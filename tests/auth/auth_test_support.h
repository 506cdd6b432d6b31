// The Core harness for the sign-in tests: the file token store behind a counter, and a service
// address where nothing answers unless a test gives an issuer.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "auth/session.h"
#include "auth/token_store.h"
#include "core_env.h"

namespace brisko::test {

// A token store that counts writes and removals, passing them on to a real store.
class CountingStore final : public TokenStore {
  public:
    explicit CountingStore(std::shared_ptr<TokenStore> inner) : inner_(std::move(inner)) {}
    std::optional<std::string> read() override { return inner_->read(); }
    std::expected<void, std::string> write(const std::string& t) override {
        ++writes;
        return inner_->write(t);
    }
    std::expected<void, std::string> remove() override {
        ++removals;
        return inner_->remove();
    }
    std::atomic<int> writes{0}, removals{0};

  private:
    std::shared_ptr<TokenStore> inner_;
};

struct AuthHarness : CoreEnv {
    // The limits on a whole exchange with a peer (the token request's 30 s; the loopback read's
    // and the device session's close, 5 s each) run at a few real seconds: scaled like the rest
    // they would be 300 and 50 ms, which a loaded machine can outlast on an answered request.
    static inline const TestClock::Overrides kExchangeLimits = {
        {std::chrono::seconds(30), std::chrono::seconds(3)},
        {std::chrono::seconds(5), std::chrono::seconds(2)}};

    std::shared_ptr<CountingStore> store;

    explicit AuthHarness(std::string issuer = "http://127.0.0.1:9/realms/brisko")
        : CoreEnv({.speed = 100, .overrides = kExchangeLimits, .workers = 2, .blocking = 2}),
          store(std::make_shared<CountingStore>(core->token_store)) {
        core->config = {"http://127.0.0.1:9", "http://127.0.0.1:9", std::move(issuer),
                        "brisko-desktop"};
        core->token_store = store;
    }

    void sign_in_with(std::string refresh_token) {
        (void)store->write(refresh_token);
        core->refresh_token.set(std::move(refresh_token));
    }
    std::string stored() { return store->read().value_or(""); }
};

}  // namespace brisko::test
