// The connection loop against the fake service: back-off, registration, session outcomes.
#include <future>
#include <mutex>

#include "auth/session.h"
#include "bridge_env.h"
#include "config/prefs.h"
#include "core/app_state.h"
#include "manual_timers.h"
#include "testing/log_capture.h"

namespace brisko::test {
namespace {

using fake::DeviceScript;
using fake::FakeService;
using fake::Reply;
using std::chrono::seconds;

const DeviceScript kRefuse{.refuse_status = 503};
const DeviceScript kReadyThenDrop{.drop_after_ready = true};

TEST(BridgeLoop, BackoffSequence) {
    struct Case {
        const char* name;
        std::vector<DeviceScript> scripts;  // one per connection, the last repeats
        std::vector<seconds> waits;
    };
    const Case cases[] = {
        {"service down: 1, 2, 4, 8, 16, 30, 30 s", {kRefuse}, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
        {"a session that reached ready resets the delay",
         {kRefuse, kRefuse, kReadyThenDrop, kRefuse},
         {1s, 2s, 1s, 2s, 4s}},
        {"a drop before ready does not",
         {kRefuse, DeviceScript{.close_before_ready = 4402}, DeviceScript{.drop_upgrade = true},
          kRefuse},
         {1s, 2s, 4s, 8s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeEnv env;
        env.svc.set_device_scripts(c.scripts);
        env.sign_in();
        env.start_loop();
        ASSERT_TRUE(eventually([&] { return backoff_waits(*env.clock).size() >= c.waits.size(); }));
        auto waits = backoff_waits(*env.clock);
        waits.resize(c.waits.size());
        EXPECT_EQ(waits, c.waits);
        // Retrying shows offline throughout, never connecting again.
        auto statuses = env.published_statuses();
        std::erase(statuses, "connected");
        statuses.erase(std::unique(statuses.begin(), statuses.end()), statuses.end());
        EXPECT_EQ(statuses, (std::vector<std::string>{"connecting", "offline"}));
    }
}

TEST(BridgeLoop, StartedSignedOutWaitsForTheSignIn) {
    BridgeEnv env;
    env.core->status.set(Status::connecting);
    env.start_loop();
    ASSERT_TRUE(eventually([&] { return env.status() == Status::signed_out; }));
    ASSERT_TRUE(eventually([&] { return env.core->wake_bridge.waiting() == 1; }));  // parked
    EXPECT_TRUE(env.svc.requests().empty());

    env.sign_in();
    env.core->wake_bridge.notify_one();
    ASSERT_TRUE(env.published("connected"));
    EXPECT_EQ(env.published_statuses(),
              (std::vector<std::string>{"signed_out", "connecting", "connected"}));
}

TEST(BridgeLoop, RevokedStaysOnShowWhileSignedOut) {
    BridgeEnv env;
    env.core->status.set(Status::revoked);
    env.start_loop();
    ASSERT_TRUE(eventually([&] { return env.core->wake_bridge.waiting() == 1; }));  // parked
    EXPECT_EQ(env.status(), Status::revoked);
    EXPECT_TRUE(env.shell.events("state-changed").empty());
}

TEST(BridgeLoop, SignInDuringALongWaitEndsIt) {
    ManualTimers timers;  // outlives the loop and its timers
    BridgeEnv env({.speed = 1});
    env.svc.set_device_script(kRefuse);
    env.sign_in();
    env.start_loop();
    // The first four waits run their course.
    for (std::size_t n = 1; n <= 5; ++n) {
        ASSERT_TRUE(eventually([&] { return backoff_waits(*env.clock).size() >= n; }));
        const auto wait = backoff_waits(*env.clock).back();
        ASSERT_TRUE(eventually([&] { return timers.due_in(wait); }));
        if (n < 5) timers.move(wait);
    }
    EXPECT_EQ(backoff_waits(*env.clock).back(), 16s);
    // The fifth wait (16 s, and the time stands still) ends at once on a sign-in.
    const auto attempts = env.svc.count("GET", FakeService::kDevicePath);
    env.svc.set_device_script({});
    env.core->wake_bridge.notify_one();
    ASSERT_TRUE(eventually([&] { return env.status() == Status::connected; }));
    EXPECT_EQ(env.svc.count("GET", FakeService::kDevicePath), attempts + 1);
}

TEST(BridgeLoop, SignInOverSignsOut) {
    BridgeEnv env;
    env.core->refresh_token.set("unknown-token");  // the issuer refuses it
    env.start_loop();
    ASSERT_TRUE(eventually([&] { return !has_session(*env.core); }));
    ASSERT_TRUE(eventually([&] { return env.status() == Status::signed_out; }));
    EXPECT_EQ(env.core->sign_in_error.get(),
              std::optional<std::string>(std::string(kSignInEndedText)));
    EXPECT_EQ(env.svc.count("POST", FakeService::kLogoutPath), 0u);
    EXPECT_EQ(env.svc.count("GET", "/v1/me"), 0u);
}

// The line a developer reads when the provider refuses the kept sign-in: the status, the OAuth
// error and its description, never the refresh token the provider echoed in its answer.
TEST(BridgeLoop, TheSignInEndedLineCarriesTheErrorAndNoToken) {
    const std::string token = "RT/aB3+xY9=zQ7-kL2_mN8.pP4~wW6";
    LogCapture log;
    BridgeEnv env;
    env.svc.on("POST", FakeService::kTokenPath,
               Reply::text(400,
                           R"({"error":"invalid_grant","error_description":"Token RT\/aB3+xY9=zQ7-)"
                           R"(kL2_mN8.pP4~wW6 (cnQtYUIzK3hZOT16UTctaw) is not active"})",
                           "application/json"));
    env.core->refresh_token.set(token);
    env.start_loop();
    ASSERT_TRUE(eventually([&] { return !log.lines_with("the sign-in ended").empty(); }));
    const auto lines = log.lines_with("the sign-in ended");
    ASSERT_EQ(lines.size(), 1u);
    std::cerr << "the log line: " << lines[0] << "\n";
    EXPECT_NE(lines[0].find(" INFO brisko_desktop_lib::bridge: the sign-in ended; signing out "
                            "reason=\"the sign-in was refused (400 Bad Request): invalid_grant: "
                            "Token [redacted] ([redacted]) is not active\""),
              std::string::npos)
        << lines[0];
    for (std::size_t i = 0; i + 8 <= token.size(); ++i) {
        EXPECT_EQ(log.text().find(token.substr(i, 8)), std::string::npos) << token.substr(i, 8);
    }
}

// A sign-out while the loop waits for the provider or for the service: the answer that comes
// afterwards must not open a session, show "Connected" or bring the identity back; nor, when it
// is a failure, show "Offline · reconnecting" over "signed out".
TEST(BridgeLoop, ASignOutDuringTheTokenOrTheRegistrationOpensNoSession) {
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        bool cached_token;
        bool fails = false;  // the answer after the sign-out is a failure
    };
    const Case cases[] = {
        {"registration", "GET", "/v1/me", true},
        {"registration that then fails", "GET", "/v1/me", true, true},
        {"token", "POST", std::string(FakeService::kTokenPath), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeEnv env;
        env.sign_in();
        if (!c.cached_token) env.core->token_set.set(std::nullopt);
        auto arrived = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::once_flag>();
        auto gate = std::make_shared<std::promise<void>>();
        std::shared_future<void> opened = gate->get_future().share();
        // The first such request waits until the test has signed out; then it is answered as
        // the service or provider would have answered it before.
        env.svc.on(c.method, c.path,
                   [arrived, once, opened, fails = c.fails](const fake::Request&) {
                       bool first = false;
                       std::call_once(*once, [&] { first = true; });
                       if (first) {
                           arrived->set_value();
                           (void)opened.wait_for(std::chrono::seconds(20));
                           if (fails) return Reply::json(503, {{"title", "down"}});
                       }
                       return Reply::passed();
                   });
        env.start_loop();
        ASSERT_EQ(arrived->get_future().wait_for(std::chrono::seconds(20)),
                  std::future_status::ready);
        env.run(perform_sign_out(env.core, Status::signed_out, false));
        gate->set_value();

        // Back to waiting for a sign-in, without a session in between.
        ASSERT_TRUE(eventually([&] { return env.core->wake_bridge.waiting() == 1; }));
        EXPECT_EQ(env.status(), Status::signed_out);
        EXPECT_FALSE(env.core->identity.get().has_value());
        EXPECT_EQ(env.core->sign_in_error.get(), std::nullopt);  // the person signed out
        EXPECT_EQ(env.svc.device_connections(), 0u);
        const auto statuses = env.published_statuses();
        EXPECT_EQ(std::find(statuses.begin(), statuses.end(), "connected"), statuses.end());
        EXPECT_EQ(std::find(statuses.begin(), statuses.end(), "offline"), statuses.end());
    }
}

// A sign-out ends the back-off wait, also one that begins after it (the loop was busy when the
// person signed out): the loop goes back to waiting for a sign-in without the time moving.
TEST(BridgeLoop, ASignOutEndsTheBackoffWait) {
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "signed out before the wait began" : "signed out during the wait");
        ManualTimers timers;  // the back-off runs out only when the test moves the time
        BridgeEnv env({.speed = 1});
        env.sign_in();
        Backoff delay;
        auto wait = [](Core& core, Backoff& b) -> boost::asio::awaitable<void> {
            co_await reconnect_wait(core, b);
        };
        std::future<void> waited;
        if (before) {
            env.run(perform_sign_out(env.core, Status::signed_out, false));
            waited = env.start(wait(*env.core, delay));
        } else {
            waited = env.start(wait(*env.core, delay));
            ASSERT_TRUE(eventually([&] { return timers.due_in(1s); }));
            env.run(perform_sign_out(env.core, Status::signed_out, false));
        }
        ASSERT_EQ(waited.wait_for(seconds(10)), std::future_status::ready);
        waited.get();
        EXPECT_EQ(delay.current(), 2s);
    }
}

TEST(BridgeLoop, TokenServiceDownIsOffline) {
    BridgeEnv env;
    env.svc.on("POST", FakeService::kTokenPath, Reply::json(503, {}));
    env.core->refresh_token.set("rt-1");
    env.start_loop();
    ASSERT_TRUE(eventually([&] { return env.svc.count("POST", FakeService::kTokenPath) >= 3; }));
    EXPECT_EQ(env.status(), Status::offline);
    EXPECT_TRUE(has_session(*env.core));
    EXPECT_EQ(env.svc.count("GET", "/v1/me"), 0u);
}

TEST(BridgeLoop, RejectedTokenRefreshesThenRetries) {
    // A limit run out would show "offline" in between.
    BridgeEnv env;
    env.svc.set_device_scripts({{.close_before_ready = 4401}, {}});
    env.sign_in();
    env.start_loop();
    ASSERT_TRUE(env.published("connected"));
    EXPECT_EQ(env.svc.count("POST", FakeService::kTokenPath), 1u);
    EXPECT_EQ(env.svc.device_connections(), 2u);
    // The refreshed token reached the second hello.
    const auto issued = env.svc.issued_tokens();
    ASSERT_EQ(issued.size(), 1u);
    auto hellos = env.svc.device_messages();
    std::erase_if(hellos, [](const auto& m) {
        return !m.json.is_object() || m.json.value("type", "") != "hello";
    });
    ASSERT_EQ(hellos.size(), 2u);
    EXPECT_EQ(hellos[0].json["access_token"], "at-rt-1");
    EXPECT_EQ(hellos[1].json["access_token"], issued[0].access_token);
    // The status was left alone: no offline in between.
    EXPECT_EQ(env.published_statuses(), (std::vector<std::string>{"connecting", "connected"}));
}

TEST(BridgeLoop, RevokedSignsOutAndRegistersAnewAfterTheNextSignIn) {
    struct Case {
        const char* name;
        DeviceScript script;
    };
    const Case cases[] = {
        {"close code 4403 before ready", {.close_before_ready = 4403}},
        {"close code 4403 after ready", {.close_after_ready = 4403}},
        {"a revoked message", {.after_ready = {R"({"type":"revoked"})"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeEnv env;
        env.core->prefs.lock()->folders = {"/kept"};
        env.svc.set_device_scripts({c.script, {}});
        env.sign_in();
        env.start_loop();
        ASSERT_TRUE(eventually([&] { return env.status() == Status::revoked; }));
        ASSERT_TRUE(
            eventually([&] { return env.svc.count("POST", FakeService::kLogoutPath) == 1; }));
        EXPECT_FALSE(has_session(*env.core));
        const auto saved = load_prefs(env.dir.path());
        EXPECT_FALSE(saved.device_id);
        EXPECT_FALSE(saved.device_person);
        EXPECT_EQ(saved.folders, std::vector<std::string>{"/kept"});
        ASSERT_TRUE(eventually([&] { return env.core->wake_bridge.waiting() == 1; }));  // parked
        EXPECT_EQ(env.status(), Status::revoked);
        EXPECT_EQ(env.svc.device_connections(), 1u);

        env.sign_in("rt-2");
        env.core->wake_bridge.notify_one();
        ASSERT_TRUE(env.published("connected"));
        EXPECT_EQ(env.svc.registered_devices().size(), 2u);
    }
}

TEST(BridgeLoop, UnknownDeviceRegistersAgainAtOnce) {
    BridgeEnv env;
    env.svc.set_device_scripts({{.close_before_ready = 4404}, {}});
    env.sign_in();
    env.start_loop();
    ASSERT_TRUE(env.published("connected"));
    const auto devices = env.svc.registered_devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(load_prefs(env.dir.path()).device_id,
              Uuid::parse(devices[1]["id"].get<std::string>()));
    EXPECT_EQ(env.core->prefs.get().device_person, Uuid::parse(FakeService::kPersonId));
    EXPECT_TRUE(backoff_waits(*env.clock).empty());
    EXPECT_EQ(env.published_statuses(), (std::vector<std::string>{"connecting", "connected"}));
}

// The development service keeps no devices across its restarts. The device the app registered
// before is unknown to it after one: the service says so, as the real one does, and the app
// registers anew, so the laptop shows under its own name each time, never a stand-in.
TEST(BridgeLoop, ADeviceTheServiceForgotRegistersAgainUnderTheComputersName) {
    BridgeEnv env;
    env.svc.set_known_devices_only(true);
    {
        auto prefs = env.core->prefs.lock();
        prefs->device_id = Uuid::parse("0f1e2d3c-4b5a-4697-8877-66554433aa11");
        prefs->device_person = Uuid::parse(FakeService::kPersonId);
    }
    env.sign_in();
    env.start_loop();
    ASSERT_TRUE(env.published("connected"));
    const auto devices = env.svc.registered_devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["name"], computer_name());
    const auto identity = env.core->identity.get();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->device_name, computer_name());
    EXPECT_EQ(load_prefs(env.dir.path()).device_id,
              Uuid::parse(devices[0]["id"].get<std::string>()));
}

}  // namespace
}  // namespace brisko::test
