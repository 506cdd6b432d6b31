// Device registration: reuse of the stored device id, new registrations and their failures.
#include "bridge_env.h"
#include "config/prefs.h"
#include "core/app_state.h"

namespace brisko::test {
namespace {

using fake::FakeService;
using fake::Reply;
using nlohmann::json;

// A device id already stored, so the reuse cases can check that the call returns exactly this
// value.
constexpr const char* kStoredId = "0d4f6a1e-2b3c-4d5e-8f90-a1b2c3d4e5f6";
// A person id that differs from the fake's, so a stored device is treated as belonging to someone
// else.
constexpr const char* kOtherPerson = "11111111-2222-4333-8444-555555555555";

// Builds a /v1/me body with the given person and the fake's organisation, so the POST path in the
// checks below stays the same.
json me_with(json person) {
    return {{"person", std::move(person)}, {"organisation", {{"id", FakeService::kOrgId}}}};
}

// The table expects reuse only when the stored device id exists and the person matches. An absent
// or non-string person id counts as matching nobody on either side. A string that is not a UUID
// forces a new registration and saves no person.
TEST(RegisterDevice, ReusesOrRegisters) {
    struct Case {
        const char* name;
        std::optional<const char*> stored_id, stored_person;
        std::optional<Reply> me;  // default: the fake's healthy answer
        bool posts;
        std::optional<const char*> saved_person;  // after the call
    };
    // The braced upper-case case expects parsing to give the same UUID as the fake's person, so no
    // POST follows.
    const Case cases[] = {
        {"same person: stored id",
         kStoredId,
         FakeService::kPersonId,
         {},
         false,
         FakeService::kPersonId},
        {"same person, braced upper case", kStoredId, FakeService::kPersonId,
         Reply::json(200, me_with({{"id", "{5B0C1F7E-3F5A-4D8E-9A51-2F1F8C7A6D01}"}})), false,
         FakeService::kPersonId},
        {"another person", kStoredId, kOtherPerson, {}, true, FakeService::kPersonId},
        {"nothing stored", {}, {}, {}, true, FakeService::kPersonId},
        {"person stored, no device id",
         {},
         FakeService::kPersonId,
         {},
         true,
         FakeService::kPersonId},
        {"no person id either side: stored id",
         kStoredId,
         {},
         Reply::json(200, me_with(json::object())),
         false,
         {}},
        {"no person id, nothing stored", {}, {}, Reply::json(200, me_with(nullptr)), true, {}},
        {"person id not a UUID",
         kStoredId,
         FakeService::kPersonId,
         Reply::json(200, me_with({{"id", "ada"}})),
         true,
         {}},
        {"person id a number", kStoredId, {}, Reply::json(200, me_with({{"id", 7}})), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh environment per case keeps stored prefs and recorded requests from leaking
        // between cases.
        BridgeEnv env;  // the service answers every call
        {
            // The braces release the prefs lock before register_device runs, because it reads and
            // writes the same prefs.
            auto prefs = env.core->prefs.lock();
            if (c.stored_id) prefs->device_id = Uuid::parse(*c.stored_id);
            if (c.stored_person) prefs->device_person = Uuid::parse(*c.stored_person);
        }
        if (c.me) env.svc.on("GET", "/v1/me", *c.me);
        auto got = env.run(register_device(env.core, "at-1"));
        ASSERT_TRUE(got) << got.error();
        // Registration posts to the collection of the organisation that /v1/me reported.
        const auto posts =
            env.svc.requests("POST", std::string("/v1/orgs/") + FakeService::kOrgId + "/devices");
        ASSERT_EQ(posts.size(), c.posts ? 1u : 0u);
        const auto prefs = env.core->prefs.get();
        EXPECT_EQ(prefs.device_id, got);
        EXPECT_EQ(prefs.device_person,
                  c.saved_person ? Uuid::parse(*c.saved_person) : std::nullopt);
        // Without a POST there is no request to inspect, so only the returned id is checked.
        if (!c.posts) {
            EXPECT_EQ(got->to_string(), kStoredId);
            continue;
        }
        const auto& post = posts[0];
        EXPECT_EQ(post.header("Authorization"), "Bearer at-1");
        EXPECT_EQ(post.header("Content-Type"), "application/json");
        EXPECT_EQ(post.body, device_record(computer_name(), os_version_text()));
        // The returned id must be the one the fake assigned to its first registered device.
        EXPECT_EQ(got->to_string(), env.svc.registered_devices().at(0)["id"]);
        // Stored for the next run.
        const auto saved = load_prefs(env.dir.path());
        EXPECT_EQ(saved.device_id, got);
        EXPECT_EQ(saved.device_person, prefs.device_person);
    }
}

// Every case must fail and leave no device id, either in memory or on disk.
TEST(RegisterDevice, Failures) {
    struct Case {
        const char* name;
        std::optional<Reply> me, post;
        const char* error_has;
    };
    const Case cases[] = {
        {"me fails", Reply::json(503, {{"title", "down"}}), {}, "503"},
        {"me refused", Reply::json(401, {}), {}, "401"},
        {"me not JSON", Reply::text(200, "<html>"), {}, "not JSON"},
        {"me nested too deep",
         Reply::text(200, R"({"organisation":)" + std::string(100'000, '[') +
                              std::string(100'000, ']') + "}"),
         {},
         "nested too deeply"},
        {"me dropped", Reply::dropped(), {}, ""},
        {"no organisation",
         Reply::json(200, {{"person", {{"id", FakeService::kPersonId}}}}),
         {},
         "no organisation"},
        {"organisation id a number",
         Reply::json(200,
                     {{"person", {{"id", FakeService::kPersonId}}}, {"organisation", {{"id", 4}}}}),
         {},
         "no organisation"},
        {"registration refused", {}, Reply::json(403, {{"detail", "no"}}), "403"},
        {"registration without id", {}, Reply::json(201, {{"name", "x"}}), "no device id"},
        {"registration id not a UUID", {}, Reply::json(201, {{"id", "device-1"}}), "no device id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeEnv env;  // every call is answered
        if (c.me) env.svc.on("GET", "/v1/me", *c.me);
        // The prefix match catches the POST whatever organisation id ends up in its path.
        if (c.post) env.svc.on_prefix("POST", "/v1/orgs/", *c.post);
        auto got = env.run(register_device(env.core, "at-1"));
        ASSERT_FALSE(got);
        // An empty error_has, as in "me dropped", is found at position 0, so that case checks only
        // that the call fails.
        EXPECT_NE(got.error().find(c.error_has), std::string::npos) << got.error();
        EXPECT_FALSE(env.core->prefs.get().device_id);
        // A missing prefs file shows that nothing was written before the failure.
        EXPECT_FALSE(std::filesystem::exists(env.dir.path() / "prefs.json"));
    }
}

TEST(RegisterDevice, StalledServiceHitsTheLimit) {
    // At speed 100 the 15 s limit takes 150 ms. The 140 ms bound leaves 10 ms of slack for clock
    // granularity.
    BridgeEnv env({.speed = 100});  // 15 s is 150 ms here
    // A stalled reply never answers, so only the limit can end the call.
    env.svc.on("GET", "/v1/me", Reply::stalled());
    const auto start = std::chrono::steady_clock::now();
    auto got = env.run(register_device(env.core, "at-1"));
    EXPECT_FALSE(got);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
}

}  // namespace
}  // namespace brisko::test
