// The meetings service client against the fake service: the status table, the time and size
// limits, the organisation id and its cache, the speech-to-text session and the deletion.
#include "meetings/api.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "meetings_env.h"

namespace brisko::test {
namespace {

using fake::FakeService;
using fake::Reply;
using nlohmann::json;
using Kind = ApiError::Kind;

// The organisation the fake reports for the signed-in person, which fetch_org_id must return and
// which builds the meeting paths below.
const Uuid kOrg = *Uuid::parse(FakeService::kOrgId);
const Uuid kMeeting = *Uuid::parse("0b7c1a64-5d36-4f43-9c1e-2a8c7f0e9d11");

// Sends one GET of /v1/probe through send_authorized under the core's sign-in and blocks on it
// through env.run, so each case sees the outcome of a single request.
std::expected<json, ApiError> probe(MeetingsEnv& env) {
    net::HttpRequest req;
    req.url = env.svc.url() + "/v1/probe";
    return env.run(send_authorized(env.core, std::move(req)));
}

// Each row gives the fake's answer and the expected result: a value for 2xx (null when the body is
// empty, not JSON or repeats a key), else the error kind and text, taken from a string detail,
// then from title, else HTTP and the status.
TEST(SendAuthorized, SortsEveryStatusWithoutRetrying) {
    struct Case {
        std::string name;
        Reply reply;
        std::optional<json> value;  // success
        Kind kind = Kind::Refused;  // else
        std::string text{};
    };
    // A JSON body sent as text with a JSON content type, so the 429 row checks that the title is
    // still read from it.
    const std::string big_title = R"({"title":"too many"})";
    const std::vector<Case> cases = {
        {"200 JSON", Reply::json(200, {{"a", 1}}), json{{"a", 1}}},
        {"204 empty", Reply{.status = 204}, json(nullptr)},
        {"200 not JSON", Reply::text(200, "<html>"), json(nullptr)},
        {"201 key given twice", Reply::text(201, R"({"a":1,"a":2})"), json(nullptr)},
        {"401 whatever the body",
         Reply::json(401, {{"detail", "expired"}}),
         {},
         Kind::Unauthorized,
         ""},
        {"408", Reply::json(408, json::object()), {}, Kind::Transient, "HTTP 408"},
        {"425", Reply::json(425, {{"detail", "early"}}), {}, Kind::Transient, "early"},
        {"429", Reply::text(429, big_title, "application/json"), {}, Kind::Transient, "too many"},
        {"500 title", Reply::json(500, {{"title", "down"}}), {}, Kind::Transient, "down"},
        {"503 not JSON", Reply::text(503, "<html>busy</html>"), {}, Kind::Transient, "HTTP 503"},
        {"599", Reply::json(599, nullptr), {}, Kind::Transient, "HTTP 599"},
        {"409", Reply::json(409, {{"detail", "exists"}}), {}, Kind::Conflict, "exists"},
        {"404", Reply::json(404, {{"title", "Not Found"}}), {}, Kind::Refused, "Not Found"},
        {"400 empty detail wins",
         Reply::json(400, {{"detail", ""}, {"title", "t"}}),
         {},
         Kind::Refused,
         ""},
        {"422 detail not a string",
         Reply::json(422, {{"detail", 5}, {"title", "t"}}),
         {},
         Kind::Refused,
         "t"},
        {"302", Reply{.status = 302}, {}, Kind::Refused, "HTTP 302"},
        {"600", Reply{.status = 600}, {}, Kind::Refused, "HTTP 600"},
    };
    // A fresh environment and sign-in for each case, so the request count and bearer token belong
    // to that case alone.
    for (const auto& c : cases) {
        MeetingsEnv env;
        env.sign_in();
        env.svc.on("GET", "/v1/probe", c.reply);
        auto r = probe(env);
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
            EXPECT_EQ(*r, *c.value) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().kind, c.kind) << c.name;
            EXPECT_EQ(r.error().text, c.text) << c.name;
        }
        const auto sent = env.svc.requests("GET", "/v1/probe");
        ASSERT_EQ(sent.size(), 1u) << c.name;  // never retried
        // The access token the fake issues for the default sign-in, attached whatever status comes
        // back.
        EXPECT_EQ(sent[0].header("Authorization"), "Bearer at-rt-1") << c.name;
    }
    // Unauthorized shows a fixed message, while other kinds show their own text.
    EXPECT_EQ(api_error_display(ApiError::unauthorized()), "the sign-in expired");
    EXPECT_EQ(api_error_display(ApiError::transient("x")), "x");
}

// Each failure before a usable answer is Transient: a stall past the 90 s limit, a body over
// 1048576 bytes (the 2 MiB answer is twice that), and no sign-in, which sends nothing.
TEST(SendAuthorized, LimitsSignInAndSize) {
    struct Case {
        std::string name;
        bool signed_in;
        std::optional<Reply> reply;
        std::string text;  // a part of the Transient text
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"no answer within 90 s", true, Reply::stalled(), "", 1},
        {"2 MiB answer", true,
         Reply::text(200, R"({"a":")" + std::string(2 * 1024 * 1024, 'x') + R"("})",
                     "application/json"),
         "larger than 1048576 bytes", 1},
        {"signed out", false, std::nullopt, "not signed in", 0},
    };
    for (const auto& c : cases) {
        MeetingsEnv env;
        if (c.signed_in) env.sign_in();
        if (c.reply) env.svc.on("GET", "/v1/probe", *c.reply);
        auto r = probe(env);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, Kind::Transient) << c.name;
        // An empty expected text matches any message, since find of an empty string returns 0.
        EXPECT_NE(r.error().text.find(c.text), std::string::npos)
            << c.name << ": " << r.error().text;
        EXPECT_EQ(env.svc.count("GET", "/v1/probe"), c.requests) << c.name;
        // The 90 s limit is checked only for a request that was actually sent, so the signed-out
        // case skips it.
        if (c.requests > 0) {
            const auto asked = env.clock->asked();
            EXPECT_NE(std::find(asked.begin(), asked.end(), std::chrono::seconds(90)), asked.end())
                << c.name;
        }
    }
}

// Three fetches cost one /v1/me call; signing out drops the cached id, so the fetch after the next
// sign-in asks again and the count reaches 2.
TEST(FetchOrgId, AskedOnceThenKeptUntilSignOut) {
    MeetingsEnv env;
    env.sign_in();
    for (int i = 0; i < 3; ++i) {
        auto org = env.run(fetch_org_id(env.m));
        ASSERT_TRUE(org.has_value()) << org.error().text;
        EXPECT_EQ(*org, kOrg);
    }
    EXPECT_EQ(env.svc.count("GET", "/v1/me"), 1u);
    env.core->notes->sign_out();
    env.sign_in();
    ASSERT_TRUE(env.run(fetch_org_id(env.m)).has_value());
    EXPECT_EQ(env.svc.count("GET", "/v1/me"), 2u);
}

// Each malformed /v1/me answer is Refused with the same message, while size, stall and 401
// failures keep the kinds the send layer gives them.
TEST(FetchOrgId, BadAnswersGiveTheirTextAndKeepNothing) {
    struct Case {
        std::string name;
        Reply reply;
        Kind kind;
        std::string text;  // a part of it
    };
    const std::vector<Case> cases = {
        {"id is a number", Reply::json(200, {{"organisation", {{"id", 5}}}}), Kind::Refused,
         "no organisation"},
        {"no organisation", Reply::json(200, {{"person", {{"id", "p"}}}}), Kind::Refused,
         "no organisation"},
        {"organisation not an object", Reply::json(200, {{"organisation", FakeService::kOrgId}}),
         Kind::Refused, "no organisation"},
        {"id not a UUID", Reply::json(200, {{"organisation", {{"id", "org-1"}}}}), Kind::Refused,
         "no organisation"},
        {"not JSON", Reply::text(200, "<html>"), Kind::Refused, "no organisation"},
        {"2 MiB", Reply::text(200, std::string(2 * 1024 * 1024, ' ')), Kind::Transient,
         "larger than"},
        {"stalled", Reply::stalled(), Kind::Transient, ""},
        {"refused sign-in", Reply::json(401, json::object()), Kind::Unauthorized, ""},
    };
    for (const auto& c : cases) {
        MeetingsEnv env;
        env.sign_in();
        env.svc.on("GET", "/v1/me", c.reply);
        auto org = env.run(fetch_org_id(env.m));
        ASSERT_FALSE(org.has_value()) << c.name;
        EXPECT_EQ(org.error().kind, c.kind) << c.name;
        // The stalled and 401 rows expect an empty text, which any message contains.
        EXPECT_NE(org.error().text.find(c.text), std::string::npos) << c.name;
        // After each failure the cached org id stays empty.
        EXPECT_FALSE(env.m->data.lock()->org_id.has_value()) << c.name;
    }
}

// A 409 gives a success holding no session; other answers must read exactly, as an object with a
// string model or an array whose element 3 is the model, and an array of three, a repeated key or
// a config nested too deep is Refused.
TEST(SttSessionCall, NoneOnConflictAndStrictReading) {
    struct Case {
        std::string name;
        Reply reply;
        bool none = false;
        std::optional<std::string> model{};  // read
        std::string error{};                 // Refused text otherwise
    };
    const json full = {{"provider", "soniox"}, {"ws_url", "wss://stt.example/ws"},
                       {"api_key", "k"},       {"model", "m1"},
                       {"config", {{"x", 1}}}, {"extra", true}};
    // The full session without its model, for the missing-field message.
    json lacking = full;
    lacking.erase("model");
    // A config as deep as outside JSON may go (the answer itself is the first level), and one
    // far deeper, which used to end the app when it was copied.
    const auto with_config = [](std::size_t depth) {
        // For depth 3 the config is [[[]]]; the answer object adds one level, so kMaxJsonDepth - 1
        // arrays reach the limit exactly.
        return R"({"provider":"p","ws_url":"wss://x","api_key":"k","model":"deep","config":)" +
               std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    const std::vector<Case> cases = {
        {"config at the depth limit", Reply::text(200, with_config(kMaxJsonDepth - 1)), false,
         "deep"},
        {"config nested 100 000 arrays deep", Reply::text(200, with_config(100'000)), false,
         std::nullopt, "the answer is not a speech-to-text session"},
        {"409", Reply::json(409, {{"detail", "no live transcription"}}), true},
        {"object", Reply::json(200, full), false, "m1"},
        {"array of five", Reply::json(200, json::array({"soniox", "wss://x", "k", "m2", nullptr})),
         false, "m2"},
        {"without model", Reply::json(200, lacking), false, std::nullopt,
         "the speech-to-text session has no model"},
        {"model not a string", Reply::json(200, json::array({"soniox", "wss://x", "k", 3})), false,
         std::nullopt, "the speech-to-text session's element 3 is not a string"},
        {"array of three", Reply::json(200, json::array({"a", "b", "c"})), false, std::nullopt,
         "the answer is not a speech-to-text session"},
        {"key given twice",
         Reply::text(200, R"({"provider":"a","ws_url":"b","api_key":"c","model":"d","model":"e"})"),
         false, std::nullopt, "the answer is not a speech-to-text session"},
    };
    for (const auto& c : cases) {
        MeetingsEnv env;
        env.sign_in();
        const std::string path =
            "/v1/orgs/" + kOrg.to_string() + "/meetings/" + kMeeting.to_string() + "/stt-session";
        env.svc.on("POST", path, c.reply);
        // The stream name goes in the POST body; the result nests an optional session inside the
        // expected, and it is empty on 409.
        auto r = env.run(create_stt_session(env.core, kOrg, kMeeting, "them"));
        auto sent = env.svc.requests("POST", path);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].json(), json({{"stream", "them"}})) << c.name;
        // Rows expecting no session or a model expect success; the rest expect Refused with the
        // exact text.
        if (c.none || c.model) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
            // The inner optional is empty only for the 409 row.
            EXPECT_EQ(r->has_value(), !c.none) << c.name;
            if (c.model) {
                EXPECT_EQ((*r)->model, *c.model) << c.name;
            }
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().kind, Kind::Refused) << c.name;
            EXPECT_EQ(r.error().text, c.error) << c.name;
        }
    }
}

// Deleting a meeting succeeds with a null JSON value and sends one DELETE on the meeting's path
// with an empty body.
TEST(DeleteMeeting, SendsDeleteWithoutBody) {
    MeetingsEnv env;
    env.sign_in();
    auto r = env.run(delete_meeting(env.core, kOrg, kMeeting));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_TRUE(r->is_null());
    auto sent = env.svc.requests(
        "DELETE", "/v1/orgs/" + kOrg.to_string() + "/meetings/" + kMeeting.to_string());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].body.empty());
}

}  // namespace
}  // namespace brisko::test
