// Time from process start to "tray ready" for the real app, median of several runs.
// Run under a display and a session bus, e.g.:
//   dbus-run-session -- scripts/with-xvfb
//     build/ci/bench/core/startup_bench build/ci/src/brisko-desktop 9
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The parent's environment, which one_run copies into the child's after its own overrides.
extern char** environ;

namespace {

// Returns the milliseconds from just before the spawn until "tray ready" appears on the child's
// stdout. It returns -1 if the pipe or spawn fails, if 30 s pass with no output, or if the output
// ends first. Once the spawn succeeds, the child is always sent SIGTERM and reaped.
double one_run(const std::string& app, const std::filesystem::path& home) {
    int out[2];
    // With close-on-exec set, the child keeps only the copy made on fd 1. Without it, the child
    // would hold the read end open, and a later read could never see end-of-file.
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env_store = {"HOME=" + home.string(),
                                          "XDG_DATA_HOME=" + (home / "data").string(),
                                          "XDG_CONFIG_HOME=" + (home / "config").string(),
                                          "BRISKO_DESKTOP_TOKEN_STORE=file",
                                          "NO_COLOR=1",
                                          "BRISKO_API_URL=http://127.0.0.1:9"};
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        // rfind with position 0 returns 0 only when the string starts with that prefix, so a
        // nonzero result means the variable is kept. The parent's HOME and XDG paths are dropped
        // so that the benchmark's own values take effect.
        if (v.rfind("HOME=", 0) && v.rfind("XDG_DATA_HOME=", 0) && v.rfind("XDG_CONFIG_HOME=", 0))
            env_store.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& v : env_store) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string bg = "--background";
    char* argv[] = {const_cast<char*>(app.c_str()), bg.data(), nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, app.c_str(), &fa, nullptr, argv, envp.data()) != 0) return -1;
    posix_spawn_file_actions_destroy(&fa);
    // Closing the parent's write end lets read() return 0 once the child exits or closes its
    // stdout.
    close(out[1]);
    std::string seen;
    double ms = -1;
    char buf[4096];
    while (true) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        // The search runs over all text read so far, so a marker split across two reads is still
        // found.
        if (seen.find("tray ready") != std::string::npos) {
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count();
            break;
        }
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: startup_bench <brisko-desktop> [runs]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    auto home =
        std::filesystem::temp_directory_path() / ("brisko-bench-" + std::to_string(getpid()));
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        // Any run without the marker stops the whole benchmark with exit status 1.
        double ms = one_run(argv[1], home);
        if (ms < 0) {
            std::fprintf(stderr, "run %d: no \"tray ready\" line\n", i);
            return 1;
        }
        times.push_back(ms);
    }
    std::filesystem::remove_all(home);
    std::sort(times.begin(), times.end());
    std::printf(
        "start to tray ready: median %.1f ms, min %.1f ms, max %.1f ms over %d runs (target < 300 "
        "ms)\n",
        times[times.size() / 2], times.front(), times.back(), runs);
    return 0;
}
