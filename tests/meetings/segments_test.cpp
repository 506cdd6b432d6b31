// Transcript segment uploads against the fake service: the body, and the uploader's order,
// sequence numbers, retry schedule, token refresh and give-ups, on manual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "manual_timers.h"
#include "meetings/session.h"
#include "meetings_env.h"

namespace brisko::test {
namespace {

using fake::FakeService;
using fake::Reply;
using nlohmann::json;
using std::chrono::seconds;

const Uuid kOrg = *Uuid::parse(FakeService::kOrgId);
const Uuid kMeeting = *Uuid::parse("0b7c1a64-5d36-4f43-9c1e-2a8c7f0e9d11");
const std::string kPath = std::string("/v1/orgs/") + FakeService::kOrgId + "/meetings/" +
                          kMeeting.to_string() + "/segments";

TranscriptSegment seg(std::string text, std::uint64_t start) {
    return TranscriptSegment{.text = std::move(text),
                             .speaker = "1",
                             .language = "en",
                             .start_ms = start,
                             .end_ms = start + 10};
}

TEST(SegmentsBody, KeysSortedNullsPresent) {
    const TranscriptSegment bare{.text = "a \"b\"",
                                 .speaker = std::nullopt,
                                 .language = std::nullopt,
                                 .start_ms = 5,
                                 .end_ms = 9};
    struct Case {
        std::vector<TranscriptSegment> segments;
        double audio_seconds;
        std::uint32_t seq;
        std::string stream;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{bare},
         0.0,
         3,
         "me",
         R"({"audio_seconds":0.0,"segments":[{"end_ms":9,"language":null,"speaker":null,)"
         R"("start_ms":5,"text":"a \"b\""}],"seq":3,"stream":"me"})"},
        {{seg("hi", 100)},
         12.5,
         0,
         "them",
         R"({"audio_seconds":12.5,"segments":[{"end_ms":110,"language":"en","speaker":"1",)"
         R"("start_ms":100,"text":"hi"}],"seq":0,"stream":"them"})"},
        {{},
         NAN,
         4294967295u,
         "me",
         R"({"audio_seconds":null,"segments":[],"seq":4294967295,"stream":"me"})"},
        {{}, INFINITY, 1, "me", R"({"audio_seconds":null,"segments":[],"seq":1,"stream":"me"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(segments_body(c.segments, c.audio_seconds, c.seq, c.stream), c.body);
    }
}

std::vector<std::string> texts(const json& body) {
    std::vector<std::string> out;
    for (const auto& s : body.at("segments")) out.push_back(s.at("text").get<std::string>());
    return out;
}

// An uploader on manual time: time stands still while it posts, and moves only through the
// retry waits it arms, each by exactly its length.
struct UploadRun {
    ManualTimers timers;  // outlives the uploader and its wait
    MeetingsEnv env{CoreEnvOptions{.speed = 1}};
    Counter sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The retry waits the uploader armed, in order.
    std::vector<std::chrono::nanoseconds> waits;

    UploadRun() { env.sign_in(); }

    // Hands the batches over, closes the queue at once and runs the uploader to its result,
    // moving the time through each wait: a millisecond short of its end nothing is posted, at
    // its end the next attempt goes out.
    std::uint32_t upload(std::vector<SegmentBatch> batches) {
        auto q = make_queue<SegmentBatch>(env.runtime->executor());
        for (auto& b : batches) q.first.send(std::move(b));
        q.first.close();
        auto done =
            env.start(upload_segments(env.core, kOrg, kMeeting, "me", std::move(q.second), sent));
        const auto ended = [&] { return done.wait_for(0s) == std::future_status::ready; };
        while (true) {
            std::vector<std::chrono::nanoseconds> pending;
            const bool moved_on = eventually(
                [&] {
                    pending = timers.pending();
                    return !pending.empty() || ended();
                },
                60s);  // a hang guard only
            if (!moved_on) {
                ADD_FAILURE() << "the uploader neither waited nor finished";
                std::abort();
            }
            if (pending.empty()) break;
            EXPECT_EQ(pending.size(), 1u);
            const auto wait = pending.front();
            waits.push_back(wait);
            const auto posted = posts().size();
            timers.move(wait - 1ms);
            EXPECT_EQ(posts().size(), posted) << "a post before the wait's end";
            timers.move(1ms);
            EXPECT_TRUE(eventually([&] { return posts().size() > posted || ended(); }));
        }
        return done.get();
    }
    std::vector<fake::Request> posts() const { return env.svc.requests("POST", kPath); }
};

TEST(UploadSegments, RetriesOnTheScheduleAndGivesUpInOrder) {
    struct Case {
        std::string name;
        std::vector<Reply> replies;  // in turn; the last repeats
        std::vector<int> seqs;       // of the POSTs, in order
        std::vector<std::chrono::nanoseconds> waits;
    };
    const auto busy = Reply::json(503, {{"title", "busy"}});
    const auto ok = Reply::json(201, json::object());
    const std::vector<Case> cases = {
        {"503 three times, then 201",
         {busy, busy, busy, ok},
         {0, 0, 0, 0, 1},
         {seconds(1), seconds(2), seconds(4)}},
        {"503 five times: given up after 31 s, the next batch takes the next number",
         {busy, busy, busy, busy, busy, ok},
         {0, 0, 0, 0, 0, 1},
         {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16)}},
        {"a dropped connection is passing trouble too",
         {Reply::dropped(), ok},
         {0, 0, 1},
         {seconds(1)}},
        {"409 is given up at once", {Reply::json(409, {{"detail", "ended"}}), ok}, {0, 1}, {}},
        {"422 is given up at once", {Reply::json(422, {{"detail", "bad"}}), ok}, {0, 1}, {}},
    };
    for (const auto& c : cases) {
        UploadRun run;
        run.env.svc.on_sequence("POST", kPath, c.replies);
        const SegmentBatch first{seg("one", 0), seg("two", 20)};
        const SegmentBatch second{seg("three", 40)};
        // The queue is closed while the first batch still waits out its retries.
        EXPECT_EQ(run.upload({first, second}), 2u) << c.name;
        EXPECT_EQ(run.sent->load(), 2u) << c.name;
        const auto posts = run.posts();
        ASSERT_EQ(posts.size(), c.seqs.size()) << c.name;
        for (std::size_t i = 0; i < posts.size(); ++i) {
            const auto body = posts[i].json();
            EXPECT_EQ(body["seq"], c.seqs[i]) << c.name << " #" << i;
            const std::vector<std::string> want = c.seqs[i] == 0
                                                      ? std::vector<std::string>{"one", "two"}
                                                      : std::vector<std::string>{"three"};
            EXPECT_EQ(texts(body), want) << c.name << " #" << i;
            EXPECT_EQ(body["audio_seconds"], 0.0) << c.name;
            // A retry sends the very same body.
            if (i > 0 && c.seqs[i] == c.seqs[i - 1]) {
                EXPECT_EQ(posts[i].body, posts[i - 1].body);
            }
        }
        EXPECT_EQ(run.waits, c.waits) << c.name;
    }
}

TEST(UploadSegments, RefreshesTheTokenAfterA401) {
    struct Case {
        std::string name;
        int unauthorized;  // 401s in a row before the 201
    };
    for (const auto& c : std::vector<Case>{{"once", 1}, {"twice in a row", 2}}) {
        UploadRun run;
        std::vector<Reply> replies(c.unauthorized, Reply::json(401, {{"detail", "expired"}}));
        replies.push_back(Reply::json(201, json::object()));
        run.env.svc.on_sequence("POST", kPath, replies);
        const SegmentBatch batch{seg("hi", 0)};
        EXPECT_EQ(run.upload({batch}), 1u) << c.name;

        const auto posts = run.posts();
        ASSERT_EQ(posts.size(), static_cast<std::size_t>(c.unauthorized) + 1) << c.name;
        EXPECT_EQ(posts[0].json()["seq"], 0) << c.name;
        EXPECT_EQ(texts(posts[0].json()), std::vector<std::string>{"hi"}) << c.name;
        for (const auto& p : posts) EXPECT_EQ(p.body, posts[0].body) << c.name;
        EXPECT_EQ(run.env.svc.count("POST", FakeService::kTokenPath),
                  static_cast<std::size_t>(c.unauthorized))
            << c.name;
        // Each attempt after a refresh carries the token it gave.
        EXPECT_EQ(posts[0].header("Authorization"), "Bearer at-rt-1") << c.name;
        const auto issued = run.env.svc.issued_tokens();
        ASSERT_EQ(issued.size(), static_cast<std::size_t>(c.unauthorized)) << c.name;
        EXPECT_EQ(posts.back().header("Authorization"), "Bearer " + issued.back().access_token)
            << c.name;
        EXPECT_TRUE(run.waits.empty()) << c.name;  // no wait before the retry
        EXPECT_EQ(run.sent->load(), 1u) << c.name;
    }
}

TEST(UploadSegments, GivesUpAfterFiveRefusedSignIns) {
    UploadRun run;
    run.env.svc.on("POST", kPath, Reply::json(401, json::object()));
    run.env.svc.revoke_refresh_token("rt-1");  // every refresh fails too
    EXPECT_EQ(run.upload({{seg("a", 0)}, {seg("b", 10)}}), 2u);
    const auto posts = run.posts();
    ASSERT_EQ(posts.size(), 10u);
    EXPECT_EQ(posts[4].json()["seq"], 0);
    EXPECT_EQ(posts[5].json()["seq"], 1);
    // A refresh between attempts, none after the last.
    EXPECT_EQ(run.env.svc.count("POST", FakeService::kTokenPath), 8u);
    EXPECT_EQ(run.sent->load(), 2u);
}

TEST(UploadSegments, NoBatchesGiveZero) {
    UploadRun run;
    EXPECT_EQ(run.upload({}), 0u);
    EXPECT_TRUE(run.posts().empty());
    EXPECT_EQ(run.sent->load(), 0u);
}

}  // namespace
}  // namespace brisko::test
