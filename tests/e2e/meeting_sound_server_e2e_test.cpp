// The real program taking notes while its sound server crashes: PulseAudio is killed (SIGKILL)
// mid-meeting and started again. The HUD says the devices are reconnecting and clears once they
// are back; the speech after the restart reaches the fake Brisko service as passages of the same
// meeting, numbered on from those before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/prefs.h"
#include "pulse_daemon.h"
#include "real_app.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::FakeService;
using nlohmann::json;

std::string shot(const std::string& name) {
    fs::create_directories(BRISKO_SCREENSHOT_DIR);
    return std::string(BRISKO_SCREENSHOT_DIR) + "/" + name + ".png";
}

// The pill's own animations are over (the recording dot's pulse never is).
constexpr const char* kPillStill =
    "document.querySelector('.hud').getAnimations().every((a) => a.playState === 'finished')";

// The passage numbers of one stream the service has for the meeting at `path`.
std::vector<std::uint32_t> passages(FakeService& svc, const std::string& path,
                                    const std::string& stream) {
    std::vector<std::uint32_t> out;
    for (const auto& r : svc.requests("POST", path + "/chunks")) {
        const auto q = r.params();
        if (q.at("stream") == stream)
            out.push_back(static_cast<std::uint32_t>(std::stoul(q.at("seq"))));
    }
    return out;
}

TEST(MeetingSoundServer, KilledAndRestartedMidMeetingTheHudWarnsAndTheSpeechAfterIsKept) {
    audio_test::PulseDaemon daemon;
    ASSERT_EQ(daemon.skip_reason(), "");
    FakeService svc;
    RealApp app(svc, {.env = {"PULSE_SERVER=" + daemon.server()}});
    app.skip_meeting_explainer();
    const fs::path before = app.home() / "before.wav";
    const fs::path after = app.home() / "after.wav";
    for (const auto& [file, text] :
         {std::pair{before, "Let us look at the budget for the spring, then the hiring plan."},
          std::pair{after, "Sorry, my sound went away. The hiring plan is ready for April."}})
        ASSERT_EQ(ChildProcess::run({"espeak-ng", "-w", file.string(), text}), 0);
    const auto speak = [&](const fs::path& file) {
        return ChildProcess::run(
            {"paplay", "--server=" + daemon.server(), "--device=mic_in", file.string()},
            daemon.env());
    };

    ASSERT_TRUE(app.start()) << "no control channel";
    ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";
    ControlClient& control = app.control();
    ASSERT_EQ(control.request(json{{"op", "tray"}, {"item", "take-notes"}})["ok"], true);
    const auto hud = control.wait_window("meeting-hud", kGuard);
    ASSERT_TRUE(hud);
    ASSERT_TRUE(control.wait_for(*hud, "document.querySelector('#l2 .who') !== null", kGuard))
        << control.eval(*hud, "return document.querySelector('#app').textContent;");
    const auto meetings = svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    const std::string path =
        std::string("/v1/orgs/") + FakeService::kOrgId + "/meetings/" + meetings[0].id;
    // A passage before the crash (the first words may come before the microphone is open).
    for (int i = 0; i < 3 && passages(svc, path, "me").empty(); ++i) {
        ASSERT_EQ(speak(before), 0);
        svc.wait_for([&] { return !passages(svc, path, "me").empty(); }, 10s);
    }
    ASSERT_FALSE(passages(svc, path, "me").empty()) << "no passage before the crash";

    daemon.kill_hard();
    ASSERT_TRUE(control.wait_for(
        *hud, "document.querySelector('#l2 .warn')?.textContent.includes('reconnecting')", kGuard))
        << control.eval(*hud, "return document.querySelector('#app').textContent;");
    EXPECT_EQ(control.eval(*hud, "return document.querySelector('.line1').textContent;"),
              "Taking notes");
    // The pill drops in again at each change of the meeting: the picture waits for it.
    EXPECT_TRUE(control.wait_for(*hud, kPillStill, kGuard));
    EXPECT_EQ(control.snapshot(*hud, shot("e2e-meeting-hud-reconnecting-light")), "");
    // The same pill once the desktop turns dark, after its colours have eased over.
    app.set_appearance("prefer-dark");
    EXPECT_TRUE(
        control.wait_for(*hud, "matchMedia('(prefers-color-scheme: dark)').matches", kGuard));
    EXPECT_TRUE(control.wait_for(*hud, kPillStill, kGuard));
    EXPECT_TRUE(control.wait_for(
        *hud, "document.getAnimations().every((a) => !(a instanceof CSSTransition))", kGuard));
    EXPECT_EQ(control.snapshot(*hud, shot("e2e-meeting-hud-reconnecting-dark")), "");

    ASSERT_TRUE(daemon.restart()) << daemon.skip_reason();
    ASSERT_TRUE(control.wait_for(*hud,
                                 "document.querySelector('#l2 .warn') === null && "
                                 "[...document.querySelectorAll('#l2 .who')].map((w) => "
                                 "w.textContent).join() === 'Me,Them'",
                                 kGuard))
        << control.eval(*hud, "return document.querySelector('#app').textContent;");
    const std::size_t kept = passages(svc, path, "me").size();
    ASSERT_EQ(speak(after), 0);
    ASSERT_TRUE(svc.wait_for([&] { return passages(svc, path, "me").size() > kept; }, kGuard))
        << "the speech after the restart never reached the service";

    ASSERT_EQ(control.click(*hud, "#stop"), "");
    ASSERT_TRUE(first_meeting_ended(svc, kGuard)) << "the meeting never ended at the service";
    EXPECT_EQ(svc.meetings().size(), 1u) << "one meeting, before and after the crash";
    auto numbers = passages(svc, path, "me");
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i);
}

}  // namespace
}  // namespace brisko::test
