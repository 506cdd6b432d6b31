/*
 * Builds and tears down the shared Core harness. The constructor wires a fresh Core to the
 * recording shell, the runtime, the test clock, a file token store and an HTTP client that trusts
 * the chosen CA. The destructor stops the runtime before breaking the cycle between the Core and
 * its notes controller. sign_in plants tokens directly, and the published helpers read back the
 * state-changed events the shell recorded.
 */
#include "core_env.h"

#include <nlohmann/json.hpp>

#include "auth/token_store.h"
#include "net/http_client.h"

namespace brisko::test {

CoreEnv::CoreEnv(CoreEnvOptions o)
    : svc(o.service),
      clock(std::make_shared<TestClock>(o.speed, TestClock::kStartMs, std::move(o.overrides))),
      runtime(std::make_unique<Runtime>(o.workers, o.blocking)) {
    core = std::make_shared<Core>();
    core->shell = &shell;
    core->runtime = runtime.get();
    core->clock = clock;
    core->config = {svc.url(), svc.url() + "/app", svc.issuer_url(), "brisko-desktop"};
    core->data_dir = dir.path();
    core->token_file = dir.path() / "session.json";
    core->token_store = make_file_token_store(*core->token_file);
    // One CA string, either the override or the fake service's own, feeds both the HTTP client and
    // Core::extra_ca_pem.
    const std::string ca = o.trusted_ca.value_or(svc.ca_pem());
    net::HttpClientOptions http;
    http.tls.extra_ca_pem = ca;
    core->http = std::make_shared<net::HttpClient>(*net::HttpClient::create(http));
    core->extra_ca_pem = ca;
}

CoreEnv::~CoreEnv() {
    // The runtime stops first, so no task is still using the core while its notes controller is
    // reset.
    runtime->stop();
    // The meetings controller and the core hold each other for the whole run; the test's run ends
    // here.
    core->notes.reset();
}

void CoreEnv::sign_in(std::string refresh) {
    svc.accept_refresh_token(refresh);
    // The access token is "at-" plus the refresh token. Its expiry is in seconds: at the start
    // time of 1'750'000'000'000 ms that is 1'750'000'000 + 1'000'000, about 11.6 days ahead of a
    // clock that only moves when the test moves it.
    core->token_set.set(TokenSet{"at-" + refresh, refresh, clock->now_ms() / 1000 + 1'000'000});
    core->refresh_token.set(refresh);
}

Status CoreEnv::status() const { return current_status(*core); }

bool CoreEnv::published(std::string_view status) const {
    return eventually([&] {
        auto all = published_statuses();
        return !all.empty() && all.back() == status;
    });
}

std::vector<std::string> CoreEnv::published_statuses() const {
    std::vector<std::string> out;
    for (const auto& payload : shell.events("state-changed")) {
        auto j = nlohmann::json::parse(payload, nullptr, false);
        if (j.is_object() && j.contains("status") && j["status"].is_string()) {
            auto s = j["status"].get<std::string>();
            // Consecutive repeats collapse into one entry, so events "a", "a", "b" give ["a",
            // "b"].
            if (out.empty() || out.back() != s) out.push_back(s);
        }
    }
    return out;
}

}  // namespace brisko::test
