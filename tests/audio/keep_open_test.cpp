// Reopening a capture device that failed mid-meeting: the pauses between attempts, what the opener
// is told and what is logged, on a manual clock with a scripted device.
#include "source/keep_open.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "audio_test_support.h"
#include "meeting_audio/log.h"

namespace ma = meeting_audio;
using namespace std::chrono_literals;

namespace {

// Fails at the given instants; each open takes the next scripted answer. Says something changed
// (a device came) once at each of the `change_at` instants.
class ScriptedDevice final : public ma::CaptureDevice {
  public:
    ScriptedDevice(audio_test::ManualClock& clock, std::vector<std::chrono::nanoseconds> fail_at,
                   std::vector<std::optional<std::string>> answers,
                   std::vector<std::chrono::nanoseconds> change_at = {})
        : clock_(clock),
          fail_at_(std::move(fail_at)),
          answers_(std::move(answers)),
          change_at_(std::move(change_at)) {}

    std::optional<std::string> open() override {
        opened_at.push_back(clock_.now());
        if (answers_.empty()) return "no more answers";
        auto answer = answers_.front();
        answers_.erase(answers_.begin());
        running_ = !answer;
        return answer;
    }
    std::optional<std::string> failure() override {
        if (!running_) return "not open";
        if (!fail_at_.empty() && clock_.now() >= fail_at_.front()) {
            fail_at_.erase(fail_at_.begin());
            running_ = false;
            return "Connection terminated";
        }
        return std::nullopt;
    }
    void close() override {
        running_ = false;
        ++closes;
    }
    bool changed() override {
        if (change_at_.empty() || clock_.now() < change_at_.front()) return false;
        change_at_.erase(change_at_.begin());
        return true;
    }

    std::vector<std::chrono::nanoseconds> opened_at;
    int closes = 0;

  private:
    audio_test::ManualClock& clock_;
    std::vector<std::chrono::nanoseconds> fail_at_;
    std::vector<std::optional<std::string>> answers_;
    std::vector<std::chrono::nanoseconds> change_at_;
    bool running_ = true;  // opened by the opener before capture began
};

TEST(ReopenDelay, HalfASecondDoubledUpToTenSeconds) {
    const std::vector<std::pair<std::size_t, std::chrono::nanoseconds>> cases{
        {0, 500ms}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 10s}, {6, 10s}, {1000, 10s}};
    for (const auto& [attempt, delay] : cases)
        EXPECT_EQ(ma::reopen_delay(attempt), delay) << attempt;
}

struct ReopenCase {
    const char* name;
    std::vector<std::chrono::nanoseconds> fail_at;
    std::vector<std::optional<std::string>> answers;
    std::chrono::nanoseconds stop_at;
    std::vector<std::chrono::nanoseconds> opened_at;
    std::vector<bool> changes;  // lost (true) or back (false), in order
    int failed_opens;
    std::vector<std::chrono::nanoseconds> change_at = {};  // the device says something came
};

class KeepDeviceOpen : public testing::TestWithParam<ReopenCase> {};

TEST_P(KeepDeviceOpen, ALostDeviceIsReopenedAfterGrowingPausesAndReportedBack) {
    const ReopenCase& c = GetParam();
    audio_test::ManualClock clock;
    std::atomic<bool> stop{false};
    clock.on_sleep = [&] {
        if (clock.now() >= c.stop_at) stop = true;
    };
    ScriptedDevice device(clock, c.fail_at, c.answers, c.change_at);

    std::mutex mutex;
    std::vector<ma::DeviceChange> changes;
    std::map<std::string, int> logged;
    ma::set_log_hook([&](ma::LogLevel, std::string_view target, std::string_view message,
                         std::span<const ma::LogField> fields) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(target, "brisko_meeting_audio::source::device");
        EXPECT_FALSE(fields.empty());
        EXPECT_EQ(fields[0], (ma::LogField{"device", "microphone"}));
        ++logged[std::string(message)];
    });
    ma::CaptureOptions options;
    options.clock = std::shared_ptr<ma::Clock>(&clock, [](ma::Clock*) {});
    // The table's times count in looks at the device every 50 ms.
    options.health_poll = 50ms;
    options.on_device_change = [&](const ma::DeviceChange& change) {
        std::lock_guard lock(mutex);
        changes.push_back(change);
    };

    ma::keep_device_open(device, stop, "microphone", options);
    ma::set_log_hook(nullptr);

    EXPECT_EQ(device.opened_at, c.opened_at);
    ASSERT_EQ(changes.size(), c.changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].lost, c.changes[i]) << i;
        EXPECT_EQ(changes[i].error, c.changes[i] ? "Connection terminated" : "") << i;
    }
    const auto losses = std::count(c.changes.begin(), c.changes.end(), true);
    EXPECT_EQ(logged["audio device lost; reopening"], losses);
    EXPECT_EQ(logged["couldn't reopen the audio device"], c.failed_opens);
    EXPECT_EQ(logged["audio device back"], static_cast<int>(c.changes.size()) - losses);
    // A failed device, and every failed attempt, is closed before the next try.
    EXPECT_EQ(device.closes, losses + c.failed_opens);
}

const std::string kRefused = "Connection refused";

INSTANTIATE_TEST_SUITE_P(
    Roads, KeepDeviceOpen,
    testing::Values(
        ReopenCase{"BackAtTheThirdAttempt",
                   {1s},
                   {kRefused, kRefused, std::nullopt},
                   20s,
                   // 0.5 s, then 1 s, then 2 s after each failed attempt.
                   {1500ms, 2500ms, 4500ms},
                   {true, false},
                   2},
        ReopenCase{"NeverBackWaitsAtMostTenSeconds",
                   {0s},
                   std::vector<std::optional<std::string>>(20, kRefused),
                   60s,
                   {500ms, 1500ms, 3500ms, 7500ms, 15500ms, 25500ms, 35500ms, 45500ms, 55500ms},
                   {true},
                   9},
        ReopenCase{"LostTwiceBackTwice",
                   {1s, 5s},
                   {std::nullopt, std::nullopt},
                   20s,
                   {1500ms, 5500ms},
                   {true, false, true, false},
                   0},
        // A microphone plugged in during a long pause is tried at once (to the poll), not when
        // the pause is over; a failed early try goes on with the next pause.
        ReopenCase{"ANewDeviceEndsThePauseAtOnce",
                   {0s},
                   {kRefused, kRefused, kRefused, kRefused, kRefused, kRefused, std::nullopt},
                   60s,
                   {500ms, 1500ms, 3500ms, 7500ms, 9000ms, 19000ms, 23000ms},
                   {true, false},
                   6,
                   {9000ms, 23000ms}},
        ReopenCase{"StopDuringThePauseTriesNothing", {1s}, {std::nullopt}, 1200ms, {}, {true}, 0},
        ReopenCase{"ARunningDeviceIsLeftAlone", {}, {}, 5s, {}, {}, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
