// Hundreds of sessions against a service that drops or refuses connections at random: the loop
// always comes back with the exact back-off, never runs two sessions at once and leaks nothing.
#include <random>

#include "bridge_env.h"

namespace brisko::test {
namespace {

using fake::DeviceScript;
using fake::FakeService;
using std::chrono::seconds;

TEST(BridgeReliability, RandomDropsAndRefusals) {
    constexpr std::size_t kSessions = 220;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    // Each way a connection can fail, and whether the session had reached ready by then.
    const std::vector<std::pair<DeviceScript, bool>> kinds = {
        {{.refuse_status = 503}, false},
        {{.refuse_status = 426}, false},
        {{.drop_upgrade = true}, false},
        {{.close_before_ready = 4402}, false},
        {{.close_before_ready = 1011}, false},
        {{.drop_after_ready = true}, true},
        {{.close_after_ready = 1001}, true},
        {{.close_after_ready = 4402}, true},
        {{.after_ready =
              {R"({"type":"request","request_id":"r","agent":{"laptop_access":"never"}})"},
          .drop_after_ready = true},
         true},
    };
    std::vector<DeviceScript> scripts;
    std::vector<seconds> want;  // the wait after each session
    Backoff model;
    for (std::size_t i = 0; i < kSessions; ++i) {
        // Ready half the time, so the delay climbs and falls back again.
        const auto& [script, ready] = kinds[random() % 2 ? random() % 5 : 5 + random() % 4];
        scripts.push_back(script);
        if (ready) model.reset();
        want.push_back(model.current());
        model.grow();
    }
    scripts.push_back({.refuse_status = 503});  // then the service stays down

    // Every script ends its session itself; a limit run out would count a session that had
    // reached ready as one that had not.
    BridgeEnv env;
    env.svc.set_device_scripts(scripts);
    env.sign_in();
    env.start_loop();
    ASSERT_TRUE(eventually([&] { return backoff_waits(*env.clock).size() >= kSessions; }, 120s))
        << backoff_waits(*env.clock).size() << " waits so far";
    auto waits = backoff_waits(*env.clock);
    waits.resize(kSessions);
    for (std::size_t i = 0; i < kSessions; ++i) {
        ASSERT_EQ(waits[i], want[i]) << "after session " << i + 1;
    }
    EXPECT_EQ(env.svc.device_max_concurrent(), 1u);
    EXPECT_GE(env.svc.count("GET", FakeService::kDevicePath), kSessions);
    EXPECT_EQ(env.svc.registered_devices().size(), 1u);
    // Between attempts nothing of a session is left running. The service sees the last
    // connection end a moment after the app's side has let it go.
    ASSERT_TRUE(eventually([&] { return live_session_tasks() == 0; }));
    EXPECT_TRUE(eventually([&] { return env.svc.device_open_sessions() == 0; }))
        << env.svc.device_open_sessions() << " sessions still open at the service";
    EXPECT_EQ(env.status(), Status::offline);
    EXPECT_FALSE(env.core->bridge_tx.get());
}

}  // namespace
}  // namespace brisko::test
