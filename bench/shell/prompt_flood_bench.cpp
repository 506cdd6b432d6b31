// A flood of agent requests through the real app, then the service withdrawing them: requests sent
// at once over the device session (each needs the person's answer, so they queue for the prompt),
// then every one cancelled in arrival order, evenly over a few seconds. Measured while it runs:
//   prompts          prompt windows opened and closed (the app's log), in all and per second
//   processes        the most processes of the app's tree alive at once, web processes apart, and
//                    how many are left once it is over
//   tray answers     the tray menu's answer time over D-Bus (com.canonical.dbusmenu.GetLayout,
//                    which the app answers on its main thread), asked again and again throughout:
//                    the slowest answer and how many took over a second (target: none)
//   settled          how long after the last cancel the app was back at rest: a last request
//                    sent after the cancels has shown its prompt (every earlier one has had its
//                    turn) and been withdrawn, no prompt window is left and the web processes
//                    are back to where they were before
// Usage: prompt_flood_bench [requests [cancel-seconds [brisko-desktop]]] (default: 200, 5, the
// program this tree builds). Run under a display and a session bus, e.g.:
//   dbus-run-session -- scripts/with-xvfb -s "-screen 0 1920x1080x24"
//       build/ci/bench/shell/prompt_flood_bench
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process_tree.h"
#include "real_app.h"

namespace {

using namespace brisko;
using namespace brisko::bench;
using namespace brisko::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kProbeEvery = 100ms;
constexpr auto kSettleGuard = 120s;
// The name the kernel keeps for the web engine's page processes (cut to 15 characters).
constexpr const char* kWebProcess = "WebKitWebProces";

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Times the tray menu's answer over the session bus until stopped.
class TrayProbe {
  public:
    TrayProbe() : thread_([this] { run(); }) {}
    ~TrayProbe() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    struct Figures {
        std::size_t answers = 0;
        std::size_t failures = 0;
        std::size_t over_a_second = 0;
        double slowest = 0;
        double median = 0;
    };
    Figures figures() {
        std::lock_guard g(mutex_);
        Figures f;
        f.answers = times_.size();
        f.failures = failures_;
        for (double t : times_) {
            f.slowest = std::max(f.slowest, t);
            if (t > 1.0) ++f.over_a_second;
        }
        if (!times_.empty()) {
            auto sorted = times_;
            std::sort(sorted.begin(), sorted.end());
            f.median = sorted[sorted.size() / 2];
        }
        return f;
    }

  private:
    void run() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return;
        while (!stop_) {
            const auto asked = Clock::now();
            GError* error = nullptr;
            GVariant* layout = g_dbus_connection_call_sync(
                bus, "com.brisko.desktop", "/org/ayatana/NotificationItem/brisko/Menu",
                "com.canonical.dbusmenu", "GetLayout", g_variant_new_parsed("(0, -1, @as [])"),
                nullptr, G_DBUS_CALL_FLAGS_NONE, 60'000, nullptr, &error);
            const double took = seconds_between(asked, Clock::now());
            {
                std::lock_guard g(mutex_);
                if (layout) {
                    times_.push_back(took);
                } else {
                    ++failures_;
                }
            }
            if (layout) g_variant_unref(layout);
            if (error) g_error_free(error);
            std::this_thread::sleep_for(kProbeEvery);
        }
        g_object_unref(bus);
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<double> times_;
    std::size_t failures_ = 0;
    std::thread thread_;
};

// Counts the app's processes every few milliseconds until stopped; the most seen at once.
class ProcessWatch {
  public:
    explicit ProcessWatch(pid_t root) : root_(root), thread_([this] { run(); }) {}
    ~ProcessWatch() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t peak_all() const { return peak_all_; }
    std::size_t peak_web() const { return peak_web_; }

  private:
    void run() {
        while (!stop_) {
            const auto [all, web] = count(root_);
            peak_all_ = std::max<std::size_t>(peak_all_, all);
            peak_web_ = std::max<std::size_t>(peak_web_, web);
            std::this_thread::sleep_for(20ms);
        }
    }

  public:
    // The processes of the tree, and of them the web engine's page processes.
    static std::pair<std::size_t, std::size_t> count(pid_t root) {
        std::size_t all = 0, web = 0;
        for (pid_t pid : tree(root)) {
            ++all;
            if (command_name(pid) == kWebProcess) ++web;
        }
        return {all, web};
    }

  private:
    pid_t root_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> peak_all_{0};
    std::atomic<std::size_t> peak_web_{0};
    std::thread thread_;
};

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Windows {
    std::size_t opened = 0;
    std::size_t closed = 0;
};

Windows prompt_windows(const RealApp& app) {
    const std::string log = TempDir::read(app.log());
    return {occurrences(log, "opened a window label=\"prompt-"),
            occurrences(log, "closed a window label=\"prompt-")};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const double cancel_span = argc > 2 ? std::strtod(argv[2], nullptr) : 5.0;
    Profile profile;
    if (argc > 3) profile.program = argv[3];

    fake::FakeService svc;
    RealApp app(svc, profile);
    if (!app.start() || !svc.wait_message(fake::type_is("hello"), kStartGuard)) {
        std::fprintf(stderr, "the app didn't start or connect\n");
        return 1;
    }
    // At rest first: the tray in place, a web process or none.
    std::this_thread::sleep_for(3s);
    const auto [rest_all, rest_web] = ProcessWatch::count(app.pid());

    TrayProbe tray;
    ProcessWatch processes(app.pid());
    const auto start = Clock::now();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
        ids.push_back("flood-" + std::to_string(i));
        svc.device_send_json(read_request(ids.back(), "~/Projects/notes.txt"));
    }
    // Every request has asked (so each waits in the line) before the first cancel.
    svc.wait_for(
        [&] {
            std::size_t asking = 0;
            for (const auto& m : svc.device_messages())
                if (m.json.is_object() && m.json.value("type", "") == "asking") ++asking;
            return asking >= count;
        },
        kGuard);
    const auto cancels_from = Clock::now();
    const auto step = std::chrono::duration<double>(cancel_span / static_cast<double>(count));
    for (std::size_t i = 0; i < count; ++i) {
        std::this_thread::sleep_until(cancels_from + std::chrono::duration_cast<Clock::duration>(
                                                         step * static_cast<double>(i)));
        svc.device_send_json({{"type", "cancel"}, {"request_id", ids[i]}});
    }
    const auto cancels_to = Clock::now();

    // A last request shows its prompt once every earlier one has had its turn; withdrawn too.
    svc.device_send_json(read_request("flood-last", "~/Projects/notes.txt"));
    const auto last_shown = [&] {
        return TempDir::read(app.log()).find("opened a window label=\"prompt-floodlast\"") !=
               std::string::npos;
    };
    while (!last_shown() && Clock::now() - cancels_to < kSettleGuard)
        std::this_thread::sleep_for(20ms);
    svc.device_send_json({{"type", "cancel"}, {"request_id", "flood-last"}});

    // Back at rest: every prompt that opened has closed and the web processes are back.
    Clock::time_point settled_at{};
    std::size_t left_all = 0, left_web = 0;
    while (Clock::now() - cancels_to < kSettleGuard) {
        const auto w = prompt_windows(app);
        std::tie(left_all, left_web) = ProcessWatch::count(app.pid());
        if (last_shown() && w.opened == w.closed && left_web <= rest_web) {
            settled_at = Clock::now();
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    // The tray keeps being asked a little after, where a backlog would still show.
    std::this_thread::sleep_for(2s);
    tray.stop();
    processes.stop();
    const auto end = Clock::now();
    const auto windows = prompt_windows(app);
    const auto answers = tray.figures();
    const double span = seconds_between(start, end);

    std::printf("%zu requests at once, cancelled in order over %.1f s (%.1f s from the first)\n",
                count, seconds_between(cancels_from, cancels_to),
                seconds_between(start, cancels_to));
    std::printf(
        "prompt windows   %zu opened, %zu closed (%.1f and %.1f per second over %.1f s;"
        " a last request's prompt included)\n",
        windows.opened, windows.closed, static_cast<double>(windows.opened) / span,
        static_cast<double>(windows.closed) / span, span);
    std::printf(
        "processes        at rest %zu (%zu web); at most %zu (%zu web); left %zu (%zu web)\n",
        rest_all, rest_web, processes.peak_all(), processes.peak_web(), left_all, left_web);
    std::printf(
        "tray answers     %zu, %zu failed; median %.3f s, slowest %.3f s, %zu over 1 s  %s\n",
        answers.answers, answers.failures, answers.median, answers.slowest, answers.over_a_second,
        answers.over_a_second == 0 && answers.failures == 0 && answers.answers > 0
            ? "target none over 1 s: met"
            : "target none over 1 s: MISSED");
    if (settled_at != Clock::time_point{}) {
        std::printf("settled          %.1f s after the last cancel\n",
                    seconds_between(cancels_to, settled_at));
    } else {
        std::printf("settled          not within %lld s of the last cancel\n",
                    static_cast<long long>(kSettleGuard.count()));
    }
    return answers.over_a_second == 0 && answers.failures == 0 && answers.answers > 0 &&
                   settled_at != Clock::time_point{}
               ? 0
               : 3;
}
