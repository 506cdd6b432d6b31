// A whole passage meeting of thirty minutes on the program's scaled clock, on speech files, while
// the service's passage route goes down three times: every passage reaches the service once,
// each stream's in order, and the meeting ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "meetings/session.h"
#include "meetings_env.h"
#include "spoken_files.h"

namespace brisko::test {
namespace {

namespace ma = meeting_audio;
using fake::FakeService;
using fake::Reply;
using nlohmann::json;

constexpr double kSpeed = 200;  // the clock's speed, and the files' pace
constexpr int kMeetingSeconds = 1800;
constexpr int kEverySeconds = 20;  // one sentence per stream in each such stretch

TEST(LongMeeting, ThreeOutagesInThirtyMinutesLoseNoPassageAndRepeatNone) {
    MeetingsEnv env(CoreEnvOptions{.speed = kSpeed});
    env.sign_in_for_meetings();
    CaptureSetup capture;
    ASSERT_NO_FATAL_FAILURE(
        paced_meeting(env.dir.path(), kEverySeconds, kMeetingSeconds, kSpeed, capture));

    // Three outages of three minutes of the program's time, each beginning when the first
    // passage from that minute of the meeting arrives, whatever pace the engine keeps.
    const std::vector<int> outages = {5, 14, 23};
    const auto outage_length = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(180.0 / kSpeed));
    std::mutex mutex;
    std::vector<std::map<std::string, std::string>> taken;
    std::vector<std::size_t> refused(outages.size(), 0);
    std::size_t next_outage = 0;
    std::chrono::steady_clock::time_point down_until{};
    bool ended = false;
    env.svc.on_prefix("POST", meetings_path() + "/", [&](const fake::Request& r) {
        if (!r.path.ends_with("/chunks") && !r.path.ends_with("/end"))
            return Reply::json(201, json::object());
        std::lock_guard g(mutex);
        if (r.path.ends_with("/end")) {
            ended = true;
            return Reply::json(200, {{"status", "processing"}});
        }
        const auto now = std::chrono::steady_clock::now();
        const auto q = r.params();
        if (now >= down_until && next_outage < outages.size() &&
            std::stoull(q.at("start_ms")) >= outages[next_outage] * 60'000ull) {
            down_until = now + outage_length;
            ++next_outage;
        }
        if (now < down_until) {
            ++refused[next_outage - 1];
            return Reply::json(503, {{"title", "offline"}});
        }
        taken.push_back(q);
        return Reply::json(201, json::object());
    });

    // The files end after thirty minutes, and with them the meeting.
    auto task = env.start(run_meeting_session(env.m, std::nullopt, capture));
    ASSERT_EQ(task.wait_for(120s), std::future_status::ready);
    // A meeting whose uploads lag behind its end is ended by the flush that finishes them.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(mutex);
        return ended;
    })) << env.m->data.lock()->error.value_or("no error");
    EXPECT_EQ(env.svc.meetings().size(), 1u);

    std::lock_guard g(mutex);
    EXPECT_EQ(next_outage, outages.size());
    for (std::size_t i = 0; i < outages.size(); ++i)
        EXPECT_GT(refused[i], 0u) << "outage " << i + 1;
    // Each stream spoke once in every stretch, so it has at least one passage for each.
    ASSERT_NO_FATAL_FAILURE(expect_every_passage(taken, kEverySeconds, kMeetingSeconds));
}

}  // namespace
}  // namespace brisko::test
