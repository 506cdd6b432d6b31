// Memory of the real app beside WebKitGTK's own MiniBrowser, measured in one run: the PSS of a
// process and all its descendants (the web, network and sandbox helper processes), read from
// /proc/<pid>/smaps_rollup. Three figures:
//   tray only        the app started with --background: the tray and no window (target 60 MB)
//   one local page   a second launch opens the settings window on the app's own scheme
//                    (target 200 MB, and no more than MiniBrowser)
//   MiniBrowser      WebKitGTK's MiniBrowser on a local page of the same size
// Run under a display and a session bus, e.g.:
//   dbus-run-session -- xvfb-run -a build/dev/bench/shell/memory_bench build/dev/src/brisko-desktop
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr double kTrayTargetMb = 60;
constexpr double kPageTargetMb = 200;

// Parent of every live process, from /proc/<pid>/stat (the field after the closing parenthesis of
// the command name, which may itself hold blanks and parentheses).
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        out[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    }
    closedir(proc);
    return out;
}

std::vector<pid_t> tree(pid_t root) {
    const auto all = parents();
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (const auto& [pid, parent] : all) {
            if (parent == out[i]) out.push_back(pid);
        }
    }
    return out;
}

// PSS in kB of one process; 0 when it is gone or unreadable.
long pss_kb(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (rollup >> key) {
        if (key == "Pss:") {
            rollup >> value;
            return value;
        }
        rollup.ignore(4096, '\n');
    }
    return 0;
}

std::string command_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

struct Sample {
    double mb = 0;
    std::size_t processes = 0;
    std::map<std::string, double> by_name;  // MB per command name, summed
};

Sample measure(pid_t root) {
    Sample s;
    for (pid_t pid : tree(root)) {
        const double mb = static_cast<double>(pss_kb(pid)) / 1024.0;
        s.mb += mb;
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
    std::printf("%-16s %8.1f MB  (%zu processes)  %s\n", what, s.mb, s.processes, target);
    for (const auto& [name, mb] : s.by_name) std::printf("    %-20s %8.1f MB\n", name.c_str(), mb);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <brisko-desktop> [MiniBrowser]\n", argv[0]);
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

    std::printf("PSS over the process and its descendants (smaps_rollup)\n");
    report("tray only", tray,
           tray.mb <= kTrayTargetMb ? "target 60 MB: met" : "target 60 MB: MISSED");
    report("one local page", page,
           page.mb <= kPageTargetMb ? "target 200 MB: met" : "target 200 MB: MISSED");
    if (have_browser) {
        report("MiniBrowser", browser, "");
        std::printf("app with a page vs MiniBrowser: %+.1f MB (%s)\n", page.mb - browser.mb,
                    page.mb <= browser.mb ? "no more than MiniBrowser" : "MORE than MiniBrowser");
    } else {
        std::printf("MiniBrowser: not found at %s\n", mini.c_str());
    }
    fs::remove_all(work);
    const bool met = tray.mb <= kTrayTargetMb && page.mb <= kPageTargetMb &&
                     (!have_browser || page.mb <= browser.mb);
    return met ? 0 : 3;
}
