// A Core wired to the fake service, a recording shell and a runtime of its own, for bridge tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "auth/token_store.h"
#include "bridge/bridge.h"
#include "core/clock.h"
#include "core/core.h"
#include "core/runtime.h"
#include "fake_service.h"
#include "net/http_client.h"
#include "recording_shell.h"
#include "testing/temp_dir.h"

namespace brisko::test {

using namespace std::chrono_literals;

// Waits run `speed` times faster than real time; the wall time stands still unless a test moves
// it. Every fixed time the program asks to scale is recorded, which shows the back-off waits.
class TestClock final : public Clock {
  public:
    explicit TestClock(double speed, std::int64_t now_ms = 1'750'000'000'000)
        : speed_(speed), now_ms_(now_ms) {}

    std::int64_t now_ms() const override { return now_ms_.load(); }
    std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) const override {
        {
            std::lock_guard g(mutex_);
            asked_.push_back(d);
        }
        return std::chrono::nanoseconds(
            static_cast<std::int64_t>(static_cast<double>(d.count()) / speed_));
    }
    void advance(std::chrono::seconds d) { now_ms_ += std::chrono::milliseconds(d).count(); }
    double speed() const { return speed_; }

    // The back-off waits asked for so far, in order: the durations that only the loop's wait uses
    // (the other fixed times of the bridge are 15, 20 and 25 s, and the token limit is not
    // reached while the cached token is fresh).
    std::vector<std::chrono::seconds> backoff_waits() const {
        static const std::set<std::chrono::nanoseconds> kSteps = {1s, 2s, 4s, 8s, 16s, 30s};
        std::lock_guard g(mutex_);
        std::vector<std::chrono::seconds> out;
        for (auto d : asked_)
            if (kSteps.contains(d))
                out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        return out;
    }

  private:
    double speed_;
    std::atomic<std::int64_t> now_ms_;
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::nanoseconds> asked_;
};

// Stands in for the agent requests: answers every request at once with a refusing result through
// the queue of the session that received it.
inline boost::asio::awaitable<void> refuse_request(std::shared_ptr<Core>, BridgeSender tx,
                                                   nlohmann::json request) {
    nlohmann::json result = {{"type", "result"},
                             {"request_id", request.value("request_id", "")},
                             {"ok", false},
                             {"error", "refused by the test handler"}};
    if (tx) tx(result.dump());
    co_return;
}

inline IncomingHandlers test_handlers() { return {.request = refuse_request, .cancel = {}, .chatgpt = {}}; }

struct BridgeEnvOptions {
    // Fast enough for hundreds of sessions, slow enough that a loaded machine still answers
    // within the scaled 15 s limits.
    double speed = 40;
    fake::FakeServiceOptions service{};
    // The CA the app trusts besides the system store; by default the service's own.
    std::optional<std::string> trusted_ca{};
};

class BridgeEnv {
  public:
    explicit BridgeEnv(BridgeEnvOptions o = {})
        : svc(o.service),
          clock(std::make_shared<TestClock>(o.speed)),
          runtime(std::make_unique<Runtime>(4, 2)) {
        core = std::make_shared<Core>();
        core->shell = &shell;
        core->runtime = runtime.get();
        core->clock = clock;
        core->config = {svc.url(), svc.url() + "/app", svc.issuer_url(), "brisko-desktop"};
        core->data_dir = dir.path();
        core->token_file = dir.path() / "session.json";
        core->token_store = make_file_token_store(*core->token_file);
        const std::string ca = o.trusted_ca.value_or(svc.ca_pem());
        net::HttpClientOptions http;
        http.tls.extra_ca_pem = ca;
        core->http = std::make_shared<net::HttpClient>(*net::HttpClient::create(http));
        core->extra_ca_pem = ca;
    }
    ~BridgeEnv() { runtime->stop(); }

    // A kept sign-in whose cached access token stays fresh for the whole test.
    void sign_in(std::string refresh = "rt-1") {
        svc.accept_refresh_token(refresh);
        core->token_set.set(TokenSet{"at-" + refresh, refresh, clock->now_ms() / 1000 + 1'000'000});
        core->refresh_token.set(refresh);
    }

    void start_loop() { runtime->spawn(bridge_loop(core, test_handlers()), "bridge_loop"); }

    // Runs a coroutine on the runtime and waits for it (a real-time hang guard only).
    template <typename T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds guard = 60s) {
        auto f =
            boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
        if (f.wait_for(guard) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish";
            std::abort();
        }
        return f.get();
    }

    Status status() { return current_status(*core); }

    // Waits (real time, as a hang guard) until cond() holds.
    static bool eventually(const std::function<bool()>& cond,
                           std::chrono::milliseconds guard = 20s) {
        auto end = std::chrono::steady_clock::now() + guard;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Waits until the newest state event shows this status (set_status stores before it emits).
    bool published(std::string_view status) const {
        return eventually([&] {
            auto all = published_statuses();
            return !all.empty() && all.back() == status;
        });
    }

    // Status names in the order the state events published them.
    std::vector<std::string> published_statuses() const {
        std::vector<std::string> out;
        for (const auto& payload : shell.events("state-changed")) {
            auto j = nlohmann::json::parse(payload, nullptr, false);
            if (j.is_object() && j.contains("status") && j["status"].is_string()) {
                auto s = j["status"].get<std::string>();
                if (out.empty() || out.back() != s) out.push_back(s);
            }
        }
        return out;
    }

    TempDir dir;  // outlives everything that writes into it
    fake::FakeService svc;
    RecordingShell shell;
    std::shared_ptr<TestClock> clock;
    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<Core> core;
};

}  // namespace brisko::test
