// The real program taking meeting notes, end to end: a call recorder starts on a sound server of
// the test's own, the offer and (on a fresh profile) the explainer are answered by clicks in their
// pages, the HUD follows the speech played into both streams, and Stop in the HUD ends the meeting
// at the fake Brisko service, whose passages are then checked; the settings page shows the notes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pulse_daemon.h"
#include "real_app.h"
#include "testing/eventually.h"
#include "wav_fields.h"
#include "x_window.h"

namespace brisko::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::FakeService;
using nlohmann::json;

using audio_test::u16_at;
using audio_test::u32_at;

// espeak-ng's speech of `text` as a WAV file.
bool speak(const fs::path& wav, const std::string& text) {
    return ChildProcess::run({"espeak-ng", "-w", wav.string(), text}) == 0;
}

// The picture's path; on another desktop than the bare virtual display (BRISKO_E2E_DESKTOP), its
// name says which.
std::string shot(const std::string& name) {
    fs::create_directories(BRISKO_SCREENSHOT_DIR);
    const char* desktop = std::getenv("BRISKO_E2E_DESKTOP");
    const std::string suffix = desktop && *desktop ? std::string("-") + desktop : "";
    return std::string(BRISKO_SCREENSHOT_DIR) + "/" + name + suffix + ".png";
}

// Whether the road runs on a desktop with a compositing manager (BRISKO_E2E_DESKTOP=compositor).
bool composited_desktop() {
    const char* desktop = std::getenv("BRISKO_E2E_DESKTOP");
    return desktop && std::string(desktop) == "compositor";
}

// Waits until a compositing manager owns the display's first screen, as GTK asks before it draws
// a window see-through; whether one does within `guard`.
bool compositor_running(std::chrono::milliseconds guard) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
    bool owned = false;
    for (const auto end = std::chrono::steady_clock::now() + guard;
         !(owned = XGetSelectionOwner(display, selection) != None) &&
         std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    XCloseDisplay(display);
    return owned;
}

// A floating window is drawn see-through exactly where a compositor can show it; elsewhere its
// card fills an opaque window.
void expect_floating_look(ControlClient& control, const std::string& label) {
    EXPECT_EQ(
        control.eval(label, "return document.documentElement.classList.contains('opaque-window');"),
        !composited_desktop())
        << label;
}

// Remembers in the page every speaker the HUD's status line ever showed as speaking, and whether
// its bars ever moved, so a short burst of speech is seen however seldom the test looks.
constexpr const char* kWatchLevels = R"JS(
    window.heard = new Set();
    window.barsMoved = false;
    const look = () => {
      for (const who of document.querySelectorAll('#l2 .who.on')) heard.add(who.textContent);
      if (document.querySelector('#bars.speaking')) barsMoved = true;
    };
    new MutationObserver(look).observe(document.querySelector('#app'),
        {subtree: true, childList: true, attributes: true});
    look();
    return true;)JS";

// What the screen shows of the window, light and then dark (the desktop turned back to light
// after): `<name>-light.png` and `<name>-dark.png`.
void screens(RealApp& app, ControlClient& control, const std::string& label,
             const std::string& name, const std::function<void(const char*)>& check = {}) {
    const auto settled = [&] {
        // Colours eased over and two frames drawn, so the screen holds what the page shows.
        EXPECT_TRUE(control.wait_for(
            label, "document.getAnimations().every((a) => !(a instanceof CSSTransition))", kGuard));
        control.eval(label,
                     "await new Promise((r) => requestAnimationFrame(() => "
                     "requestAnimationFrame(r))); return true;");
    };
    for (const char* scheme : {"light", "dark"}) {
        const bool dark = std::string(scheme) == "dark";
        app.set_appearance(dark ? "prefer-dark" : "default");
        EXPECT_TRUE(control.wait_for(
            label,
            std::string(dark ? "" : "!") + "matchMedia('(prefers-color-scheme: dark)').matches",
            kGuard));
        settled();
        EXPECT_EQ(control.screen(label, shot(name + "-" + scheme)), "");
        if (check) check(scheme);
    }
    app.set_appearance("default");
    EXPECT_TRUE(
        control.wait_for(label, "!matchMedia('(prefers-color-scheme: dark)').matches", kGuard));
}

// Each of the offer's buttons, as the screen shows it, stands on the ground it sits on: the
// corners of its box (outside its round shape) have the colour read beside it. A redrawn button
// (its colours just eased over) must not leave a box of another colour around it.
void expect_buttons_on_their_ground(ControlClient& control, const std::string& label,
                                    const char* scheme) {
    const auto window = read_x_window(control.xid(label).value_or(0));
    ASSERT_TRUE(window);
    const ScreenArea screen = read_screen_area(window->x, window->y, window->width, window->height);
    ASSERT_FALSE(screen.pixels.empty());
    const auto pixel = [&](double x, double y) {
        const int column = std::clamp(static_cast<int>(x), 0, screen.width - 1);
        const int row = std::clamp(static_cast<int>(y), 0, screen.height - 1);
        return screen
            .pixels[static_cast<std::size_t>(row) * static_cast<std::size_t>(screen.width) +
                    static_cast<std::size_t>(column)];
    };
    const auto near = [](unsigned long a, unsigned long b) {
        for (int shift : {0, 8, 16}) {
            const long d =
                static_cast<long>((a >> shift) & 0xFF) - static_cast<long>((b >> shift) & 0xFF);
            if (d > 3 || d < -3) return false;
        }
        return true;
    };
    struct Case {
        const char* button;
        const char* ground;
    };
    for (const Case& c :
         {Case{"#close", ".offer"}, Case{"#copy", ".consent"}, Case{"#yes", ".offer"}}) {
        const json box = control.eval(
            label,
            std::string("const r = (s) => { const b = document.querySelector(s)"
                        ".getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; };"
                        "return [r('") +
                c.button + "'), r('" + c.ground + "')];");
        ASSERT_TRUE(box.is_array() && box.size() == 2) << c.button << ": " << box;
        const double left = box[0][0], top = box[0][1], right = box[0][2], bottom = box[0][3];
        const unsigned long ground = pixel(box[1][0].get<double>() + 5, (top + bottom) / 2);
        for (const auto& [x, y] : {std::pair{left, top}, std::pair{right - 1, top},
                                   std::pair{left, bottom - 1}, std::pair{right - 1, bottom - 1}}) {
            EXPECT_TRUE(near(pixel(x, y), ground))
                << scheme << ": " << c.button << " at (" << x << ", " << y << ") shows #"
                << std::hex << pixel(x, y) << " on its ground #" << ground << std::dec;
        }
    }
}

TEST(MeetingEndToEnd, AZoomCallOfferedAcceptedAndStoppedInTheHudEndsAtTheService) {
    audio_test::PulseDaemon daemon;
    ASSERT_EQ(daemon.skip_reason(), "");
    FakeService svc;
    RealApp app(svc, {.env = {"PULSE_SERVER=" + daemon.server()}});
    TempDir media;
    const fs::path me_wav = media / "me.wav";
    const fs::path them_wav = media / "them.wav";
    ASSERT_TRUE(speak(me_wav, "Let us look at the budget for the spring, then the hiring plan."));
    ASSERT_TRUE(speak(them_wav, "The numbers are ready, and the new team starts in April."));
    if (composited_desktop()) {
        ASSERT_TRUE(compositor_running(kGuard)) << "no compositor came up";
    }

    ASSERT_TRUE(app.start()) << "no control channel";
    ASSERT_TRUE(svc.wait_message(fake::type_is("hello"), kStartGuard)) << "no device session";
    ControlClient& control = app.control();

    // The call app: the sound server names a recording client after the file it runs from.
    const fs::path zoom = media / "zoom";
    fs::copy_file(find_program("pacat"), zoom);
    auto recorder = ChildProcess::start(
        {zoom.string(), "--record", "--server=" + daemon.server(), "--device=mic"}, daemon.env(),
        ChildProcess::Output::discard);
    ASSERT_TRUE(recorder);

    // The offer, answered in its page.
    const auto offer = control.wait_window("meeting-offer", kGuard);
    ASSERT_TRUE(offer);
    ASSERT_TRUE(control.wait_for(*offer, "document.querySelector('#yes') !== null", kGuard));
    EXPECT_EQ(control.eval(*offer, "return document.querySelector('#t').textContent;"),
              "Take notes for this Zoom call?");
    // The page fits its window to its card, also when its first layout was taller.
    EXPECT_TRUE(control.wait_for(*offer,
                                 "innerHeight === Math.ceil(document.querySelector('.offer')"
                                 ".getBoundingClientRect().height) + 16",
                                 kGuard))
        << control.eval(*offer,
                        "return [innerWidth, innerHeight, "
                        "document.querySelector('.offer').getBoundingClientRect().height];");
    // A first layout taller than the card can grow the window for a moment; the card's own
    // height then brings it back.
    const json fitted = control.eval(*offer, "return innerHeight;");
    ASSERT_TRUE(fitted.is_number_integer());
    const auto ask_height = [&](int height) {
        return control.eval(*offer,
                            "await window.__BRISKO_BRIDGE__.invoke('shell:set_size', "
                            "{width: 392, height: " +
                                std::to_string(height) + "}); return true;");
    };
    ASSERT_EQ(ask_height(fitted.get<int>() + 23), true);
    EXPECT_TRUE(control.wait_for(
        *offer, "innerHeight === " + std::to_string(fitted.get<int>() + 23), kGuard));
    ASSERT_EQ(ask_height(fitted.get<int>()), true);
    EXPECT_TRUE(control.wait_for(*offer, "innerHeight === " + fitted.dump(), kGuard))
        << control.eval(*offer, "return innerHeight;");
    // The card slides in: its place is read once it has come to rest.
    EXPECT_TRUE(control.wait_for(
        *offer, "document.getAnimations().every(a => a.playState !== 'running')", kGuard));
    EXPECT_EQ(control.snapshot(*offer, shot("e2e-meeting-offer")), "");
    // The offer as the desktop sees it: a card above the other windows on every workspace, at
    // the top right, fixed in size, and shown without taking the keyboard from the call app.
    const auto offer_x = read_x_window(control.xid(*offer).value_or(0));
    ASSERT_TRUE(offer_x);
    EXPECT_TRUE(offer_x->has_state("_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(offer_x->on_all_workspaces());
    EXPECT_TRUE(offer_x->has_state("_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_EQ(offer_x->type, "_NET_WM_WINDOW_TYPE_UTILITY");
    EXPECT_TRUE(offer_x->decorations_off);
    EXPECT_TRUE(offer_x->fixed_size);
    EXPECT_EQ(offer_x->user_time, 0) << "shown without being focused";
    EXPECT_TRUE(offer_x->takes_input) << "its buttons still take clicks";
    EXPECT_EQ(offer_x->x, 1280 - 392 - 16);
    EXPECT_EQ(offer_x->y, 36);
    // The fixed window still follows its card: the whole card is inside it.
    EXPECT_EQ(offer_x->width, 392);
    EXPECT_EQ(json(offer_x->height), control.eval(*offer, "return innerHeight;"));
    EXPECT_EQ(control.eval(*offer,
                           "const r = document.querySelector('.offer')"
                           ".getBoundingClientRect(); return r.top >= 0 && r.left >= 0 && "
                           "r.bottom <= innerHeight && r.right <= innerWidth;"),
              true);
    for (const json& w : control.windows().value("windows", json::array())) {
        if (w.value("label", "") == *offer) {
            EXPECT_FALSE(w.value("focused", true));
        }
    }
    expect_floating_look(control, *offer);
    screens(app, control, *offer, "e2e-meeting-offer-screen",
            [&](const char* scheme) { expect_buttons_on_their_ground(control, *offer, scheme); });
    ASSERT_EQ(control.click(*offer, "#yes"), "");

    // A fresh profile sees the explainer before its first notes.
    const auto explainer = control.wait_window("meeting-explainer", kGuard);
    ASSERT_TRUE(explainer);
    EXPECT_TRUE(control.wait_window_gone("meeting-offer", kGuard));
    ASSERT_TRUE(control.wait_for(*explainer, "document.querySelector('#go') !== null", kGuard));
    EXPECT_EQ(control.snapshot(*explainer, shot("e2e-meeting-explainer")), "");
    // A question to the person: centred, above the other windows, fixed in size, and focused.
    const auto explainer_x = read_x_window(control.xid(*explainer).value_or(0));
    ASSERT_TRUE(explainer_x);
    EXPECT_TRUE(explainer_x->has_state("_NET_WM_STATE_ABOVE"));
    EXPECT_FALSE(explainer_x->on_all_workspaces());
    EXPECT_TRUE(explainer_x->fixed_size);
    EXPECT_NE(explainer_x->user_time, 0) << "it takes the keyboard when it opens";
    EXPECT_EQ(control.eval(*explainer, "return [innerWidth, innerHeight];"), json({560, 740}));
    // Centred on the 1280 × 800 screen, its title bar included.
    EXPECT_NEAR(explainer_x->x + explainer_x->width / 2, 640, 2);
    EXPECT_NEAR(explainer_x->y + explainer_x->height / 2, 400, 60);
    screens(app, control, *explainer, "e2e-meeting-explainer-screen");
    EXPECT_TRUE(svc.meetings().empty()) << "no meeting before the explainer is answered";
    ASSERT_EQ(control.click(*explainer, "#go"), "");

    // The HUD, once the session records both sides.
    const auto hud = control.wait_window("meeting-hud", kGuard);
    ASSERT_TRUE(hud);
    ASSERT_TRUE(control.wait_for(*hud,
                                 "[...document.querySelectorAll('#l2 .who')].map((w) => "
                                 "w.textContent).join() === 'Me,Them'",
                                 kGuard))
        << control.eval(*hud, "return document.querySelector('#app').textContent;");
    EXPECT_EQ(control.eval(*hud, "return document.querySelector('#l2 span').textContent;"), "Zoom");
    ASSERT_EQ(control.eval(*hud, kWatchLevels), true);
    // The pill's window has the size it was opened with, not a toolkit's least window size.
    EXPECT_EQ(control.eval(*hud, "return [innerWidth, innerHeight];"), json({360, 64}));

    // The person speaks into the microphone, then the call plays through the speakers; the HUD's
    // picture is taken while the other side speaks.
    const auto play = [&](const fs::path& file, const std::string& device) {
        return ChildProcess::start(
            {"paplay", "--server=" + daemon.server(), "--device=" + device, file.string()},
            daemon.env(), ChildProcess::Output::discard);
    };
    ASSERT_EQ(ChildProcess::run(
                  {"paplay", "--server=" + daemon.server(), "--device=mic_in", me_wav.string()},
                  daemon.env()),
              0);
    auto them = play(them_wav, "speakers");
    ASSERT_TRUE(them);
    EXPECT_TRUE(control.wait_for(
        *hud, "document.querySelector('#l2 .who.on')?.textContent === 'Them'", kGuard));
    EXPECT_EQ(control.snapshot(*hud, shot("e2e-meeting-hud")), "");
    EXPECT_TRUE(control.wait_for(
        *hud, "window.heard.has('Me') && window.heard.has('Them') && window.barsMoved", kGuard))
        << control.eval(*hud, "return [...window.heard];");
    // The whole of the other side's speech is in before Stop.
    eventually([&] { return !them->running(); }, kGuard, std::chrono::milliseconds(20));
    ASSERT_FALSE(them->running());
    // The pill on the desktop once both sides are silent again.
    EXPECT_TRUE(control.wait_for(
        *hud, "!document.querySelector('#bars').classList.contains('speaking')", kGuard));
    expect_floating_look(control, *hud);
    screens(app, control, *hud, "e2e-meeting-hud-screen");

    ASSERT_EQ(control.click(*hud, "#stop"), "");
    ASSERT_TRUE(first_meeting_ended(svc, kGuard)) << "the meeting never ended at the service";
    EXPECT_TRUE(control.wait_window_gone("meeting-hud", kGuard));

    const auto meetings = svc.meetings();
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_EQ(meetings[0].created["platform"], "zoom");
    const std::string path =
        std::string("/v1/orgs/") + FakeService::kOrgId + "/meetings/" + meetings[0].id;
    EXPECT_EQ(svc.count("POST", path + "/end"), 1u);
    std::map<std::string, std::vector<std::uint32_t>> seqs;
    for (const auto& r : svc.requests("POST", path + "/chunks")) {
        const auto q = r.params();
        seqs[q.at("stream")].push_back(static_cast<std::uint32_t>(std::stoul(q.at("seq"))));
        ASSERT_GE(r.body.size(), 44u);
        EXPECT_EQ(r.body.substr(0, 4), "RIFF");
        EXPECT_EQ(u16_at(r.body, 22), 1u) << "mono";
        EXPECT_EQ(u32_at(r.body, 24), 16000u);
        EXPECT_EQ(u32_at(r.body, 40), r.body.size() - 44);
    }
    ASSERT_TRUE(seqs.contains("me"));
    ASSERT_TRUE(seqs.contains("them"));
    for (auto& [stream, numbers] : seqs) {
        std::sort(numbers.begin(), numbers.end());
        for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i) << stream;
    }

    // The settings page's notes card names the meeting just ended.
    ASSERT_EQ(control.request({{"op", "tray"}, {"item", "settings"}}), json({{"ok", true}}));
    ASSERT_TRUE(control.wait_window("settings", kGuard));
    ASSERT_TRUE(control.wait_for("settings", "document.querySelector('.meet .last-line') !== null",
                                 kGuard));
    const json last =
        control.eval("settings", "return document.querySelector('.meet .last-line').textContent;");
    EXPECT_TRUE(last.is_string() && last.get<std::string>().starts_with("Last notes \u00b7 Zoom"))
        << last;
    EXPECT_EQ(control.eval("settings",
                           "document.querySelector('.card.meet').scrollIntoView({block: 'end'}); "
                           "return true;"),
              true);
    EXPECT_TRUE(control.wait_for("settings",
                                 "document.getAnimations().every((a) => a.playState === 'finished' "
                                 "|| a.effect.getComputedTiming().iterations === Infinity)",
                                 kGuard));
    EXPECT_EQ(control.snapshot("settings", shot("e2e-meeting-settings")), "");
}

}  // namespace
}  // namespace brisko::test
