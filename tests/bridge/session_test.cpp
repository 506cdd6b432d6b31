// One device session against the fake service: greeting, ready, timers, close codes, bad input.
#include <algorithm>
#include <thread>

#include "bridge_env.h"
#include "config/prefs.h"
#include "manual_timers.h"

namespace brisko::test {
namespace {

using fake::DeviceScript;
using fake::FakeService;
using fake::type_is;
using nlohmann::json;

const Uuid kDevice = *Uuid::parse("0d4f6a1e-2b3c-4d5e-8f90-a1b2c3d4e5f6");

std::future<BridgeOutcome> start_session(BridgeEnv& env, std::string token = "at-1") {
    return boost::asio::co_spawn(
        env.runtime->executor(),
        bridge_session(env.core, kDevice, std::move(token), test_handlers()),
        boost::asio::use_future);
}

BridgeOutcome outcome_of(std::future<BridgeOutcome>& f) {
    if (f.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the session did not end";
        std::abort();
    }
    return f.get();
}

// A request that any request handler answers at once: the agent's laptop access is "never".
json request_json(const std::string& id) {
    return {{"type", "request"},
            {"request_id", id},
            {"tool", "laptop.files.list"},
            {"agent", {{"id", "agent-1"}, {"name", "Ada"}, {"laptop_access", "never"}}}};
}

// Ready: connected, and the outgoing queue published (it comes last).
bool connected(BridgeEnv& env) {
    return eventually([&] {
        return env.status() == Status::connected && env.core->bridge_tx.lock()->has_value();
    });
}

std::vector<json> messages_of_type(BridgeEnv& env, const std::string& type) {
    std::vector<json> out;
    for (const auto& m : env.svc.device_messages())
        if (m.json.is_object() && m.json.value("type", "") == type) out.push_back(m.json);
    return out;
}

TEST(BridgeSession, HelloBytesAndFolderChanges) {
    BridgeEnv env;
    env.sign_in();
    {
        auto prefs = env.core->prefs.lock();
        prefs->folders = {"/home/ada/Docs", "/srv/\"shared\""};
        prefs->allow_shell = true;
    }
    auto session = start_session(env);
    ASSERT_TRUE(env.svc.wait_message(type_is("hello"), 10s));
    EXPECT_EQ(env.svc.device_messages().at(0).text,
              R"({"access_token":"at-1","allow_shell":true,"app_version":"0.1.0",)"
              R"("device_id":"0d4f6a1e-2b3c-4d5e-8f90-a1b2c3d4e5f6",)"
              R"("granted_folders":["/home/ada/Docs","/srv/\"shared\""],"os_version":)" +
                  json(os_version_text()).dump() + R"(,"type":"hello"})");
    ASSERT_TRUE(connected(env));

    // While ready a change goes out at once.
    env.core->prefs.lock()->folders = {"/c"};
    push_folders(*env.core);
    ASSERT_TRUE(env.svc.wait_message(type_is("folders"), 10s));
    EXPECT_EQ(env.svc.device_messages().back().text,
              R"({"allow_shell":true,"granted_folders":["/c"],"type":"folders"})");

    env.svc.device_close(4402);
    EXPECT_EQ(outcome_of(session), BridgeOutcome::dropped_after_ready);
    EXPECT_FALSE(env.core->bridge_tx.get());

    // Between sessions nothing is sent; the next hello carries the change.
    {
        auto prefs = env.core->prefs.lock();
        prefs->folders = {"/d"};
        prefs->allow_shell = false;
    }
    push_folders(*env.core);
    auto next = start_session(env);
    ASSERT_TRUE(env.svc.wait_device_sessions(2, 10s));
    ASSERT_TRUE(eventually([&] { return messages_of_type(env, "hello").size() == 2; }));
    EXPECT_EQ(messages_of_type(env, "folders").size(), 1u);
    const auto hello = messages_of_type(env, "hello").back();
    EXPECT_EQ(hello["granted_folders"], json::array({"/d"}));
    EXPECT_EQ(hello["allow_shell"], false);
    env.svc.device_close(1000);
    EXPECT_EQ(outcome_of(next), BridgeOutcome::dropped_after_ready);
}

TEST(BridgeSession, EndingsAndCloseCodes) {
    using O = BridgeOutcome;
    struct Case {
        const char* name;
        DeviceScript script;
        O outcome;
    };
    const Case cases[] = {
        {"upgrade refused", {.refuse_status = 503}, O::dropped_before_ready},
        {"connection dropped at the upgrade", {.drop_upgrade = true}, O::dropped_before_ready},
        {"4401 before ready", {.close_before_ready = 4401}, O::token_rejected},
        {"4402 before ready", {.close_before_ready = 4402}, O::dropped_before_ready},
        {"4403 before ready", {.close_before_ready = 4403}, O::device_revoked},
        {"4404 before ready", {.close_before_ready = 4404}, O::unknown_device},
        {"1000 before ready", {.close_before_ready = 1000}, O::dropped_before_ready},
        {"no code before ready",
         {.close_before_ready = DeviceScript::kNoCode},
         O::dropped_before_ready},
        {"4401 after ready", {.close_after_ready = 4401}, O::token_rejected},
        {"4402 after ready", {.close_after_ready = 4402}, O::dropped_after_ready},
        {"4403 after ready", {.close_after_ready = 4403}, O::device_revoked},
        {"4404 after ready", {.close_after_ready = 4404}, O::unknown_device},
        {"1000 after ready", {.close_after_ready = 1000}, O::dropped_after_ready},
        {"no code after ready",
         {.close_after_ready = DeviceScript::kNoCode},
         O::dropped_after_ready},
        {"dropped after ready", {.drop_after_ready = true}, O::dropped_after_ready},
        {"revoked message", {.after_ready = {R"({"type":"revoked"})"}}, O::device_revoked},
        // The WebSocket layer refuses a text frame that is not UTF-8.
        {"invalid UTF-8 after ready", {.after_ready = {"\xff\xfe"}}, O::dropped_after_ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeEnv env;
        env.sign_in();
        env.svc.set_device_script(c.script);
        auto session = start_session(env);
        EXPECT_EQ(outcome_of(session), c.outcome);
        EXPECT_FALSE(env.core->bridge_tx.get());
        EXPECT_EQ(live_session_tasks(), 0u);
    }
}

TEST(BridgeSession, IdentityFromReady) {
    struct Case {
        json ready;
        bool laptop_enabled;
        std::string device_name;
    };
    const Case cases[] = {
        {{{"type", "ready"}}, true, ""},
        {{{"type", "ready"}, {"organisation", {{"laptop_enabled", false}}}}, false, ""},
        {{{"type", "ready"}, {"organisation", {{"laptop_enabled", "false"}}}}, true, ""},
        {{{"type", "ready"}, {"device", {{"name", "Ada's laptop"}}}}, true, "Ada's laptop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ready.dump());
        BridgeEnv env;
        env.sign_in();
        env.svc.set_device_script({.ready = c.ready});
        auto session = start_session(env);
        ASSERT_TRUE(connected(env));
        const auto id = env.core->identity.get();
        ASSERT_TRUE(id);
        EXPECT_EQ(id->laptop_enabled, c.laptop_enabled);
        EXPECT_EQ(id->device_name, c.device_name);
        env.svc.device_close(4402);
        EXPECT_EQ(outcome_of(session), BridgeOutcome::dropped_after_ready);
        // The identity outlives the session.
        EXPECT_TRUE(env.core->identity.get());
    }
}

TEST(BridgeSession, FramesBeforeReadyAreDropped) {
    BridgeEnv env;
    env.sign_in();
    env.svc.set_device_script(
        {.before_ready = {"not json", R"({"no":"type"})", request_json("early").dump(),
                          R"({"type":"cancel","request_id":"early"})"}});
    auto session = start_session(env);
    ASSERT_TRUE(connected(env));
    env.svc.device_send_json(request_json("late"));
    auto result = env.svc.wait_message(type_is("result"), 10s);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["request_id"], "late");
    EXPECT_EQ((*result)["ok"], false);
    env.svc.device_close(4402);
    EXPECT_EQ(outcome_of(session), BridgeOutcome::dropped_after_ready);
    EXPECT_EQ(messages_of_type(env, "result").size(), 1u);
}

TEST(BridgeSession, EachFrameRestartsTheWaitForReady) {
    // Pings and pongs are answered by the socket itself, but they too show the service is there.
    struct Case {
        const char* name;
        std::function<bool(FakeService&, int)> send;
    };
    const Case cases[] = {
        {"text frames",
         [](FakeService& svc, int i) {
             return svc.device_send_json(json{{"type", "notice"}, {"n", i}});
         }},
        {"pings", [](FakeService& svc, int) { return svc.device_ping(); }},
        {"pongs", [](FakeService& svc, int) { return svc.device_pong(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualTimers timers;  // outlives the session and its timers
        BridgeEnv env({.speed = 1});
        env.sign_in();
        env.svc.set_device_script({.send_ready = false});
        auto session = start_session(env);
        ASSERT_TRUE(env.svc.wait_message(type_is("hello"), 10s));
        // 18 s of frames, none more than 3 s apart; each one arms the wait for 15 s anew.
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(eventually([&] { return timers.due_in(15s); }));
            timers.move(3s);
            ASSERT_TRUE(c.send(env.svc, i));
        }
        ASSERT_TRUE(env.svc.device_send_json(json{{"type", "ready"}}));
        ASSERT_TRUE(connected(env));
        env.svc.device_close(4402);
        EXPECT_EQ(outcome_of(session), BridgeOutcome::dropped_after_ready);
    }
}

TEST(BridgeSession, SilenceBeforeReadyEndsAfterFifteenSeconds) {
    ManualTimers timers;  // outlives the session and its timers
    BridgeEnv env({.speed = 1});
    env.sign_in();
    env.svc.set_device_script({.send_ready = false});
    auto session = start_session(env);
    ASSERT_TRUE(env.svc.wait_message(type_is("hello"), 10s));
    ASSERT_TRUE(eventually([&] { return timers.due_in(15s); }));
    timers.move(15s - 1ms);
    // The wait cannot have ended yet: its timer is not due.
    EXPECT_NE(session.wait_for(0s), std::future_status::ready);
    timers.move(1ms);
    EXPECT_EQ(outcome_of(session), BridgeOutcome::dropped_before_ready);
    EXPECT_EQ(env.status(), Status::signed_out);  // never connected
}

TEST(BridgeSession, FirstPingTwentyFiveSecondsAfterReady) {
    ManualTimers timers;  // outlives the session and its timers
    BridgeEnv env({.speed = 1});
    env.sign_in();
    auto session = start_session(env);
    ASSERT_TRUE(connected(env));
    ASSERT_TRUE(eventually([&] { return timers.due_in(25s); }));
    // Program time since ready, moved on by the test.
    std::chrono::nanoseconds moved{0};
    const auto move = [&](std::chrono::nanoseconds d) {
        timers.move(d);
        moved += d;
    };
    move(25s - 1ms);
    EXPECT_TRUE(messages_of_type(env, "ping").empty());
    move(1ms);
    auto ping = env.svc.wait_message(type_is("ping"), 10s);
    ASSERT_TRUE(ping);
    const double program_secs = std::chrono::duration<double>(moved).count();
    EXPECT_GE(program_secs, 24.5);
    EXPECT_LT(program_secs, 45);
    EXPECT_EQ(env.svc.device_messages().back().text, R"({"type":"ping"})");
    // The second one follows 25 s later.
    ASSERT_TRUE(eventually([&] { return timers.due_in(25s); }));
    move(25s - 1ms);
    EXPECT_EQ(messages_of_type(env, "ping").size(), 1u);
    move(1ms);
    ASSERT_TRUE(eventually([&] { return messages_of_type(env, "ping").size() == 2; }));
    env.svc.device_close(4402);
    EXPECT_EQ(outcome_of(session), BridgeOutcome::dropped_after_ready);
}

TEST(BridgeSession, TokenCheck) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> seconds_left;  // none: no token set
        bool refreshes;
    };
    const Case cases[] = {
        {"90 s left: kept", 90, false},
        {"89 s left: refreshed", 89, true},
        {"expired: refreshed", -5, true},
        {"no token set: refreshed", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The wall clock stands still: the time left is exact at every check.
        ManualTimers timers;  // outlives the session and its timers
        BridgeEnv env({.speed = 1});
        env.sign_in();
        const auto now = env.clock->now_secs();
        env.core->token_set.set(
            c.seconds_left ? std::optional(TokenSet{"at-old", "rt-1", now + *c.seconds_left})
                           : std::nullopt);
        auto session = start_session(env);
        ASSERT_TRUE(connected(env));
        if (c.refreshes) {
            auto auth = env.svc.wait_message(type_is("auth"), 10s);
            ASSERT_TRUE(auth);
            const auto issued = env.svc.issued_tokens();
            ASSERT_EQ(issued.size(), 1u);
            EXPECT_EQ(env.svc.device_messages().back().text,
                      R"({"access_token":")" + issued[0].access_token + R"(","type":"auth"})");
            EXPECT_EQ(env.core->token_set.get()->access_token, issued[0].access_token);
        } else {
            // Two pings: three checks (at 0, 20 and 40 s) have passed by then. Each step waits
            // for the next timer to be armed, which also means the one before has been handled.
            const auto armed = [&](std::chrono::seconds d) {
                return eventually([&] { return timers.due_in(d); });
            };
            ASSERT_TRUE(armed(25s) && armed(20s));
            timers.move(20s);  // the second check
            ASSERT_TRUE(armed(20s));
            timers.move(5s);
            ASSERT_TRUE(env.svc.wait_message(type_is("ping"), 10s));
            ASSERT_TRUE(armed(25s));
            timers.move(15s);  // the third check
            ASSERT_TRUE(armed(20s));
            timers.move(10s);
            ASSERT_TRUE(env.svc.wait_message(type_is("ping"), 10s));
            EXPECT_EQ(env.svc.count("POST", FakeService::kTokenPath), 0u);
            EXPECT_TRUE(messages_of_type(env, "auth").empty());
        }
        env.svc.device_close(4402);
        EXPECT_EQ(outcome_of(session), BridgeOutcome::dropped_after_ready);
    }
}

// The token refresh runs beside the session: while the service is slow to answer it, requests
// are still answered and pings still go out, and the checks meanwhile start no second refresh.
TEST(BridgeSession, TokenRefreshHoldsUpNothing) {
    // The token request may take long; the 15 s limits stay whole (none is meant to run out).
    BridgeEnv env({.speed = 50, .overrides = {{30s, 60s}, {15s, 15s}}});
    env.sign_in();
    env.core->token_set.set(TokenSet{"at-old", "rt-1", env.clock->now_secs() - 5});
    auto slow = fake::Reply::json(
        200, {{"access_token", "at-new"}, {"expires_in", 300}, {"token_type", "Bearer"}});
    slow.delay = 2s;  // pings every 0.5 s here
    env.svc.on("POST", FakeService::kTokenPath, slow);
    auto session = start_session(env);
    ASSERT_TRUE(connected(env));
    ASSERT_TRUE(env.svc.wait_request("POST", FakeService::kTokenPath, 10s));
    ASSERT_TRUE(env.svc.device_send_json(request_json("meanwhile")));
    ASSERT_TRUE(env.svc.wait_message(type_is("auth"), 10s));

    std::vector<std::string> types;
    for (const auto& m : env.svc.device_messages())
        types.push_back(m.json.is_object() ? m.json.value("type", "") : "");
    const auto at = [&](const std::string& type) {
        return std::find(types.begin(), types.end(), type) - types.begin();
    };
    EXPECT_LT(at("result"), at("auth"));
    EXPECT_LT(at("ping"), at("auth"));
    EXPECT_EQ(env.svc.device_messages().back().text, R"({"access_token":"at-new","type":"auth"})");
    EXPECT_EQ(env.svc.count("POST", FakeService::kTokenPath), 1u);
    env.svc.device_close(4402);
    EXPECT_EQ(outcome_of(session), BridgeOutcome::dropped_after_ready);
}

// A sender taken while the session was ready takes texts from any thread without waiting, and
// refuses them once the session is over.
TEST(BridgeSession, SenderRefusesTextsOnceTheSessionEnded) {
    BridgeEnv env;
    env.sign_in();
    auto session = start_session(env);
    ASSERT_TRUE(connected(env));
    const auto tx = env.core->bridge_tx.get();
    ASSERT_TRUE(tx);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_TRUE((*tx)(json{{"type", "notice"}, {"t", t}, {"i", i}}.dump()));
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each thread's texts leave in the order it pushed them.
    ASSERT_TRUE(
        eventually([&] { return messages_of_type(env, "notice").size() == kThreads * kEach; }));
    std::vector<int> next(kThreads, 0);
    for (const auto& m : messages_of_type(env, "notice")) {
        const auto t = m["t"].get<std::size_t>();
        ASSERT_LT(t, next.size());
        EXPECT_EQ(m["i"].get<int>(), next[t]++);
    }
    env.svc.device_close(4402);
    EXPECT_EQ(outcome_of(session), BridgeOutcome::dropped_after_ready);
    EXPECT_FALSE((*tx)(R"({"type":"late"})"));
    EXPECT_TRUE(messages_of_type(env, "late").empty());
}

TEST(BridgeSession, SignInOverAtTheTokenCheck) {
    BridgeEnv env;
    env.sign_in();
    auto session = start_session(env);
    ASSERT_TRUE(connected(env));
    // A sign-out whose reconnect signal the session did not see: no token set and no refresh
    // token at the next check.
    env.core->token_set.set(std::nullopt);
    env.core->refresh_token.set(std::nullopt);
    EXPECT_EQ(outcome_of(session), BridgeOutcome::token_rejected);
    EXPECT_EQ(env.svc.count("POST", FakeService::kTokenPath), 0u);
    // The session still says goodbye with a close frame without a code.
    ASSERT_TRUE(eventually([&] { return env.svc.device_peer_close_codes().size() == 1; }));
    EXPECT_EQ(env.svc.device_peer_close_codes()[0], std::nullopt);
}

// The loop fetched the token or registered while the person signed out: a session started then
// opens nothing, so no "Connected" and no identity can follow the sign-out.
TEST(BridgeSession, StartedAfterASignOutOpensNothing) {
    BridgeEnv env;
    auto session = start_session(env);
    EXPECT_EQ(outcome_of(session), BridgeOutcome::reconnect_now);
    EXPECT_EQ(env.svc.device_connections(), 0u);
    EXPECT_FALSE(env.core->identity.get().has_value());
    EXPECT_EQ(live_session_tasks(), 0u);
}

TEST(BridgeSession, ReconnectSignalEndsWithACloseFrame) {
    BridgeEnv env;
    env.sign_in();
    auto session = start_session(env);
    ASSERT_TRUE(connected(env));
    ASSERT_TRUE(env.core->bridge_tx.get());
    env.core->bridge_reset.notify_waiters();
    EXPECT_EQ(outcome_of(session), BridgeOutcome::reconnect_now);
    EXPECT_FALSE(env.core->bridge_tx.get());
    ASSERT_TRUE(eventually([&] { return env.svc.device_open_sessions() == 0; }));
    EXPECT_EQ(env.svc.device_peer_close_codes(),
              (std::vector<std::optional<std::uint16_t>>{std::nullopt}));
    EXPECT_EQ(live_session_tasks(), 0u);
}

// A sign-out fires the reconnect signal at any time, also while the session is still opening:
// the session must not go on to show the signed-out person as connected.
TEST(BridgeSession, ReconnectSignalWhileOpening) {
    struct Case {
        const char* name;
        DeviceScript script;
        std::function<bool(FakeService&)> opening;  // true once the session is at that step
    };
    const Case cases[] = {
        {"while the upgrade is answered",
         {.upgrade_delay = 5s},
         [](FakeService& svc) {
             return svc.wait_request("GET", FakeService::kDevicePath, 10s).has_value();
         }},
        {"while ready is awaited",
         {.ready_delay = 5s},
         [](FakeService& svc) { return svc.wait_message(type_is("hello"), 10s).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The signal, not a limit, ends the opening (the service's 5 s delays hold the session
        // there meanwhile).
        BridgeEnv env;
        env.sign_in();
        env.svc.set_device_script(c.script);
        auto session = start_session(env);
        ASSERT_TRUE(c.opening(env.svc));
        env.core->bridge_reset.notify_waiters();
        ASSERT_EQ(session.wait_for(20s), std::future_status::ready) << "the signal was missed";
        EXPECT_EQ(session.get(), BridgeOutcome::reconnect_now);
        EXPECT_NE(env.status(), Status::connected);
        EXPECT_FALSE(env.core->identity.get());
        EXPECT_FALSE(env.core->bridge_tx.get());
        EXPECT_EQ(live_session_tasks(), 0u);
    }
}

// The session sends its close frame and goes on; it does not wait for the service to answer it.
TEST(BridgeSession, CloseFrameWithoutWaitingForTheAnswer) {
    struct Case {
        const char* name;
        DeviceScript script;
        std::function<void(BridgeEnv&)> end;
        BridgeOutcome outcome;
    };
    const Case cases[] = {
        {"revoked",
         {.after_ready = {R"({"type":"revoked"})"}, .deaf_after_hello = true},
         [](BridgeEnv&) {},
         BridgeOutcome::device_revoked},
        {"reconnect signal",
         {.deaf_after_hello = true},
         [](BridgeEnv& env) {
             ASSERT_TRUE(connected(env));
             env.core->bridge_reset.notify_waiters();
         },
         BridgeOutcome::reconnect_now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Slow enough that any wait for the answer would outlast the guard below.
        BridgeEnv env({.speed = 0.05});
        env.sign_in();
        env.svc.set_device_script(c.script);
        auto session = start_session(env);
        ASSERT_TRUE(env.svc.wait_message(type_is("hello"), 10s));
        c.end(env);
        ASSERT_EQ(session.wait_for(20s), std::future_status::ready) << "the session waited";
        EXPECT_EQ(session.get(), c.outcome);
        EXPECT_EQ(live_session_tasks(), 0u);
        // The close frame was sent all the same: the service finds it once it reads again.
        ASSERT_TRUE(env.svc.device_listen());
        ASSERT_TRUE(eventually([&] { return env.svc.device_peer_close_codes().size() == 1; }));
        EXPECT_EQ(env.svc.device_peer_close_codes()[0], std::nullopt);
    }
}

TEST(BridgeSession, BadInputIsIgnored) {
    BridgeEnv env;
    env.sign_in();
    auto session = start_session(env);
    ASSERT_TRUE(connected(env));
    const std::string huge_json =
        json{{"type", "notice"}, {"pad", std::string(8 * 1024 * 1024, 'x')}}.dump();
    const std::vector<std::string> texts = {
        "not json",
        "{\"type\":\"ready\"",
        R"({"no":"type"})",
        R"({"type":5})",
        R"({"type":["request"]})",
        R"({"type":"cancel","request_id":5})",
        R"({"type":"cancel"})",
        R"({"type":"chatgpt.done","ok":true})",
        R"({"type":"ready"})",
        R"({"type":"request","request_id":7,"tool":[1],"agent":{"laptop_access":"never"}})",
        std::string(8 * 1024 * 1024, '['),
        huge_json,
    };
    for (const auto& t : texts) ASSERT_TRUE(env.svc.device_send(t));
    ASSERT_TRUE(env.svc.device_send_binary(std::string(1024, '\0')));
    ASSERT_TRUE(env.svc.device_send_json(request_json("after")));
    ASSERT_TRUE(env.svc.wait_message(
        [](const json& m) {
            return m.value("type", "") == "result" && m.value("request_id", "") == "after";
        },
        20s));
    EXPECT_EQ(env.status(), Status::connected);
    EXPECT_EQ(env.svc.device_connections(), 1u);
    env.svc.device_close(1000);
    EXPECT_EQ(outcome_of(session), BridgeOutcome::dropped_after_ready);
}

}  // namespace
}  // namespace brisko::test
