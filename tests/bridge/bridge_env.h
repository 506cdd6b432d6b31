// The Core harness for bridge tests, with a request handler that refuses everything in place of
// the agent requests.
#pragma once

#include <chrono>
#include <set>
#include <vector>

#include "bridge/bridge.h"
#include "core_env.h"

namespace brisko::test {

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

inline IncomingHandlers test_handlers() {
    return {.request = refuse_request, .cancel = {}, .chatgpt = {}};
}

using BridgeEnvOptions = CoreEnvOptions;

// The bridge's 15 s limits (the calls, the opening, the wait for ready) stay 15 s in a test that
// sets neither the clock's speed nor overrides of its own: there no limit is meant to run out,
// and the scaled 375 ms run out whenever a loaded machine holds the test back that long (a
// session that had reached ready then counts as one that had not). The back-off and the other
// times stay fast. A test that means a limit to run out sets the clock itself.
inline const TestClock::Overrides kBridgeLimitsWhole = {
    {std::chrono::seconds(15), std::chrono::seconds(15)}};

inline BridgeEnvOptions with_whole_limits_by_default(BridgeEnvOptions o) {
    if (o.speed == BridgeEnvOptions{}.speed && o.overrides.empty())
        o.overrides = kBridgeLimitsWhole;
    return o;
}

class BridgeEnv : public CoreEnv {
  public:
    explicit BridgeEnv(BridgeEnvOptions o = {})
        : CoreEnv(with_whole_limits_by_default(std::move(o))) {}
    void start_loop() { runtime->spawn(bridge_loop(core, test_handlers()), "bridge_loop"); }
};

// The back-off waits asked for so far, in order: the durations that only the loop's wait uses
// (the other fixed times of the bridge are 15, 20 and 25 s, and the token limit is not
// reached while the cached token is fresh).
inline std::vector<std::chrono::seconds> backoff_waits(const TestClock& clock) {
    using namespace std::chrono_literals;
    static const std::set<std::chrono::nanoseconds> kSteps = {1s, 2s, 4s, 8s, 16s, 30s};
    std::vector<std::chrono::seconds> out;
    for (auto d : clock.asked())
        if (kSteps.contains(d)) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    return out;
}

}  // namespace brisko::test
