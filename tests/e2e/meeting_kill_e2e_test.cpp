// The real program killed while it takes notes: the speech it had sealed for upload stays behind
// in its spool, and the next start removes it, tells the person their call was interrupted and
// ends the meeting the killed run left open at the service, under the sign-in kept from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/prefs.h"
#include "control_client.h"
#include "fake_service.h"
#include "pulse_daemon.h"
#include "real_app.h"
#include "testing/eventually.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::FakeService;
using fake::Reply;
using nlohmann::json;

std::string meetings_path() { return std::string("/v1/orgs/") + FakeService::kOrgId + "/meetings"; }

// The sealed passages in the spool's session folders.
std::vector<fs::path> spooled(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& session : fs::directory_iterator(root, ec))
        for (const auto& f : fs::directory_iterator(session.path(), ec))
            if (f.path().extension() == ".chunk") out.push_back(f.path());
    return out;
}

// Checks `cond` again and again until it holds or the guard has passed.
template <typename Cond>
bool within_guard(Cond cond, std::chrono::seconds guard = kGuard) {
    return eventually(cond, guard, 50ms);
}

TEST(MeetingKilled, TheNextStartRemovesTheLeftoverSpoolTellsOfTheCallAndEndsItsMeeting) {
    audio_test::PulseDaemon daemon;
    if (!daemon.skip_reason().empty()) GTEST_SKIP() << daemon.skip_reason();
    // Every passage upload is refused, so what the microphone hears stays sealed in the spool.
    // The count outlives the service, which may still take an upload the app sent as it died.
    std::atomic<std::size_t> refused{0};
    FakeService svc;
    svc.on_prefix("POST", meetings_path() + "/", [&](const fake::Request& r) {
        if (r.path.ends_with("/chunks")) {
            ++refused;
            return Reply::json(503, {{"title", "down"}});
        }
        return Reply::json(200, json::object());
    });
    RealApp app(svc, {.env = {"PULSE_SERVER=" + daemon.server(), "TZ=UTC"}});
    app.skip_meeting_explainer();
    const fs::path spool = app.data() / "meeting-spool";
    const fs::path speech = app.home() / "speech.wav";
    ASSERT_EQ(
        ChildProcess::run({"espeak-ng", "-w", speech.string(),
                           "Let us look at the budget for the spring, then the hiring plan."}),
        0);

    ASSERT_TRUE(app.start()) << "no control channel";
    ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";
    EXPECT_EQ(app.control().request(json{{"op", "tray"}, {"item", "take-notes"}})["ok"], true);
    ASSERT_TRUE(app.control().wait_window("meeting-hud", kGuard));
    ASSERT_TRUE(svc.wait_request("POST", meetings_path(), kGuard));
    // The person speaks until a passage is sealed (the first words may come before the
    // microphone is open).
    for (int i = 0; i < 5 && spooled(spool).empty(); ++i) {
        ASSERT_EQ(ChildProcess::run(
                      {"paplay", "--server=" + daemon.server(), "--device=mic_in", speech.string()},
                      daemon.env()),
                  0);
        within_guard([&] { return !spooled(spool).empty(); }, 10s);
    }
    ASSERT_FALSE(spooled(spool).empty()) << "no passage was sealed";
    ASSERT_TRUE(within_guard([&] { return refused.load() >= 1; }));

    ASSERT_TRUE(app.kill_hard());
    const auto meetings = svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    const std::string end_path = meetings_path() + "/" + meetings[0].id + "/end";
    EXPECT_EQ(svc.count("POST", end_path), 0u) << "the killed run ended its meeting";
    // The killed run had no chance to clear its folder.
    const auto left = spooled(spool);
    ASSERT_FALSE(left.empty());
    std::time_t newest = 0;
    for (const auto& f : left) {
        struct stat st{};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        newest = std::max(newest, st.st_mtim.tv_sec);
    }
    std::tm when{};
    ::gmtime_r(&newest, &when);
    char hm[8];
    std::strftime(hm, sizeof hm, "%H:%M", &when);

    ASSERT_TRUE(app.start()) << "no control channel after the restart";
    EXPECT_TRUE(within_guard([&] { return fs::exists(spool) && fs::is_empty(spool); }))
        << "the leftover spool is still there";
    // The meeting left open is ended once, with the kept sign-in's token, and only logged.
    const auto ended = svc.wait_request("POST", end_path, kGuard);
    ASSERT_TRUE(ended) << "the meeting left open was not ended at the service";
    EXPECT_TRUE(ended->header("Authorization").value_or("").starts_with("Bearer "));
    EXPECT_TRUE(ended->body.empty());
    EXPECT_TRUE(within_guard([&] {
        return TempDir::read(app.log()).find("ended a meeting an interrupted run left open") !=
               std::string::npos;
    }));
    EXPECT_EQ(svc.count("POST", end_path), 1u);
    EXPECT_EQ(svc.meetings().size(), 1u) << "no new meeting was started";
    EXPECT_EQ(app.control().request(json{{"op", "tray"}, {"item", "settings"}})["ok"], true);
    const auto label = app.control().wait_window("settings", kGuard);
    ASSERT_TRUE(label);
    // The page's bridge comes with its document, after the window shows.
    ASSERT_TRUE(app.control().wait_for(*label, "window.__BRISKO_BRIDGE__ !== undefined", kGuard));
    std::string error;
    json state = app.control().eval(
        *label, "return await window.__BRISKO_BRIDGE__.invoke('meeting_state', {});", &error);
    ASSERT_EQ(error, "");
    if (state.is_string()) state = json::parse(state.get<std::string>());
    EXPECT_EQ(state["interrupted_note"], std::string("The notes for the call that was interrupted "
                                                     "at ") +
                                             hm + " couldn't be recovered; the audio was deleted.")
        << state.dump();
}

}  // namespace
}  // namespace brisko::test
