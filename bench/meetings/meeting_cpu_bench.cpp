// What a meeting costs: the real program taking notes on a PulseAudio daemon of its own, against
// the fake Brisko service, with the HUD showing. Each case runs for the span (180 s by default)
// after the pill has settled, and the share of one core of the whole process tree (the program
// and its web processes) is reported in all, by process and by thread:
//   speech     espeak-ng speech looped into both streams (the microphone and the speakers)
//   quiet      nobody speaks
//   settings   speech as above, with the settings window open beside the HUD
// Targets: speech under 8 %, quiet under 3 %, the HUD's web process under 2 % in both, and the
// settings window adding under 1 %. CPU time, not wall time, so a busy machine moves the figures
// little. Run under a display and a session bus, e.g.:
//   taskset -c 2-7 dbus-run-session -- scripts/with-xvfb -s "-screen 0 1280x800x24"
//       build/ci/bench/meetings/meeting_cpu_bench [--span S] [--app PATH] [--perf DIR] [CASE...]
// --app measures another build of the program; --volume plays the speech at that share of its
// amplitude (soft talkers: 0.1); --perf also records a profile of the tree
// (perf, cpu-clock) into DIR/<case>.data; --hud-eval runs a function body in the HUD's page once
// it has settled (to take a part of the pill away and see what it cost).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process_tree.h"
#include "pulse_daemon.h"
#include "real_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisko::fake::FakeService;
using brisko::test::ChildProcess;
using brisko::test::ControlClient;
using brisko::test::RealApp;
using nlohmann::json;

constexpr auto kSettle = 10s;  // the pill's entrance and the first passages are over by then

// One voice's turn after another's: each stream's file holds its sentences with silence between,
// so both sides speak, now alone, now over each other, as in a call.
const std::vector<std::string> kMine = {
    "Let us look at the budget for the spring, then the hiring plan.",
    "I think the second option is cheaper, but it takes longer to set up.",
    "Can you send me the numbers after the call?",
};
const std::vector<std::string> kTheirs = {
    "Sure. The spring budget is mostly travel and the new laptops.",
    "We could start with the first option and move over in the summer.",
    "I will send the numbers this afternoon.",
};

bool speak(const fs::path& wav, const std::string& text) {
    return ChildProcess::run({"espeak-ng", "-w", wav.string(), text}) == 0;
}

// Plays the files one after another into `device` until `stop`, with `pause` between them.
class Speaker {
  public:
    Speaker(std::string server, std::vector<std::string> env, std::string device,
            std::vector<fs::path> files, std::chrono::milliseconds pause, int volume)
        : thread_([=, this] {
              while (!stop_) {
                  for (const auto& f : files) {
                      if (stop_) return;
                      ChildProcess::run({"paplay", "--server=" + server, "--device=" + device,
                                         "--volume=" + std::to_string(volume), f.string()},
                                        env, 60s);
                      for (auto waited = 0ms; waited < pause && !stop_; waited += 50ms)
                          std::this_thread::sleep_for(50ms);
                  }
              }
          }) {}
    ~Speaker() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// CPU ticks of every thread of a process, by thread id, with the thread's name.
struct ThreadTicks {
    std::string name;
    long long ticks = 0;
};

std::map<pid_t, ThreadTicks> thread_ticks(pid_t pid) {
    std::map<pid_t, ThreadTicks> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long tid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || tid <= 0) continue;
        const std::string base = dir + "/" + e->d_name;
        std::string name = brisko::bench::proc_text(base + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        const std::string stat = brisko::bench::proc_text(base + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 13; ++i) rest >> field;
        rest >> utime >> stime;
        out[static_cast<pid_t>(tid)] = {name, utime + stime};
    }
    closedir(d);
    return out;
}

// Per process (pid), per thread (tid): the ticks so far.
using TreeTicks = std::map<pid_t, std::map<pid_t, ThreadTicks>>;

TreeTicks tree_ticks(pid_t root) {
    TreeTicks out;
    for (pid_t pid : brisko::bench::tree(root)) out[pid] = thread_ticks(pid);
    return out;
}

struct Share {
    std::string name;
    double percent = 0;
};

struct Result {
    double total = 0;
    std::vector<std::pair<Share, std::vector<Share>>> processes;  // with their busiest threads
};

// The tree's use between two readings, in percent of one core over `seconds`. Threads and
// processes that ended meanwhile are lost (a few ticks at most); new ones count from 0.
Result difference(const TreeTicks& before, const TreeTicks& after, double seconds) {
    const double per_tick = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    Result out;
    for (const auto& [pid, threads] : after) {
        Share process{brisko::bench::command_name(pid) + " " + std::to_string(pid), 0};
        std::map<std::string, double> by_name;
        for (const auto& [tid, t] : threads) {
            long long from = 0;
            if (auto p = before.find(pid); p != before.end()) {
                if (auto q = p->second.find(tid); q != p->second.end()) from = q->second.ticks;
            }
            const double share = static_cast<double>(t.ticks - from) * per_tick;
            process.percent += share;
            by_name[tid == pid ? t.name + " (main)" : t.name] += share;
        }
        std::vector<Share> busiest;
        for (const auto& [name, share] : by_name)
            if (share >= 0.05) busiest.push_back({name, share});
        std::sort(busiest.begin(), busiest.end(),
                  [](const Share& a, const Share& b) { return a.percent > b.percent; });
        out.total += process.percent;
        out.processes.emplace_back(process, std::move(busiest));
    }
    std::sort(out.processes.begin(), out.processes.end(),
              [](const auto& a, const auto& b) { return a.first.percent > b.first.percent; });
    return out;
}

long long process_ticks(pid_t pid) { return brisko::bench::cpu_ticks(pid); }

struct Case {
    std::string name;
    bool speech;
    bool settings;
};

// The program's web processes (while the HUD is its only window: the HUD's).
std::vector<pid_t> web_processes(pid_t app) {
    std::vector<pid_t> out;
    for (pid_t pid : brisko::bench::tree(app))
        if (brisko::bench::command_name(pid) == "WebKitWebProces") out.push_back(pid);
    return out;
}

int run_case(const Case& c, const std::string& app_path, std::chrono::seconds span,
             const std::string& perf_dir, const std::string& hud_eval, double volume) {
    // PulseAudio's volume scale is cubic: a tenth of the amplitude is 0.1^(1/3) of its full volume.
    const int pa_volume = static_cast<int>(std::cbrt(volume) * 65536);
    audio_test::PulseDaemon daemon;
    if (!daemon.skip_reason().empty()) {
        std::printf("%s: skipped: %s\n", c.name.c_str(), daemon.skip_reason().c_str());
        return 0;
    }
    FakeService svc;
    // The program's own log filter, as a person runs it.
    RealApp app(svc,
                {.env = {"PULSE_SERVER=" + daemon.server(), "-BRISKO_LOG"}, .program = app_path});
    app.skip_meeting_explainer();
    std::vector<fs::path> mine, theirs;
    for (std::size_t i = 0; i < kMine.size(); ++i) {
        mine.push_back(app.home() / ("me-" + std::to_string(i) + ".wav"));
        theirs.push_back(app.home() / ("them-" + std::to_string(i) + ".wav"));
        if (!speak(mine.back(), kMine[i]) || !speak(theirs.back(), kTheirs[i])) {
            std::printf("%s: espeak-ng failed\n", c.name.c_str());
            return 1;
        }
    }
    if (!app.start()) {
        std::printf("%s: the program didn't start\n", c.name.c_str());
        return 1;
    }
    if (!svc.wait_message(brisko::fake::type_is("hello"), brisko::test::kStartGuard)) {
        std::printf("%s: no device session\n", c.name.c_str());
        return 1;
    }
    ControlClient& control = app.control();
    control.request(json{{"op", "tray"}, {"item", "take-notes"}});
    const auto hud = control.wait_window("meeting-hud", brisko::test::kGuard);
    if (!hud || !control.wait_for(*hud, "document.querySelector('#l2 .who') !== null",
                                  brisko::test::kGuard)) {
        std::printf("%s: the HUD never showed the meeting\n", c.name.c_str());
        return 1;
    }
    const auto hud_web = web_processes(app.pid());
    if (c.settings) {
        control.request(json{{"op", "tray"}, {"item", "settings"}});
        if (!control.wait_window("settings", brisko::test::kGuard)) {
            std::printf("%s: the settings window didn't open\n", c.name.c_str());
            return 1;
        }
    }
    std::optional<Speaker> me, them;
    if (c.speech) {
        me.emplace(daemon.server(), daemon.env(), "mic_in", mine, 1500ms, pa_volume);
        std::this_thread::sleep_for(2s);
        them.emplace(daemon.server(), daemon.env(), "speakers", theirs, 2500ms, pa_volume);
    }
    std::this_thread::sleep_for(kSettle);
    if (!hud_eval.empty()) control.eval(*hud, hud_eval);

    std::optional<ChildProcess> perf;
    if (!perf_dir.empty()) {
        std::string pids;
        for (pid_t pid : brisko::bench::tree(app.pid()))
            pids += (pids.empty() ? "" : ",") + std::to_string(pid);
        auto started =
            ChildProcess::start({"perf", "record", "-q", "-e", "cpu-clock", "-F", "997", "-g", "-p",
                                 pids, "-o", perf_dir + "/" + c.name + ".data"},
                                {}, ChildProcess::Output::discard);
        if (started) perf.emplace(std::move(*started));
    }
    const long long daemon_before = process_ticks(daemon.pid());
    const TreeTicks before = tree_ticks(app.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const TreeTicks after = tree_ticks(app.pid());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long long daemon_after = process_ticks(daemon.pid());
    if (perf) {
        // perf writes its file on SIGTERM; it is ended for good only once it has.
        ::kill(perf->pid(), SIGTERM);
        for (int i = 0; i < 300 && perf->running(); ++i) std::this_thread::sleep_for(100ms);
        perf.reset();
    }
    const Result r = difference(before, after, seconds);

    double hud_share = 0;
    for (const auto& [p, threads] : r.processes)
        for (pid_t pid : hud_web)
            if (p.name == "WebKitWebProces " + std::to_string(pid)) hud_share += p.percent;
    std::printf(
        "\n== %s: %.0f s, the whole tree %.2f %% of a core (the HUD's web process %.2f %%)"
        "; the sound server %.2f %%\n",
        c.name.c_str(), seconds, r.total, hud_share,
        static_cast<double>(daemon_after - daemon_before) * 100.0 /
            static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds);
    for (const auto& [p, threads] : r.processes) {
        if (p.percent < 0.01 && threads.empty()) continue;
        std::printf("  %-32s %6.2f %%\n", p.name.c_str(), p.percent);
        for (const auto& t : threads)
            std::printf("      %-28s %6.2f %%\n", t.name.c_str(), t.percent);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::chrono::seconds span = 180s;
    std::string app_path;
    std::string perf_dir;
    std::string hud_eval;
    double volume = 1.0;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--span" && i + 1 < argc) {
            span = std::chrono::seconds(std::atoi(argv[++i]));
        } else if (arg == "--app" && i + 1 < argc) {
            app_path = argv[++i];
        } else if (arg == "--perf" && i + 1 < argc) {
            perf_dir = argv[++i];
        } else if (arg == "--volume" && i + 1 < argc) {
            volume = std::clamp(std::atof(argv[++i]), 0.0, 1.0);
        } else if (arg == "--hud-eval" && i + 1 < argc) {
            hud_eval = argv[++i];
        } else {
            wanted.push_back(arg);
        }
    }
    if (!brisko::test::have_program("espeak-ng") || !brisko::test::have_program("paplay")) {
        std::printf("skipped: espeak-ng and paplay are needed\n");
        return 0;
    }
    const std::vector<Case> cases = {
        {"speech", true, false}, {"quiet", false, false}, {"settings", true, true}};
    int failed = 0;
    for (const auto& c : cases) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end())
            continue;
        failed += run_case(c, app_path, span, perf_dir, hud_eval, volume);
    }
    return failed == 0 ? 0 : 1;
}
