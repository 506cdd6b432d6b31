// Memory of the real app beside WebKitGTK's own MiniBrowser, measured in one run: the PSS of a
// process and all its descendants (the web, network and sandbox helper processes), read from
// /proc/<pid>/smaps_rollup. The figures:
//   tray only        the app started with --background: the tray and no window (target 60 MB)
//   one local page   a second launch opens the settings window on the app's own scheme
//                    (target 200 MB, and no more than MiniBrowser)
//   idle CPU         the share of one core the app and its descendants use while the settings
//                    window stays open and nothing happens (target under 2 %)
//   after closing    the settings window closed as a person closes it (the window manager's
//                    close request) and left alone for a while: back near the tray-only figure
//   MiniBrowser      WebKitGTK's MiniBrowser on a local page of the same size
//   idle CPU, online the same with the app signed in and connected to the development service,
//                    when its path is given: the settings page then shows its live states
//   idle, Agent Home the same with the service's web app open in Agent Home (settings closed)
// Run under a display and a session bus, e.g.:
//   dbus-run-session -- scripts/with-xvfb build/dev/bench/shell/memory_bench
//       build/dev/src/brisko-desktop
//       /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
//       build/dev/tests/support/brisko-devservice
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_tree.h"

extern char** environ;

namespace {

using namespace brisko::bench;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr double kTrayTargetMb = 60;
constexpr double kPageTargetMb = 200;
constexpr double kIdleCpuTarget = 2;  // percent of one core
// The development service's port for the signed-in run.
constexpr int kDevPort = 18089;
// "Near the tray-only figure": what a closed window may still leave behind (the web engine's
// network process, about 20 MB, lives as long as the app).
constexpr double kBackNearMb = 30;
// How long the bench leaves a closed window alone before it measures again.
constexpr auto kReleaseWait = std::chrono::seconds(40);

// Asks every top-level window of the process to close, as a window manager does when a person
// clicks its close button (WM_DELETE_WINDOW); how many were asked.
int close_windows_of(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    int asked = 0;
    // The app's windows are the root's children, or their children under a window manager.
    std::vector<Window> candidates;
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            candidates.push_back(children[i]);
            Window r = 0, p = 0, *inner = nullptr;
            unsigned int n = 0;
            if (XQueryTree(display, children[i], &r, &p, &inner, &n)) {
                for (unsigned int k = 0; k < n; ++k) candidates.push_back(inner[k]);
                if (inner) XFree(inner);
            }
        }
        if (children) XFree(children);
    }
    for (Window w : candidates) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, w, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) != Success ||
            !data) {
            continue;
        }
        const bool ours = items == 1 && *reinterpret_cast<unsigned long*>(data) ==
                                            static_cast<unsigned long>(pid);
        XFree(data);
        XWindowAttributes attributes{};
        if (!ours || !XGetWindowAttributes(display, w, &attributes) ||
            attributes.map_state != IsViewable) {
            continue;
        }
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = protocols;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(delete_window);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, w, False, NoEventMask, &e);
        ++asked;
    }
    XFlush(display);
    XCloseDisplay(display);
    return asked;
}

// Runs a command to its end; its standard output.
std::string output_of(const std::vector<std::string>& args) {
    std::string command;
    for (const auto& a : args) {
        command += "'";
        for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "' ";
    }
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Chooses the tray menu's item with this label as a tray host does (com.canonical.dbusmenu over
// the session bus, through gdbus); whether the item was found.
bool choose_tray_item(const std::string& label) {
    const std::string menu = "/org/ayatana/NotificationItem/brisko/Menu";
    const std::string layout =
        output_of({"gdbus", "call", "--session", "--dest", "com.brisko.desktop", "--object-path",
                   menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
    const auto at = layout.find("'label': <'" + label + "'>");
    if (at == std::string::npos) return false;
    // The item's id opens its entry: "(<id>, {'…".
    const auto open = layout.rfind("<(", at);
    if (open == std::string::npos) return false;
    const std::string id = std::to_string(std::strtol(layout.c_str() + open + 2, nullptr, 10));
    output_of({"gdbus", "call", "--session", "--dest", "com.brisko.desktop", "--object-path", menu,
               "--method", "com.canonical.dbusmenu.Event", "--", id, "clicked", "<0>", "0"});
    return true;
}

struct Sample {
    double mb = 0;
    // The part that is the processes' own memory (heap, stacks), not code and data shared with
    // files, whose share depends on what else runs on the machine.
    double anon_mb = 0;
    std::size_t processes = 0;
    std::map<std::string, double> by_name;  // MB per command name, summed
};

Sample measure(pid_t root) {
    Sample s;
    for (pid_t pid : tree(root)) {
        const double mb = static_cast<double>(pss_kb(pid)) / 1024.0;
        s.mb += mb;
        s.anon_mb += static_cast<double>(rollup_kb(pid, "Pss_Anon:")) / 1024.0;
        s.by_name[command_name(pid)] += mb;
        ++s.processes;
    }
    return s;
}

// Samples every half second until `min_processes` run and two samples in a row agree within 1%,
// or 30 s have passed; the last sample.
Sample settled(pid_t root, std::size_t min_processes) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Sample last = measure(root);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
        Sample now = measure(root);
        const bool steady = now.processes == last.processes &&
                            std::abs(now.mb - last.mb) <= 0.01 * std::max(now.mb, 1.0);
        last = now;
        if (steady && now.processes >= min_processes) break;
    }
    return last;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& log) {
    std::vector<std::string> env_store = env;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : env_store) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_store = args;
    std::vector<char*> argv;
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

bool wait_for_line(const fs::path& log, const std::string& text, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(log);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        if (all.find(text) != std::string::npos) return true;
        if (kill(pid, 0) != 0) return false;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

void report(const char* what, const Sample& s, const char* target) {
    std::printf("%-16s %8.1f MB  (%zu processes; of it anonymous %.1f MB)  %s\n", what, s.mb,
                s.processes, s.anon_mb, target);
    for (const auto& [name, mb] : s.by_name) std::printf("    %-20s %8.1f MB\n", name.c_str(), mb);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <brisko-desktop> [MiniBrowser [brisko-devservice]]\n",
                     argv[0]);
        return 2;
    }
    const std::string app = fs::absolute(argv[1]).string();
    const std::string mini = argc > 2 ? argv[2] : kMiniBrowser;
    char pattern[] = "/tmp/brisko-memory-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path work = pattern;
    const fs::path run = work / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    const std::vector<std::string> env{"HOME=" + (work / "home").string(),
                                       "XDG_DATA_HOME=" + (work / "data").string(),
                                       "XDG_CONFIG_HOME=" + (work / "config").string(),
                                       "XDG_CACHE_HOME=" + (work / "cache").string(),
                                       "XDG_RUNTIME_DIR=" + run.string(),
                                       "BRISKO_DESKTOP_TOKEN_STORE=file",
                                       "NO_COLOR=1",
                                       "BRISKO_LOG=brisko_desktop_lib=debug",
                                       "BRISKO_API_URL=http://127.0.0.1:9"};

    // The app: tray only, then one local page.
    const fs::path app_log = work / "app.log";
    const pid_t pid = spawn({app, "--background"}, env, app_log);
    if (pid < 0 || !wait_for_line(app_log, "tray ready", pid)) {
        std::fprintf(stderr, "the app didn't start; its log is in %s\n", app_log.c_str());
        return 1;
    }
    const Sample tray = settled(pid, 1);
    // A second launch hands over to the running app, which opens settings (nobody is signed in).
    const pid_t second = spawn({app}, env, work / "second.log");
    if (second > 0) waitpid(second, nullptr, 0);
    if (!wait_for_line(app_log, "opened a window label=\"settings\"", pid)) {
        std::fprintf(stderr, "no settings window; see %s\n", app_log.c_str());
        stop(pid);
        return 1;
    }
    const Sample page = settled(pid, 3);
    // The page's entrance and its first pulses end within a few seconds; then it stands still.
    std::this_thread::sleep_for(8s);
    const CpuSample idle = cpu_percent(pid, 10s);
    const double idle_cpu = idle.percent;
    // Closed by the person; its page is let go once it has stayed closed a while.
    const int closed = close_windows_of(pid);
    std::this_thread::sleep_for(kReleaseWait);
    const Sample after = settled(pid, 1);
    stop(pid);

    // MiniBrowser on a local page of the same kind.
    Sample browser;
    bool have_browser = fs::exists(mini);
    if (have_browser) {
        const fs::path html = work / "page.html";
        std::ofstream(html) << "<!doctype html><html><head><meta charset=\"utf-8\"><title>Brisko"
                               "</title></head><body><p>Brisko</p></body></html>\n";
        const pid_t b = spawn({mini, "file://" + html.string()}, env, work / "minibrowser.log");
        browser = settled(b, 3);
        stop(b);
    }

    // Signed in and connected, against the development service when one is given: the settings
    // page then shows its live states, which an idle page must not keep drawing.
    std::optional<CpuSample> connected;
    std::optional<CpuSample> agent_home;
    if (argc > 3) {
        const fs::path data = work / "data" / "com.brisko.desktop";
        fs::create_directories(data);
        std::ofstream(data / "session.json") << "rt-bench";
        fs::permissions(data / "session.json", fs::perms::owner_read | fs::perms::owner_write);
        const std::string url = "http://127.0.0.1:" + std::to_string(kDevPort);
        const pid_t dev = spawn(
            {argv[3], "--port", std::to_string(kDevPort), "--accept-refresh-token", "rt-bench"}, {},
            work / "devservice.log");
        std::vector<std::string> signed_in = env;
        signed_in.back() = "BRISKO_API_URL=" + url;
        signed_in.push_back("BRISKO_APP_URL=" + url + "/app");
        signed_in.push_back("BRISKO_OIDC_ISSUER=" + url + "/realms/brisko");
        const fs::path log = work / "connected.log";
        const pid_t app_pid = spawn({app, "--background"}, signed_in, log);
        if (app_pid > 0 && wait_for_line(log, "tray ready", app_pid) &&
            wait_for_line(log, "connected to Brisko", app_pid) &&
            choose_tray_item("Laptop access & folders\u2026") &&
            wait_for_line(log, "opened a window label=\"settings\"", app_pid)) {
            settled(app_pid, 3);
            std::this_thread::sleep_for(8s);
            connected = cpu_percent(app_pid, 10s);
            // Agent Home, the service's web app, open and still beside the closed settings.
            close_windows_of(app_pid);
            if (choose_tray_item("Open Brisko") &&
                wait_for_line(log, "opened a window label=\"main\"", app_pid)) {
                settled(app_pid, 3);
                std::this_thread::sleep_for(8s);
                agent_home = cpu_percent(app_pid, 10s);
            } else {
                std::fprintf(stderr, "the signed-in run didn't open Agent Home; see %s\n",
                             log.c_str());
            }
        } else {
            std::fprintf(stderr, "the signed-in run didn't open settings; see %s\n", log.c_str());
        }
        if (app_pid > 0) stop(app_pid);
        if (dev > 0) stop(dev);
    }

    std::printf("PSS over the process and its descendants (smaps_rollup)\n");
    report("tray only", tray,
           tray.mb <= kTrayTargetMb ? "target 60 MB: met" : "target 60 MB: MISSED");
    report("one local page", page,
           page.mb <= kPageTargetMb ? "target 200 MB: met" : "target 200 MB: MISSED");
    std::printf("%-16s %8.2f %% of a core  %s\n", "idle CPU", idle_cpu,
                idle_cpu < kIdleCpuTarget ? "target 2 %: met" : "target 2 %: MISSED");
    for (const auto& [name, share] : idle.by_name)
        std::printf("    %-20s %8.2f %%\n", name.c_str(), share);
    if (connected) {
        std::printf("%-16s %8.2f %% of a core  %s\n", "idle CPU, online", connected->percent,
                    connected->percent < kIdleCpuTarget ? "target 2 %: met" : "target 2 %: MISSED");
        for (const auto& [name, share] : connected->by_name)
            std::printf("    %-20s %8.2f %%\n", name.c_str(), share);
    }
    if (agent_home) {
        std::printf(
            "%-16s %8.2f %% of a core  %s\n", "idle, Agent Home", agent_home->percent,
            agent_home->percent < kIdleCpuTarget ? "target 2 %: met" : "target 2 %: MISSED");
        for (const auto& [name, share] : agent_home->by_name)
            std::printf("    %-20s %8.2f %%\n", name.c_str(), share);
    }
    report("after closing", after,
           closed == 0                         ? "no window was closed"
           : after.mb <= tray.mb + kBackNearMb ? "back near tray only: met"
                                               : "back near tray only: MISSED");
    if (have_browser) {
        report("MiniBrowser", browser, "");
        std::printf("app with a page vs MiniBrowser: %+.1f MB (%s)\n", page.mb - browser.mb,
                    page.mb <= browser.mb ? "no more than MiniBrowser" : "MORE than MiniBrowser");
    } else {
        std::printf("MiniBrowser: not found at %s\n", mini.c_str());
    }
    fs::remove_all(work);
    const bool met = tray.mb <= kTrayTargetMb && page.mb <= kPageTargetMb &&
                     idle_cpu < kIdleCpuTarget && closed > 0 &&
                     (!connected || connected->percent < kIdleCpuTarget) &&
                     (!agent_home || agent_home->percent < kIdleCpuTarget) &&
                     after.mb <= tray.mb + kBackNearMb && (!have_browser || page.mb <= browser.mb);
    return met ? 0 : 3;
}
