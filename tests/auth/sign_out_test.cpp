// Sign-out in its three callers' forms: what it clears, what it keeps, and when it tells the
// provider.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "auth_test_support.h"
#include "config/prefs.h"
#include "core/notes_hooks.h"
#include "fake_service.h"

namespace brisko::test {
namespace {

// Meeting notes that only record being stopped by the sign-out, and whether the sign-in was
// still there when they were asked to end their meetings.
struct StoppedNotes final : NotesHooks {
    explicit StoppedNotes(Core& core) : core(core) {}
    Core& core;
    bool stopped = false;
    std::optional<bool> ended_signed_in;
    bool active() const override { return !stopped; }
    bool finishing() const override { return false; }
    SyncAwaitable<void> end_meetings_before_sign_out() override {
        ended_signed_in = has_session(core) && core.token_set.get().has_value();
        co_return;
    }
    void sign_out() override { stopped = true; }
    void start_by_hand() override {}
    void stop() override {}
};

using fake::FakeService;
using fake::Reply;
using namespace std::chrono_literals;

const Uuid kDevice = *Uuid::parse("5b0c1f7e-3f5a-4d8e-9a51-2f1f8c7a6d01");

void fill_session(AuthHarness& h) {
    h.sign_in_with("rt-live");
    h.core->token_set.set(TokenSet{"at-live", "rt-live", h.clock->now_secs() + 300});
    h.core->identity.set(
        Identity{"Ada", "ada@example.com", "Org", "Ada's laptop", std::nullopt, true});
    h.core->status.set(Status::connected);
    Prefs prefs;
    prefs.device_id = kDevice;
    prefs.device_person = kDevice;
    prefs.folders = {"/home/ada/work"};
    prefs.grants = {Grant{"agent-1", "Helper", "seed", "/home/ada/work", GrantKind::read, 1}};
    prefs.grants_schema = 2;
    h.core->prefs.set(prefs);
    h.core->task_grants.set(
        {TaskGrant{"agent-1", "Helper", "seed", "task", "/x", GrantKind::write, 9}});
    h.core->activity.set({ActivityEntry{"Helper", "seed", "Read a file", "done", 1}});
    WindowSpec main;
    main.label = "main";
    main.url = "http://127.0.0.1:9/";
    h.shell.open_window(main, {});
}

struct SignOutCase {
    std::string name;
    Status final_status;
    bool tell_provider;
    bool logout_sent;
    bool keeps_device;
};

void PrintTo(const SignOutCase& c, std::ostream* os) { *os << c.name; }

class SignOut : public ::testing::TestWithParam<SignOutCase> {};

TEST_P(SignOut, ClearsTheSessionAndKeepsWhatThePersonGranted) {
    const auto& c = GetParam();
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    fill_session(h);
    auto notes = std::make_shared<StoppedNotes>(*h.core);
    h.core->notes = notes;

    h.run(perform_sign_out(h.core, c.final_status, c.tell_provider));

    EXPECT_FALSE(h.core->refresh_token.get().has_value());
    EXPECT_FALSE(h.core->token_set.get().has_value());
    EXPECT_FALSE(h.core->identity.get().has_value());
    EXPECT_FALSE(has_session(*h.core));
    EXPECT_EQ(current_status(*h.core), c.final_status);
    EXPECT_FALSE(std::filesystem::exists(h.dir / "session.json"));
    EXPECT_TRUE(notes->stopped);
    // The meetings were ended first, while the tokens were still there to end them with.
    EXPECT_EQ(notes->ended_signed_in, std::optional<bool>(true));
    EXPECT_EQ(h.shell.calls("destroy_window").size(), 1u);
    EXPECT_TRUE(h.shell.open_windows().empty());

    auto logouts = svc.requests("POST", FakeService::kLogoutPath);
    ASSERT_EQ(logouts.size(), c.logout_sent ? 1u : 0u);
    if (c.logout_sent) {
        EXPECT_EQ(logouts[0].body, "client_id=brisko-desktop&refresh_token=rt-live");
        EXPECT_EQ(logouts[0].header("Content-Type").value_or(""),
                  "application/x-www-form-urlencoded");
    }

    auto saved = load_prefs(h.dir);
    EXPECT_EQ(saved.device_id.has_value(), c.keeps_device);
    EXPECT_EQ(saved.device_person.has_value(), c.keeps_device);
    EXPECT_EQ(saved.folders, std::vector<std::string>{"/home/ada/work"});
    EXPECT_EQ(saved.grants.size(), 1u);
    EXPECT_EQ(h.core->task_grants.get().size(), 1u);
    EXPECT_EQ(h.core->activity.get().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, SignOut,
    ::testing::Values(SignOutCase{"person_signs_out", Status::signed_out, true, true, true},
                      SignOutCase{"service_revoked", Status::revoked, true, true, false},
                      SignOutCase{"refresh_refused", Status::signed_out, false, false, true}),
    [](const auto& info) { return info.param.name; });

TEST(SignOutAgain, SendsNothingAndPublishesNoStateWhenAlreadySignedOut) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    h.run(perform_sign_out(h.core, Status::signed_out, true));
    EXPECT_EQ(svc.count("POST", FakeService::kLogoutPath), 0u);
    EXPECT_TRUE(h.shell.events("state-changed").empty());
    EXPECT_EQ(current_status(*h.core), Status::signed_out);
}

// A provider that never answers holds nothing up: the device session ends and the identity is
// gone before the logout answer is awaited, and the wait itself is bounded.
TEST(SignOutStalled, CutsTheDeviceSessionBeforeWaitingOnTheProvider) {
    FakeService svc;
    AuthHarness h(svc.issuer_url());
    h.clock = std::make_shared<TestClock>(10);  // 10 s limit: 1 s real
    h.core->clock = h.clock;
    svc.on("POST", FakeService::kLogoutPath, Reply::stalled());
    fill_session(h);
    auto session_ended = h.start([](std::shared_ptr<Core> c) -> boost::asio::awaitable<int> {
        co_await c->bridge_reset.wait();
        co_return 1;
    }(h.core));
    // The session's wait must have begun: notify_waiters wakes only current waiters.
    ASSERT_TRUE(eventually([&] { return h.core->bridge_reset.waiting() == 1; }, 5s));

    auto started = std::chrono::steady_clock::now();
    auto done = h.start(perform_sign_out(h.core, Status::signed_out, true));
    ASSERT_TRUE(svc.wait_request("POST", FakeService::kLogoutPath, 5000ms).has_value());
    EXPECT_EQ(session_ended.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(h.core->identity.get().has_value());
    EXPECT_EQ(current_status(*h.core), Status::signed_out);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
}

}  // namespace
}  // namespace brisko::test
