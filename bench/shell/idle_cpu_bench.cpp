// The share of a core each local page costs while it stands open and nothing happens: the page
// as shipped, in a real window at its window's size, with the answers the program would give
// (settings signed in, a file request in the prompt, a notice shown, a Zoom call offered, the HUD
// recording with nobody speaking, bare and in a quiet meeting with what the program sends there,
// the explainer). Measured over the bench's own process and its web engine processes, one page at a
// time after its entrance has played, over 120 s (four times the longest page timer, the
// settings page's 30 s redraw): the mean, and the worst 30 s within it, since a page that rests
// but wakes every half minute for a burst shows only there. Target: under 2 % of one core for
// both. Run under a display (it takes some 16 minutes; a word as argument keeps the pages whose
// name holds it), e.g.:
//   scripts/with-xvfb -s "-screen 0 1280x800x24" build/ci/bench/shell/idle_cpu_bench [HUD]
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "page_harness.h"
#include "process_tree.h"
#include "sample_answers.h"

namespace {

using namespace brisko;
using namespace brisko::page_test;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kIdleCpuTarget = 2;  // percent of one core
constexpr auto kSettle = 8s;          // entrances, first pulses and bobs are over by then
constexpr auto kSpan = 120s;
constexpr auto kWindow = 30s;
constexpr auto kStep = 1s;

// Turns the main loop for `span` and nothing else: the windows draw as they would in the app.
void run_loop_for(std::chrono::seconds span) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(
        static_cast<guint>(std::chrono::milliseconds(span).count()),
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

struct Page {
    const char* name;
    const char* label;
    const char* page;
    int width;
    int height;
    const char* ready;
    // Scripts the answers, and what happens once the page is up.
    void (*prepare)(PageHarness&);
    void (*after_open)(PageHarness&);
};

void no_more(PageHarness&) {}

// A meeting in which nobody speaks, as the program runs it: the pill opens while the session
// starts, the session then records, and of the audio engine's levels of a quiet room, reported
// every 100 ms, the program passes on the first only (nobody speaks, so the pill shows nothing of
// them). The timer ends before the page's harness.
guint quiet_levels = 0;

void start_quiet_meeting(PageHarness& h) {
    h.frame().emit("meeting-changed", meeting_state(recording(now_ms(), 3), nullptr).dump(), "");
    quiet_levels = g_timeout_add(
        100,
        [](gpointer harness) -> gboolean {
            static_cast<PageHarness*>(harness)->frame().emit(
                "meeting-levels",
                R"({"me":0.007,"them":0,"me_speaking":false,"them_speaking":false})", "");
            // Nobody speaks: the later reports reach neither the windows nor the main loop.
            quiet_levels = 0;
            return G_SOURCE_REMOVE;
        },
        &h);
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display: run under scripts/with-xvfb\n");
        return 2;
    }
    const std::vector<Page> pages{
        {"settings", "settings", "index.html", 560, 720, "document.querySelector('#app .app')",
         [](PageHarness& h) {
             h.script("app_state", Scripted{signed_in_state().dump()});
             h.script("meeting_state", Scripted{meeting_state(nullptr, nullptr).dump()});
         },
         no_more},
        {"prompt", "prompt-r1", "prompt.html?id=r1", 460, 380,
         "document.querySelector('#app .prompt')",
         [](PageHarness& h) {
             h.script("prompt_details", Scripted{file_request().dump()});
             h.script("prompt_answer", Scripted{"null"});
         },
         no_more},
        {"notice", "notice", "notice.html", 380, 76, "document.documentElement.className",
         [](PageHarness& h) { h.script("notice_details", Scripted{"null"}); },
         [](PageHarness& h) {
             // Shown and left up, as while an agent works.
             h.frame().emit("notice",
                            json{{"agent_name", "Scout"},
                                 {"avatar_seed", "pebble-spruce-dots-antenna"},
                                 {"text", "Scout is reading Q3.xlsx"}}
                                .dump(),
                            "notice");
         }},
        {"offer", "meeting-offer", "offer.html", 392, 300, "document.querySelector('#app .offer')",
         [](PageHarness& h) {
             h.script(
                 "meeting_state",
                 Scripted{
                     meeting_state(nullptr, {{"platform", "zoom"}, {"label", "Zoom"}}).dump()});
             h.script("meeting_offer_answer", Scripted{"null"});
         },
         no_more},
        {"HUD, nobody speaking", "meeting-hud", "hud.html", 360, 64,
         "document.querySelector('#app .hud')",
         [](PageHarness& h) {
             h.script("meeting_state",
                      Scripted{meeting_state(recording(now_ms(), 3), nullptr).dump()});
             h.script("meeting_stop", Scripted{"null"});
         },
         no_more},
        {"HUD, quiet meeting", "meeting-hud", "hud.html", 360, 64,
         "document.querySelector('#app .hud')",
         [](PageHarness& h) {
             json starting = recording(now_ms(), 3);
             starting["phase"] = "starting";
             h.script("meeting_state", Scripted{meeting_state(starting, nullptr).dump()});
             h.script("meeting_stop", Scripted{"null"});
         },
         start_quiet_meeting},
        {"explainer", "meeting-explainer", "explainer.html", 560, 740,
         "document.querySelector('#app .explainer')",
         [](PageHarness& h) {
             h.script("meeting_state", Scripted{meeting_state(nullptr, nullptr).dump()});
             h.script("meeting_explainer_answer", Scripted{"null"});
         },
         no_more},
    };

    struct Result {
        const char* name;
        brisko::bench::CpuTrace cpu;
    };
    std::vector<Result> results;
    // A word on the command line keeps the pages whose name holds it ("HUD").
    const std::string only = argc > 1 ? argv[1] : "";
    for (const Page& p : pages) {
        if (std::string(p.name).find(only) == std::string::npos) continue;
        // A page harness of its own per page: its own web processes, gone with it.
        auto harness = std::make_unique<PageHarness>();
        p.prepare(*harness);
        harness->open(p.label, p.page, p.width, p.height, std::string(p.ready) + " ? true : false");
        p.after_open(*harness);
        run_loop_for(std::chrono::duration_cast<std::chrono::seconds>(kSettle));
        results.push_back(
            {p.name, brisko::bench::cpu_trace(getpid(), kSpan, kWindow, kStep, run_loop_for)});
        if (quiet_levels != 0) g_source_remove(std::exchange(quiet_levels, 0));
        harness.reset();
        // The last page's processes end before the next is measured.
        run_loop_for(1s);
    }

    bool met = true;
    std::printf(
        "Idle CPU of each page, open and still (bench process and its web processes), in %% of a "
        "core: mean over %llds, worst %llds\n",
        static_cast<long long>(kSpan.count()), static_cast<long long>(kWindow.count()));
    for (const auto& [name, cpu] : results) {
        const bool ok = cpu.mean.percent < kIdleCpuTarget && cpu.worst_window < kIdleCpuTarget;
        met = met && ok;
        std::printf("%-22s mean %6.2f %%  worst %6.2f %%  %s\n", name, cpu.mean.percent,
                    cpu.worst_window, ok ? "target 2 %: met" : "target 2 %: MISSED");
        for (const auto& [process, share] : cpu.mean.by_name)
            std::printf("    %-20s %6.2f %%\n", process.c_str(), share);
    }
    return met ? 0 : 3;
}
